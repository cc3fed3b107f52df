/*
 * Carries out device calls on host memory, so a session can run without a GPU. A DevicePtr holds
 * the address of a heap block, and a launch finds its kernel by name and runs sequential loops
 * over those blocks. Operations that return a result pass through enter before they touch memory
 * or counters, so an injected fault leaves both as they were. A kernel must be looked up with
 * function before launch can name it. Selection takes one of two routes: render_topk_argmax alone,
 * or render_chunk_topk followed by render_merge_topk on the partial results.
 */
#include "mirldb-gpu/tests/fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "mirldb-gpu/src/kernels.h"

namespace mirldb::gpu::testing {
namespace {

// Signed, so it mixes with the int loop indexes. The reductions start at kThreads / 2 and halve,
// which reaches all candidates only for a power of two: with 6 threads the steps would be 3 and 1,
// and candidate 2 would be lost.
constexpr int kThreads = static_cast<int>(kThreadsPerBlock);

// An entry without a slot loses to anything, including another such entry. Otherwise the higher
// score wins and equal scores go to the lower slot. A NaN is neither above nor below a number, so
// a pair with a NaN is decided by slot.
bool ranks_above(float a, std::uint32_t i, float b, std::uint32_t j) {
  if (i == kUintInvalid) return false;
  if (j == kUintInvalid) return true;
  if (a > b) return true;
  if (a < b) return false;
  return i < j;
}

// Each params entry points at an argument value, as in a CUDA launch. T must have the exact type
// the caller stored, since nothing here can detect a mismatch; copying the bytes avoids any demand
// on alignment.
template <typename T>
T param(std::span<void*> params, std::size_t i) {
  T value;
  std::memcpy(&value, params[i], sizeof(T));
  return value;
}

// Valid only for addresses that came from allocate, or offsets into them. It checks nothing, so
// callers that know the length use check_range as well.
template <typename T>
T* at(DevicePtr pointer) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(pointer));
}

}  // namespace

// The tree reductions below read index t + s and write index t < s, so
// running the threads of one step in sequence equals running them at once.

void render_topk_argmax(float* scores, int n, int k, std::uint32_t* topk_slots,
                        float* topk_scores, unsigned nq) {
  for (unsigned q = 0; q < nq; ++q) {
    // Widening q before the multiplication keeps the offset of a late query from overflowing int.
    float* row = scores + static_cast<std::size_t>(q) * n;
    for (int p = 0; p < k; ++p) {
      float cand_score[kThreads];
      int cand_slot[kThreads];
      for (int t = 0; t < kThreads; ++t) {
        // Because the comparison below is strict, a score at or under the sentinel, or a NaN, is
        // never taken and the slot stays -1.
        float best = kNegSentinel;
        int slot = -1;
        // Thread t looks at slots t, t + kThreads, t + 2 * kThreads and so on. Going upward with a
        // strict comparison keeps the lowest slot among equal scores within the stride.
        for (int i = t; i < n; i += kThreads) {
          if (row[i] > best) {
            best = row[i];
            slot = i;
          }
        }
        cand_score[t] = best;
        cand_slot[t] = slot;
      }
      for (int s = kThreads / 2; s > 0; s >>= 1) {
        for (int t = 0; t < s; ++t) {
          const float a = cand_score[t], b = cand_score[t + s];
          const int ia = cand_slot[t], ib = cand_slot[t + s];
          // Thread order is not slot order, so ties need the explicit slot test. With 256 threads,
          // slot 256 belongs to thread 0 and slot 1 to thread 1; on equal scores slot 1 must
          // replace slot 256.
          if (b > a || (b == a && ib >= 0 && (ia < 0 || ib < ia))) {
            cand_score[t] = b;
            cand_slot[t] = ib;
          }
        }
      }
      const int winner = cand_slot[0];
      const std::size_t out = static_cast<std::size_t>(q) * k + p;
      // With no selectable score left, the output is slot 0 with the sentinel, so the score and
      // not the slot tells a filler entry from a real hit.
      topk_slots[out] = winner >= 0 ? static_cast<std::uint32_t>(winner) : 0u;
      topk_scores[out] = winner >= 0 ? cand_score[0] : kNegSentinel;
      // Hides the winner from the next pass. This destroys the caller's scores, so they must be
      // computed again before another selection.
      if (winner >= 0) row[winner] = kNegSentinel;
    }
  }
}

