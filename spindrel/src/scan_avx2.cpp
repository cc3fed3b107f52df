// AVX2 scan kernel: one 32-row block per step for the whole query group.
#include "spindrel/src/scan_simd.h"

namespace spindrel::search::kernels {

std::uint64_t search_multi_query_avx2(const ScanArgs& a) {
  alignas(64) float est[kMaxGroup * Avx2Lanes::kRows];
  std::uint64_t skipped = 0;
  for (std::size_t c = a.block_begin; c < a.block_end; ++c) {
    if (a.allow_bits != nullptr && block_allow_bits(a.allow_bits, c) == 0) {
      ++skipped;
      continue;
    }
    estimate<Avx2Lanes>(a, c, est);
    const auto first_row = static_cast<std::uint32_t>(c * 32);
    for (std::size_t s = 0; s < a.group_size; ++s) update_block(a, s, est + s * 32, first_row);
  }
  return skipped;
}

std::size_t score_blocks_avx2(const ScanArgs& a, std::size_t block_begin, std::size_t block_end,
                              float* out, std::size_t stride) {
  alignas(64) float est[kMaxGroup * Avx2Lanes::kRows];
  std::size_t skipped = 0;
  for (std::size_t c = block_begin; c < block_end; ++c) {
    if (a.allow_bits != nullptr && block_allow_bits(a.allow_bits, c) == 0) {
      ++skipped;
      continue;
    }
    estimate<Avx2Lanes>(a, c, est);
    const auto first_row = static_cast<std::uint32_t>(c * 32);
    for (std::size_t s = 0; s < a.group_size; ++s) {
      store_scores(a, est + s * 32, first_row, out + s * stride + (c - block_begin) * 32);
    }
  }
  return skipped;
}

}  // namespace spindrel::search::kernels
