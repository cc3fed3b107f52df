// Scan kernels over the blocked code layout, one per instruction set.
//
// Every kernel computes, for each row and each query slot,
//   est   = bias + scale * sum_i (lut[32i + hi_i] + lut[32i + 16 + lo_i])
//   score = est * row_scales[row]
// and offers the allowed rows to the slot's selection buffer in ascending row
// order. The vector kernels sum table entries exactly in 16-bit lanes and fold
// them into the float accumulator with one fused multiply-add per 256 code
// bytes, so the AVX2 and AVX-512 estimates are bit for bit equal; the portable
// kernel accumulates entry by entry in single precision, so its estimates differ
// from theirs by rounding: a few parts in 10^4 at a thousand dimensions, enough
// to swap scores that nearly tie.
//
// Only the kernel files include the intrinsics; this header is plain C++ so
// that nothing compiled for a wider instruction set leaks into shared code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/src/cpu.h"
#include "spindrel/src/topk.h"

namespace spindrel::search::kernels {

inline constexpr std::size_t kMaxGroup = 4;
// Code bytes whose table sums fit a 16-bit lane: 256 * 2 * 127 = 65024.
inline constexpr std::size_t kChunkBytes = 256;

struct ScanArgs {
  const std::uint8_t* blocked = nullptr;  // BlockedCache::data
  std::size_t n_blocks = 0;
  std::size_t code_bytes = 0;  // B
  // Four table slots; slots at or beyond group_size repeat the last query.
  std::array<const std::uint8_t*, kMaxGroup> lut{};
  std::array<float, kMaxGroup> scale{};
  std::array<float, kMaxGroup> bias{};
  const float* row_scales = nullptr;
  std::uint32_t n_rows = 0;
  std::size_t group_size = 0;                // G, 1 to 4
  const std::uint64_t* allow_bits = nullptr;  // null: no mask
  QueryTopK* states = nullptr;               // G states
  // Blocks that `search` scans; a scan may be cut into consecutive ranges
  // whose calls keep the states between them.
  std::size_t block_begin = 0;
  std::size_t block_end = 0;
};

// Scores rows of blocks [block_begin, block_end) into out[s * stride + row - 32 * block_begin]
// for every slot s < group_size (est * row scalar; rows at or beyond n_rows get
// -inf). Skips blocks whose 32 allow bits are all 0, leaving their scores
// unwritten, and returns what `search` would add to the counter for them
// (once per block, or once per query for the portable kernel). The states are
// not touched.
// Used to spread one group's scan over several workers.
using ScoreFn = std::size_t (*)(const ScanArgs& args, std::size_t block_begin,
                                std::size_t block_end, float* out, std::size_t stride);
// Scans blocks [block_begin, block_end) and offers their rows to the states.
// Returns the blocks skipped because the mask allows none of their rows (once
// per block, or once per block and query for the portable kernel), which the
// caller adds to BLOCKS_SKIPPED_BY_MASK: the kernels touch no shared state.
using SearchFn = std::uint64_t (*)(const ScanArgs& args);

std::uint64_t search_multi_query_scalar(const ScanArgs& args);
std::uint64_t search_multi_query_avx2(const ScanArgs& args);
std::uint64_t search_multi_query_avx512bw(const ScanArgs& args);

std::size_t score_blocks_scalar(const ScanArgs& args, std::size_t block_begin,
                                std::size_t block_end, float* out, std::size_t stride);
std::size_t score_blocks_avx2(const ScanArgs& args, std::size_t block_begin, std::size_t block_end,
                              float* out, std::size_t stride);
std::size_t score_blocks_avx512bw(const ScanArgs& args, std::size_t block_begin,
                                  std::size_t block_end, float* out, std::size_t stride);

struct Kernel {
  SearchFn search;
  ScoreFn score;
};

// The kernel for the active CPU level (base::cpu::active_level()).
Kernel active_kernel();
// The kernel of one level; the caller makes sure this CPU can run it.
Kernel kernel_for(base::cpu::KernelLevel level);

// "release" when the kernels were compiled with optimisation, else "debug"
// (unoptimised kernels run about a hundred times slower).
const char* build_profile();

}  // namespace spindrel::search::kernels