void render_chunk_topk(const float* scores, int n, int k, int chunk_rows, int num_chunks,
                       std::uint32_t* partial_slots, float* partial_scores, unsigned nq) {
  // A private copy of one chunk takes the winner marks, which lets scores stay const.
  std::vector<float> chunk(static_cast<std::size_t>(chunk_rows));
  for (unsigned q = 0; q < nq; ++q) {
    for (int c = 0; c < num_chunks; ++c) {
      const long long start = static_cast<long long>(c) * chunk_rows;
      const long long remaining = n - start;
      // A chunk that starts past the rows writes no partial entries at all, so num_chunks should
      // be n / chunk_rows rounded up. For 4500 rows in chunks of 2048 that is 3, the last holding
      // 404 rows.
      if (remaining <= 0) continue;
      const int count = remaining < chunk_rows ? static_cast<int>(remaining) : chunk_rows;
      std::memcpy(chunk.data(), scores + static_cast<std::size_t>(q) * n + start,
                  sizeof(float) * count);
      // Partial results are laid out by query, then chunk, then rank. With 3 chunks and k = 5,
      // query 1, chunk 2 starts at (1 * 3 + 2) * 5 = 25.
      const std::size_t out = (static_cast<std::size_t>(q) * num_chunks + c) * k;
      for (int p = 0; p < k; ++p) {
        float cand_score[kThreads];
        std::uint32_t cand_slot[kThreads];
        for (int t = 0; t < kThreads; ++t) {
          float best = kNegSentinel;
          std::uint32_t slot = kUintInvalid;
          for (int i = t; i < count; i += kThreads) {
            // Skips exactly the sentinel, which marks winners already taken. NaN and negative
            // infinity are not equal to it and remain candidates, unlike in render_topk_argmax.
            if (chunk[i] == kNegSentinel) continue;
            // Slots are numbered across the whole row set, so the merge can compare and emit them
            // without knowing their chunk.
            const auto global = static_cast<std::uint32_t>(start + i);
            if (ranks_above(chunk[i], global, best, slot)) {
              best = chunk[i];
              slot = global;
            }
          }
          cand_score[t] = best;
          cand_slot[t] = slot;
        }
        for (int s = kThreads / 2; s > 0; s >>= 1) {
          for (int t = 0; t < s; ++t) {
            if (ranks_above(cand_score[t + s], cand_slot[t + s], cand_score[t], cand_slot[t])) {
              cand_score[t] = cand_score[t + s];
              cand_slot[t] = cand_slot[t + s];
            }
          }
        }
        const std::uint32_t winner = cand_slot[0];
        // A chunk with fewer than k candidates fills its remaining ranks with kUintInvalid and the
        // sentinel, which the merge passes over.
        partial_slots[out + p] = winner;
        partial_scores[out + p] = winner != kUintInvalid ? cand_score[0] : kNegSentinel;
        // Turns the global slot back into a chunk index: slot 4100 in the chunk starting at 4096
        // is entry 4.
        if (winner != kUintInvalid) chunk[winner - start] = kNegSentinel;
      }
    }
  }
}

