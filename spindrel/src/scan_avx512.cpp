// AVX-512BW scan kernel: two adjacent 32-row blocks per step; a last odd
// block goes through the 256-bit body. Estimates equal the AVX2 kernel's bit
// for bit (same 16-bit sums, same fused multiply-add per chunk).
// GCC 12 reports the deliberately undefined operands of its own AVX-512
// intrinsics (_mm512_undefined_*) as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "spindrel/src/scan_simd.h"

namespace spindrel::search::kernels {

std::uint64_t search_multi_query_avx512bw(const ScanArgs& a) {
  alignas(64) float est[kMaxGroup * Avx512Lanes::kRows];
  const bool masked = a.allow_bits != nullptr;
  std::uint64_t skipped = 0;
  auto single = [&](std::size_t c) {
    if (masked && block_allow_bits(a.allow_bits, c) == 0) {
      ++skipped;
      return;
    }
    estimate<Avx2Lanes>(a, c, est);
    const auto first_row = static_cast<std::uint32_t>(c * 32);
    for (std::size_t s = 0; s < a.group_size; ++s) update_block(a, s, est + s * 32, first_row);
  };
  std::size_t c = a.block_begin;
  if (c < a.block_end && c % 2 != 0) single(c++);
  // Pairs of blocks 2p, 2p + 1: word p of the allow bitset covers both.
  for (; c + 1 < a.block_end; c += 2) {
    const std::uint64_t word = masked ? a.allow_bits[c / 2] : ~std::uint64_t{0};
    if (word == 0) {
      skipped += 2;
      continue;
    }
    estimate<Avx512Lanes>(a, c, est);
    for (std::size_t half = 0; half < 2; ++half) {
      // A block the mask rules out is scanned with its partner but offers nothing.
      if (static_cast<std::uint32_t>(word >> (32 * half)) == 0) {
        ++skipped;
        continue;
      }
      const auto first_row = static_cast<std::uint32_t>((c + half) * 32);
      for (std::size_t s = 0; s < a.group_size; ++s) {
        update_block(a, s, est + s * Avx512Lanes::kRows + half * 32, first_row);
      }
    }
  }
  if (c < a.block_end) single(c);
  return skipped;
}

std::size_t score_blocks_avx512bw(const ScanArgs& a, std::size_t block_begin,
                                  std::size_t block_end, float* out, std::size_t stride) {
  alignas(64) float est[kMaxGroup * Avx512Lanes::kRows];
  const bool masked = a.allow_bits != nullptr;
  std::size_t skipped = 0;
  auto single = [&](std::size_t c) {
    if (masked && block_allow_bits(a.allow_bits, c) == 0) {
      ++skipped;
      return;
    }
    estimate<Avx2Lanes>(a, c, est);
    const auto first_row = static_cast<std::uint32_t>(c * 32);
    for (std::size_t s = 0; s < a.group_size; ++s) {
      store_scores(a, est + s * 32, first_row, out + s * stride + (c - block_begin) * 32);
    }
  };
  std::size_t c = block_begin;
  if (c < block_end && c % 2 != 0) single(c++);
  for (; c + 1 < block_end; c += 2) {
    const std::uint64_t word = masked ? a.allow_bits[c / 2] : ~std::uint64_t{0};
    if (word == 0) {
      skipped += 2;
      continue;
    }
    estimate<Avx512Lanes>(a, c, est);
    for (std::size_t half = 0; half < 2; ++half) {
      if (static_cast<std::uint32_t>(word >> (32 * half)) == 0) {
        ++skipped;
        continue;
      }
      const auto first_row = static_cast<std::uint32_t>((c + half) * 32);
      for (std::size_t s = 0; s < a.group_size; ++s) {
        store_scores(a, est + s * Avx512Lanes::kRows + half * 32, first_row,
                     out + s * stride + (c + half - block_begin) * 32);
      }
    }
  }
  if (c < block_end) single(c);
  return skipped;
}

}  // namespace spindrel::search::kernels
