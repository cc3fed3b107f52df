// Portable scan kernel: entry-by-entry float accumulation, one row at a time.
#include <limits>

#include "spindrel/src/pack.h"
#include "spindrel/src/scan_kernels.h"

namespace spindrel::search::kernels {
namespace {

std::uint32_t block_allow_bits(const std::uint64_t* allow_bits, std::size_t block) {
  // One mask word covers two blocks: block 5 reads the high half of word 2, which is rows 160 to
  // 191.
  return static_cast<std::uint32_t>(allow_bits[block >> 1] >> ((block & 1) * 32));
}

// est[r] of the 32 rows of `block` for one table slot.
void estimate_block(const ScanArgs& a, std::size_t block, std::size_t slot, float* est) {
  const std::size_t B = a.code_bytes;
  const float scale = a.scale[slot];
  const std::uint8_t* lut = a.lut[slot];
  for (std::size_t r = 0; r < 32; ++r) est[r] = a.bias[slot];
  const std::uint8_t* group = a.blocked + block * B * pack::kGroupBytes;
  for (std::size_t i = 0; i < B; ++i, group += pack::kGroupBytes, lut += 32) {
    for (std::size_t r = 0; r < 32; ++r) {
      // Rows r and r + 16 share a byte, the lower row in its low nibble: row 20 reads position
      // kRowPosition[4] with shift 4.
      const std::size_t p = pack::kRowPosition[r & 15];
      const unsigned shift = r < 16 ? 0 : 4;
      const unsigned hn = (group[p] >> shift) & 0x0F;
      const unsigned ln = (group[16 + p] >> shift) & 0x0F;
      // Rounding depends on this order, high nibble first, then low. sparse_row_score repeats it
      // for the portable level, so change both together or masked searches may score differently.
      const float t = est[r] + scale * static_cast<float>(lut[hn]);
      est[r] = scale * static_cast<float>(lut[16 + ln]) + t;
    }
  }
}

}  // namespace

std::uint64_t search_multi_query_scalar(const ScanArgs& a) {
  std::uint64_t skipped = 0;
  float est[32];
  for (std::size_t c = a.block_begin; c < a.block_end; ++c) {
    // Each query tests the mask on its own, so an empty block counts once per query.
    if (a.allow_bits != nullptr && block_allow_bits(a.allow_bits, c) == 0) {
      skipped += a.group_size;
      continue;
    }
    for (std::size_t s = 0; s < a.group_size; ++s) {
      estimate_block(a, c, s, est);
      for (std::uint32_t r = 0; r < 32; ++r) {
        const std::uint32_t row = static_cast<std::uint32_t>(c * 32) + r;
        // Only the last block can run past n_rows; stopping here also keeps row_scales from being
        // read beyond its rows.
        if (row >= a.n_rows) break;
        if (!row_allowed(a.allow_bits, row)) continue;
        offer(a.states[s], est[r] * a.row_scales[row], row);
      }
    }
  }
  return skipped;
}

std::size_t score_blocks_scalar(const ScanArgs& a, std::size_t block_begin, std::size_t block_end,
                                float* out, std::size_t stride) {
  std::size_t skipped = 0;
  float est[32];
  for (std::size_t c = block_begin; c < block_end; ++c) {
    if (a.allow_bits != nullptr && block_allow_bits(a.allow_bits, c) == 0) {
      skipped += a.group_size;
      continue;
    }
    for (std::size_t s = 0; s < a.group_size; ++s) {
      estimate_block(a, c, s, est);
      // Offsets count from block_begin, not from block 0: with block_begin 4, block 6 of slot 1
      // starts at out + stride + 64.
      float* dst = out + s * stride + (c - block_begin) * 32;
      for (std::uint32_t r = 0; r < 32; ++r) {
        const std::uint32_t row = static_cast<std::uint32_t>(c * 32) + r;
        // Rows the mask forbids still get a real score when their block has some allowed row, so
        // the caller must test the mask again before offering them.
        dst[r] = row < a.n_rows ? est[r] * a.row_scales[row]
                                : -std::numeric_limits<float>::infinity();
      }
    }
  }
  return skipped;
}

}  // namespace spindrel::search::kernels