void render_merge_topk(std::uint32_t* partial_slots, float* partial_scores, int k, int num_chunks,
                       std::uint32_t* topk_slots, float* topk_scores, unsigned nq) {
  // Keeping k entries per chunk is enough: a row among the k best overall has fewer than k rows
  // above it, so it is also among the k best of its own chunk.
  const std::size_t total = static_cast<std::size_t>(num_chunks) * k;
  for (unsigned q = 0; q < nq; ++q) {
    std::uint32_t* slots = partial_slots + q * total;
    float* values = partial_scores + q * total;
    for (int p = 0; p < k; ++p) {
      float cand_score[kThreads];
      std::uint32_t cand_slot[kThreads];
      for (int t = 0; t < kThreads; ++t) {
        float best = kNegSentinel;
        std::uint32_t slot = kUintInvalid;
        for (std::size_t i = t; i < total; i += kThreads) {
          // Padding needs no test of its own, because ranks_above never lets an invalid slot win.
          if (ranks_above(values[i], slots[i], best, slot)) {
            best = values[i];
            slot = slots[i];
          }
        }
        cand_score[t] = best;
        cand_slot[t] = slot;
      }
      for (int s = kThreads / 2; s > 0; s >>= 1) {
        for (int t = 0; t < s; ++t) {
          if (ranks_above(cand_score[t + s], cand_slot[t + s], cand_score[t], cand_slot[t])) {
            cand_score[t] = cand_score[t + s];
            cand_slot[t] = cand_slot[t + s];
          }
        }
      }
      const std::uint32_t winner = cand_slot[0];
      const std::size_t out = static_cast<std::size_t>(q) * k + p;
      // Writes slot 0 for an empty rank, the same convention as render_topk_argmax, so both routes
      // give finalize the same form of input.
      topk_slots[out] = winner != kUintInvalid ? winner : 0u;
      topk_scores[out] = winner != kUintInvalid ? cand_score[0] : kNegSentinel;
      if (winner != kUintInvalid) {
        // Removes the winner by its slot value, since the reduction carries the slot and not the
        // position in the partial list. The partial buffers are consumed by this.
        for (std::size_t i = 0; i < total; ++i) {
          if (slots[i] == winner) {
            slots[i] = kUintInvalid;
            values[i] = kNegSentinel;
          }
        }
      }
    }
  }
}

void FakePlatform::fail_on(const std::string& operation, int nth, Fault fault) {
  // An operation holds one pending fault, so a second call replaces the first along with its
  // count. Faults on different operations are independent.
  faults_[operation] = Injected{nth, fault};
}

PlatformResult<void> FakePlatform::enter(const std::string& operation) {
  // Counted before the fault is considered, so a call that fails still shows in calls.
  ++calls[operation];
  auto found = faults_.find(operation);
  // The countdown runs only while a fault is pending. With nth = 2, the first call leaves 1 and
  // succeeds, and the second reaches 0 and fires.
  if (found == faults_.end() || --found->second.remaining > 0) return {};
  const Fault fault = found->second.fault;
  // Erased before the switch, so the fault fires once even when it leaves by throwing. The kind is
  // copied first because erasing invalidates the iterator.
  faults_.erase(found);
  switch (fault) {
    case Fault::kThrow:
      throw std::runtime_error("injected exception in " + operation);
    case Fault::kMissing:
      return base::fail(PlatformError{PlatformError::Kind::kLibraryMissing, "injected missing"});
    case Fault::kError:
      break;
  }
  return base::fail(
      PlatformError{PlatformError::Kind::kFailure, "injected failure in " + operation});
}

void FakePlatform::check_range(DevicePtr pointer, std::size_t bytes) const {
  // Finds the first block starting after the pointer, then steps back to the one that may contain
  // it. With blocks at 100 and 200, pointer 120 finds 200 and steps back to 100. The assertion
  // returns before stepping back from the first entry.
  auto found = sizes_.upper_bound(pointer);
  ASSERT_NE(found, sizes_.begin()) << "device pointer outside every allocation";
  --found;
  ASSERT_LE(pointer + bytes, found->first + found->second) << "device access past an allocation";
}

PlatformResult<ContextHandle> FakePlatform::retain_primary_context() {
  if (!available) {
    // Answers before enter, so a platform without a driver records no call here.
    return base::fail(PlatformError{PlatformError::Kind::kDriverMissing, "no driver"});
  }
  RETURN_IF_ERROR(enter("retain_primary_context"));
  // Raised only after enter succeeds, so a failed retain needs no matching release for the count
  // to return to zero.
  ++live_contexts;
  return reinterpret_cast<ContextHandle>(0x1);
}

void FakePlatform::release_primary_context(ContextHandle) { --live_contexts; }

PlatformResult<void> FakePlatform::make_current(ContextHandle) { return enter("make_current"); }

PlatformResult<DevicePtr> FakePlatform::allocate(std::size_t bytes) {
  RETURN_IF_ERROR(enter("allocate"));
  // A zero-byte request still gets one real byte, but sizes_ records 0, so check_range rejects an
  // access of even one byte.
  auto block = std::make_unique<std::uint8_t[]>(bytes == 0 ? 1 : bytes);
  // Not zeroed: the session must zero what it reads.
  std::memset(block.get(), 0xa5, bytes == 0 ? 1 : bytes);
  const auto pointer = static_cast<DevicePtr>(reinterpret_cast<std::uintptr_t>(block.get()));
  memory_[pointer] = std::move(block);
  sizes_[pointer] = bytes;
  return pointer;
}

