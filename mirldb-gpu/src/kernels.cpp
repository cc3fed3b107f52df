/*
 * Holds the device side of the scan as one CUDA string: top-k selection over a query-by-row score
 * matrix, in one pass or in two stages, and the scatter that overwrites chosen rows. The selection
 * kernels share a pattern: each of 256 threads scans every 256th candidate, then a tournament over
 * shared memory halves the field from 128 pairs down to one, and thread 0 writes the winner found
 * at index 0. The winner is then retired and the pass repeats k times. topk_argmax retires in the
 * score matrix itself and merge_topk in the partials, so both need freshly written input for each
 * launch, while chunk_topk retires only in its shared copy.
 */
#include "mirldb-gpu/src/kernels.h"

namespace mirldb::gpu {
namespace {

// Every kernel runs 256 threads per block and takes its integers as signed
// 32-bit values; index arithmetic that can pass 2^31 is done in 64 bits.
constexpr std::string_view kSource = R"CUDA(
#define THREADS 256
#define NEG_SENTINEL (-3.40282347e+38f)
#define UINT_INVALID 0xffffffffu

typedef unsigned long long u64;

// The order of the fused selection: an invalid slot never ranks above, a
// valid one ranks above an invalid one, then the higher score, then the
// lower slot.
__device__ __forceinline__ bool ranks_above(float a, unsigned int i, float b, unsigned int j) {
  if (i == UINT_INVALID) return false;
  if (j == UINT_INVALID) return true;
  if (a > b) return true;
  if (a < b) return false;
  return i < j;
}

// One block per query: k passes, each taking the best remaining score of the
// row (ties to the lower slot) and overwriting it with NEG_SENTINEL. NaN,
// -inf and NEG_SENTINEL never win; a pass without a winner writes slot 0.
extern "C" __global__ void topk_argmax(float* scores, int n, int k, unsigned int* topk_slots,
                                       float* topk_scores) {
  extern __shared__ unsigned char shared[];
  float* cand_score = (float*)shared;
  int* cand_slot = (int*)(cand_score + THREADS);
  const int t = threadIdx.x;
  float* row = scores + (u64)blockIdx.x * (u64)n;
  const u64 out = (u64)blockIdx.x * (u64)k;
  for (int p = 0; p < k; ++p) {
    float best = NEG_SENTINEL;
    int slot = -1;
    for (int i = t; i < n; i += THREADS) {
      const float v = row[i];
      if (v > best) {
        best = v;
        slot = i;
      }
    }
    cand_score[t] = best;
    cand_slot[t] = slot;
    __syncthreads();
    for (int s = THREADS / 2; s > 0; s >>= 1) {
      if (t < s) {
        const float a = cand_score[t];
        const float b = cand_score[t + s];
        const int ia = cand_slot[t];
        const int ib = cand_slot[t + s];
        if (b > a || (b == a && ib >= 0 && (ia < 0 || ib < ia))) {
          cand_score[t] = b;
          cand_slot[t] = ib;
        }
      }
      __syncthreads();
    }
    if (t == 0) {
      const int winner = cand_slot[0];
      topk_slots[out + p] = winner >= 0 ? (unsigned int)winner : 0u;
      topk_scores[out + p] = winner >= 0 ? cand_score[0] : NEG_SENTINEL;
      if (winner >= 0) row[winner] = NEG_SENTINEL;
    }
    __syncthreads();
  }
}

// One thread per element: copies row i of new_rows over row slots[i] of rows.
extern "C" __global__ void scatter_rows(const float* new_rows, const unsigned int* slots,
                                        float* rows, int c, int dim) {
  const u64 e = (u64)blockIdx.x * THREADS + threadIdx.x;
  const u64 total = (u64)c * (u64)dim;
  if (e >= total) return;
  const u64 i = e / (u64)dim;
  const u64 d = e % (u64)dim;
  rows[(u64)slots[i] * (u64)dim + d] = new_rows[i * (u64)dim + d];
}

// Stage 1 of the fused top-k: one block per (chunk, query) stages the chunk's
// scores in shared memory once and writes its k best as partials.
extern "C" __global__ void chunk_topk(const float* scores, int n, int k, int chunk_rows,
                                      int num_chunks, unsigned int* partial_slots,
                                      float* partial_scores) {
  extern __shared__ unsigned char shared[];
  float* chunk = (float*)shared;
  float* cand_score = chunk + chunk_rows;
  unsigned int* cand_slot = (unsigned int*)(cand_score + THREADS);
  const int t = threadIdx.x;
  const u64 c = blockIdx.x;
  const u64 q = blockIdx.y;
  const long long start = (long long)c * (long long)chunk_rows;
  const long long remaining = (long long)n - start;
  if (remaining <= 0) return;
  const int count = remaining < chunk_rows ? (int)remaining : chunk_rows;
  const float* row = scores + q * (u64)n + (u64)start;
  for (int i = t; i < count; i += THREADS) chunk[i] = row[i];
  __syncthreads();
  const u64 out = (q * (u64)num_chunks + c) * (u64)k;
  for (int p = 0; p < k; ++p) {
    float best = NEG_SENTINEL;
    unsigned int slot = UINT_INVALID;
    for (int i = t; i < count; i += THREADS) {
      const float v = chunk[i];
      if (v == NEG_SENTINEL) continue;
      const unsigned int global = (unsigned int)(start + i);
      if (ranks_above(v, global, best, slot)) {
        best = v;
        slot = global;
      }
    }
    cand_score[t] = best;
    cand_slot[t] = slot;
    __syncthreads();
    for (int s = THREADS / 2; s > 0; s >>= 1) {
      if (t < s && ranks_above(cand_score[t + s], cand_slot[t + s], cand_score[t], cand_slot[t])) {
        cand_score[t] = cand_score[t + s];
        cand_slot[t] = cand_slot[t + s];
      }
      __syncthreads();
    }
    if (t == 0) {
      const unsigned int winner = cand_slot[0];
      partial_slots[out + p] = winner;
      partial_scores[out + p] = winner != UINT_INVALID ? cand_score[0] : NEG_SENTINEL;
      if (winner != UINT_INVALID) chunk[winner - (unsigned int)start] = NEG_SENTINEL;
    }
    __syncthreads();
  }
}

// Stage 2: one block per query selects its k best among the num_chunks * k
// partials, retiring each winner's partial.
extern "C" __global__ void merge_topk(unsigned int* partial_slots, float* partial_scores, int k,
                                      int num_chunks, unsigned int* topk_slots,
                                      float* topk_scores) {
  extern __shared__ unsigned char shared[];
  float* cand_score = (float*)shared;
  unsigned int* cand_slot = (unsigned int*)(cand_score + THREADS);
  const int t = threadIdx.x;
  const u64 q = blockIdx.x;
  const u64 total = (u64)num_chunks * (u64)k;
  unsigned int* slots = partial_slots + q * total;
  float* values = partial_scores + q * total;
  const u64 out = q * (u64)k;
  for (int p = 0; p < k; ++p) {
    float best = NEG_SENTINEL;
    unsigned int slot = UINT_INVALID;
    for (u64 i = t; i < total; i += THREADS) {
      if (ranks_above(values[i], slots[i], best, slot)) {
        best = values[i];
        slot = slots[i];
      }
    }
    cand_score[t] = best;
    cand_slot[t] = slot;
    __syncthreads();
    for (int s = THREADS / 2; s > 0; s >>= 1) {
      if (t < s && ranks_above(cand_score[t + s], cand_slot[t + s], cand_score[t], cand_slot[t])) {
        cand_score[t] = cand_score[t + s];
        cand_slot[t] = cand_slot[t + s];
      }
      __syncthreads();
    }
    const unsigned int winner = cand_slot[0];
    if (t == 0) {
      topk_slots[out + p] = winner != UINT_INVALID ? winner : 0u;
      topk_scores[out + p] = winner != UINT_INVALID ? cand_score[0] : NEG_SENTINEL;
    }
    __syncthreads();
    if (winner != UINT_INVALID) {
      for (u64 i = t; i < total; i += THREADS) {
        if (slots[i] == winner) {
          slots[i] = UINT_INVALID;
          values[i] = NEG_SENTINEL;
        }
      }
    }
    __syncthreads();
  }
}
)CUDA";

}  // namespace

// The view points at a string literal, so it stays valid for the whole process. THREADS,
// NEG_SENTINEL and UINT_INVALID in the text repeat constants from the header and must change
// together with them, as must the shared layouts: chunk_topk uses 2048 scores, 256 candidate
// scores and 256 slots, which is 8192 + 1024 + 1024 = 10240 bytes. Parameter lists must match the
// host's argument arrays in order and width. With 5000 rows and k = 10, stage 1 runs 3 chunks per
// query, the last of 904 rows, and stage 2 picks from 30 partials.
std::string_view kernel_source() { return kSource; }

}  // namespace mirldb::gpu