void FakePlatform::free(DevicePtr pointer) {
  // Erasing the entry also releases the host block. A second free of the same pointer erases
  // nothing and is reported as a test failure.
  EXPECT_EQ(memory_.erase(pointer), 1u) << "free of an unknown device pointer";
  sizes_.erase(pointer);
}

PlatformResult<void> FakePlatform::zero(DevicePtr pointer, std::size_t bytes) {
  RETURN_IF_ERROR(enter("zero"));
  check_range(pointer, bytes);
  std::memset(at<std::uint8_t>(pointer), 0, bytes);
  return {};
}

PlatformResult<void> FakePlatform::copy_to_device(DevicePtr target, const void* source,
                                                  std::size_t bytes) {
  RETURN_IF_ERROR(enter("copy_to_device"));
  check_range(target, bytes);
  std::memcpy(at<std::uint8_t>(target), source, bytes);
  return {};
}

PlatformResult<void> FakePlatform::copy_to_host(void* target, DevicePtr source, std::size_t bytes) {
  RETURN_IF_ERROR(enter("copy_to_host"));
  check_range(source, bytes);
  std::memcpy(target, at<std::uint8_t>(source), bytes);
  return {};
}

PlatformResult<void> FakePlatform::synchronize() { return enter("synchronize"); }

PlatformResult<BlasHandle> FakePlatform::create_blas() {
  RETURN_IF_ERROR(enter("create_blas"));
  ++live_blas;
  return reinterpret_cast<BlasHandle>(0x2);
}

void FakePlatform::destroy_blas(BlasHandle) { --live_blas; }

// Computes C = alpha * op(A) * op(B) + beta * C, where op(A) is m by k and op(B) is k by n.
PlatformResult<void> FakePlatform::sgemm(BlasHandle, bool transpose_a, bool transpose_b, int m,
                                         int n, int k, float alpha, DevicePtr a, int lda,
                                         DevicePtr b, int ldb, float beta, DevicePtr c, int ldc) {
  RETURN_IF_ERROR(enter("sgemm"));
  const float* A = at<const float>(a);
  const float* B = at<const float>(b);
  float* C = at<float>(c);
  // The leading dimension times the number of stored columns gives the extent. A stored
  // untransposed has k columns, and transposed it has m; B follows the same rule with n and k.
  check_range(a, sizeof(float) * static_cast<std::size_t>(lda) * (transpose_a ? m : k));
  check_range(b, sizeof(float) * static_cast<std::size_t>(ldb) * (transpose_b ? k : n));
  check_range(c, sizeof(float) * static_cast<std::size_t>(ldc) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      float sum = 0.0f;
      // Adds in ascending l in float. The session tests compare result bits with a host
      // computation that sums in this order, so reordering the loop would break them.
      for (int l = 0; l < k; ++l) {
        const float av = transpose_a ? A[static_cast<std::size_t>(i) * lda + l]
                                     : A[static_cast<std::size_t>(l) * lda + i];
        const float bv = transpose_b ? B[static_cast<std::size_t>(l) * ldb + j]
                                     : B[static_cast<std::size_t>(j) * ldb + l];
        sum += av * bv;
      }
      float& out = C[static_cast<std::size_t>(j) * ldc + i];
      // With beta zero the old value must not be read: a fresh allocation holds filler bytes, and
      // zero times a NaN would still be NaN.
      out = beta == 0.0f ? alpha * sum : alpha * sum + beta * out;
    }
  }
  return {};
}

PlatformResult<CompiledProgram> FakePlatform::compile(
    std::string_view source, std::span<const std::string_view> name_expressions) {
  RETURN_IF_ERROR(enter("compile"));
  if (!compile_error.empty()) {
    return base::fail(PlatformError{PlatformError::Kind::kFailure, compile_error});
  }
  CompiledProgram out;
  out.ptx = "fake";
  for (std::string_view name : name_expressions) {
    // The exact declaration text is required. Since extern "C" turns off name mangling, the
    // lowered name is the name itself.
    const std::string declaration = "extern \"C\" __global__ void " + std::string(name) + "(";
    EXPECT_NE(source.find(declaration), std::string_view::npos) << name;
    out.lowered_names.emplace_back(name);
  }
  return out;
}

PlatformResult<ModuleHandle> FakePlatform::load_module(const std::string&) {
  RETURN_IF_ERROR(enter("load_module"));
  ++live_modules;
  return reinterpret_cast<ModuleHandle>(0x3);
}

void FakePlatform::unload_module(ModuleHandle) { --live_modules; }

PlatformResult<FunctionHandle> FakePlatform::function(ModuleHandle, const std::string& name) {
  RETURN_IF_ERROR(enter("function"));
  kernels_.push_back(name);
  // Handles are 1-based indexes into kernels_.
  return reinterpret_cast<FunctionHandle>(kernels_.size());
}

PlatformResult<void> FakePlatform::launch(FunctionHandle function, Dim3 grid, Dim3 block,
                                          unsigned shared_bytes, std::span<void*> params) {
  RETURN_IF_ERROR(enter("launch"));
  // Undoes the 1-based handle. A null handle wraps to a huge index, and at throws instead of
  // reading out of bounds.
  const std::string& kernel = kernels_.at(reinterpret_cast<std::uintptr_t>(function) - 1);
  // Stored after enter and before the kernel runs, so a launch failed by injection does not appear
  // in launches.
  launches.push_back(RecordedLaunch{kernel, grid, block, shared_bytes});
  if (kernel == kTopkArgmax) {
    EXPECT_EQ(params.size(), 5u);
    render_topk_argmax(at<float>(param<DevicePtr>(params, 0)), param<std::int32_t>(params, 1),
                       param<std::int32_t>(params, 2),
                       at<std::uint32_t>(param<DevicePtr>(params, 3)),
                       at<float>(param<DevicePtr>(params, 4)), grid.x);
  } else if (kernel == kChunkTopk) {
    EXPECT_EQ(params.size(), 7u);
    // The chunk count travels twice, as an argument and as the x extent of the grid; the y extent
    // is the number of queries.
    EXPECT_EQ(param<std::int32_t>(params, 4), static_cast<std::int32_t>(grid.x));
    render_chunk_topk(at<float>(param<DevicePtr>(params, 0)), param<std::int32_t>(params, 1),
                      param<std::int32_t>(params, 2), param<std::int32_t>(params, 3),
                      param<std::int32_t>(params, 4),
                      at<std::uint32_t>(param<DevicePtr>(params, 5)),
                      at<float>(param<DevicePtr>(params, 6)), grid.y);
  } else if (kernel == kMergeTopk) {
    EXPECT_EQ(params.size(), 6u);
    render_merge_topk(at<std::uint32_t>(param<DevicePtr>(params, 0)),
                      at<float>(param<DevicePtr>(params, 1)), param<std::int32_t>(params, 2),
                      param<std::int32_t>(params, 3),
                      at<std::uint32_t>(param<DevicePtr>(params, 4)),
                      at<float>(param<DevicePtr>(params, 5)), grid.x);
  } else if (kernel == kScatterRows) {
    EXPECT_EQ(params.size(), 5u);
    const float* fresh = at<float>(param<DevicePtr>(params, 0));
    const std::uint32_t* slots = at<std::uint32_t>(param<DevicePtr>(params, 1));
    float* rows = at<float>(param<DevicePtr>(params, 2));
    const auto c = static_cast<std::uint64_t>(param<std::int32_t>(params, 3));
    const auto dim = static_cast<std::uint64_t>(param<std::int32_t>(params, 4));
    const std::uint64_t threads = static_cast<std::uint64_t>(grid.x) * block.x;
    for (std::uint64_t e = 0; e < threads; ++e) {
      // The grid is rounded up to whole blocks, so surplus threads do nothing. Three rows of 4
      // values need 12 threads, and 244 of a 256-thread block stay idle.
      if (e >= c * dim) continue;
      // One thread moves one value: with dim = 4, e = 6 is value 2 of fresh row 1, written to the
      // row that slots[1] names.
      const std::uint64_t i = e / dim, d = e % dim;
      rows[slots[i] * dim + d] = fresh[i * dim + d];
    }
  } else {
    ADD_FAILURE() << "unknown kernel " << kernel;
  }
  return {};
}

}  // namespace mirldb::gpu::testing
