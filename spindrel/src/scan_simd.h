// The vector scan kernel, written once over lane traits and instantiated by
// scan_avx2.cpp (256-bit lanes, one block per register) and scan_avx512.cpp
// (512-bit lanes, a pair of adjacent blocks per register, 256-bit lanes for a
// last odd block). Include only from those files: everything here has
// internal linkage, so no copy compiled for a wider instruction set can be
// picked by the linker for code that runs on a narrower one.
//
// Per code byte, one 32-byte group holds the nibbles of 32 rows (pack.h).
// Shuffling the code byte's two 16-entry tables (low 128 bits: table 0 for the
// high code nibbles in group bytes 0-15; high 128 bits: table 1 for the low
// code nibbles in bytes 16-31) by the group's low 4 bits gives the table
// values of rows 0-15, by its high 4 bits those of rows 16-31. Each 16-bit
// lane w then holds row w in its low byte and row w + 8 in its high byte. Two
// sums per lane are kept: the whole 16-bit lane (mod 2^16) and its high byte;
// the low-byte sum is their difference. Adding the two 128-bit halves sums
// table 0 and table 1 per row. Chunks of 256 code bytes keep every row sum
// within 65024, so the 16-bit arithmetic is exact.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "spindrel/src/pack.h"
#include "spindrel/src/scan_kernels.h"

namespace spindrel::search::kernels {
namespace {

struct Avx2Lanes {
  using Reg = __m256i;
  static constexpr std::size_t kBlocks = 1;
  static constexpr std::size_t kRows = 32;
  // Four slots of four accumulators would not fit the 16 registers.
  static constexpr std::size_t kMaxSlots = 2;

  static Reg zero() { return _mm256_setzero_si256(); }
  static Reg low4() { return _mm256_set1_epi8(0x0F); }
  static Reg load_group(const std::uint8_t* p, std::size_t /*block_stride*/) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Reg load_lut(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Reg and_bits(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  static Reg shift_right_4(Reg a) { return _mm256_srli_epi16(a, 4); }
  static Reg shift_right_8(Reg a) { return _mm256_srli_epi16(a, 8); }
  static Reg add16(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  static Reg lookup(Reg table, Reg nibbles) { return _mm256_shuffle_epi8(table, nibbles); }

  // Adds scale * (row sums of 16 rows) to acc[0..15].
  static void fold(Reg total, Reg high, __m256 scale, float* acc) {
    const Reg low = _mm256_sub_epi16(total, _mm256_slli_epi16(high, 8));
    const __m128i rows_lo =
        _mm_add_epi16(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
    const __m128i rows_hi =
        _mm_add_epi16(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
    const __m256 f_lo = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(rows_lo));
    const __m256 f_hi = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(rows_hi));
    _mm256_store_ps(acc, _mm256_fmadd_ps(scale, f_lo, _mm256_load_ps(acc)));
    _mm256_store_ps(acc + 8, _mm256_fmadd_ps(scale, f_hi, _mm256_load_ps(acc + 8)));
  }

  // acc: 32 rows of the block.
  static void flush(Reg total_lo, Reg high_lo, Reg total_hi, Reg high_hi, float scale, float* acc) {
    const __m256 s = _mm256_set1_ps(scale);
    fold(total_lo, high_lo, s, acc);
    fold(total_hi, high_hi, s, acc + 16);
  }
};

#ifdef __AVX512BW__
struct Avx512Lanes {
  using Reg = __m512i;
  static constexpr std::size_t kBlocks = 2;
  static constexpr std::size_t kRows = 64;
  static constexpr std::size_t kMaxSlots = 4;

  static Reg zero() { return _mm512_setzero_si512(); }
  static Reg low4() { return _mm512_set1_epi8(0x0F); }
  // The same code byte's groups of two adjacent blocks, side by side.
  static Reg load_group(const std::uint8_t* p, std::size_t block_stride) {
    const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i second = _mm256_load_si256(reinterpret_cast<const __m256i*>(p + block_stride));
    return _mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1);
  }
  static Reg load_lut(const std::uint8_t* p) {
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static Reg and_bits(Reg a, Reg b) { return _mm512_and_si512(a, b); }
  static Reg shift_right_4(Reg a) { return _mm512_srli_epi16(a, 4); }
  static Reg shift_right_8(Reg a) { return _mm512_srli_epi16(a, 8); }
  static Reg add16(Reg a, Reg b) { return _mm512_add_epi16(a, b); }
  static Reg lookup(Reg table, Reg nibbles) { return _mm512_shuffle_epi8(table, nibbles); }

  // Adds scale * row sums to 16 rows of each block: acc_first[0..15], acc_second[0..15].
  static void fold(Reg total, Reg high, __m512 scale, float* acc_first, float* acc_second) {
    const Reg low = _mm512_sub_epi16(total, _mm512_slli_epi16(high, 8));
    // Per block, table 0 (128-bit lane 0 or 2) plus table 1 (lane 1 or 3).
    const Reg low_sum = _mm512_add_epi16(low, _mm512_shuffle_i64x2(low, low, 0xB1));
    const Reg high_sum = _mm512_add_epi16(high, _mm512_shuffle_i64x2(high, high, 0xB1));
    // [rows 0-7 | rows 8-15] of the first block, then of the second.
    const Reg order = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const Reg rows = _mm512_permutex2var_epi64(low_sum, order, high_sum);
    const __m512 f_first = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(rows)));
    const __m512 f_second =
        _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(rows, 1)));
    _mm512_store_ps(acc_first, _mm512_fmadd_ps(scale, f_first, _mm512_load_ps(acc_first)));
    _mm512_store_ps(acc_second, _mm512_fmadd_ps(scale, f_second, _mm512_load_ps(acc_second)));
  }

  // acc: 32 rows of the first block, then 32 rows of the second.
  static void flush(Reg total_lo, Reg high_lo, Reg total_hi, Reg high_hi, float scale, float* acc) {
    const __m512 s = _mm512_set1_ps(scale);
    fold(total_lo, high_lo, s, acc, acc + 32);
    fold(total_hi, high_hi, s, acc + 16, acc + 48);
  }
};
#endif

// How far ahead of the blocks being summed a scan asks for codes. One query's
// scan does too little work per code byte for the hardware prefetcher to hide
// the load latency; asking a few blocks ahead keeps more reads in flight.
inline constexpr std::size_t kPrefetchBlocks = 2;

// Sums code bytes [begin, end) (at most kChunkBytes) of S slots from slot0 on
// and folds them into acc (kMaxGroup rows of V::kRows floats). With Prefetch,
// also requests the same bytes of the V::kBlocks blocks at `ahead`.
template <class V, std::size_t S, bool Prefetch>
inline void accumulate_chunk(const ScanArgs& a, const std::uint8_t* base, std::size_t begin,
                             std::size_t end, std::size_t slot0, float* acc,
                             const std::uint8_t* ahead) {
  using Reg = typename V::Reg;
  const std::size_t block_stride = a.code_bytes * pack::kGroupBytes;
  const Reg low4 = V::low4();
  Reg total_lo[S], high_lo[S], total_hi[S], high_hi[S];
  const std::uint8_t* lut[S];
  for (std::size_t s = 0; s < S; ++s) {
    total_lo[s] = high_lo[s] = total_hi[s] = high_hi[s] = V::zero();
    lut[s] = a.lut[slot0 + s];
  }
  for (std::size_t i = begin; i < end; ++i) {
    if constexpr (Prefetch) {
      // Two groups per 64-byte line.
      if ((i & 1) == 0) {
        for (std::size_t b = 0; b < V::kBlocks; ++b) {
          _mm_prefetch(reinterpret_cast<const char*>(ahead + b * block_stride + i * pack::kGroupBytes),
                       _MM_HINT_T0);
        }
      }
    }
    const Reg group = V::load_group(base + i * pack::kGroupBytes, block_stride);
    const Reg rows_lo = V::and_bits(group, low4);
    const Reg rows_hi = V::and_bits(V::shift_right_4(group), low4);
    for (std::size_t s = 0; s < S; ++s) {
      const Reg table = V::load_lut(lut[s] + i * 32);
      const Reg v_lo = V::lookup(table, rows_lo);
      const Reg v_hi = V::lookup(table, rows_hi);
      total_lo[s] = V::add16(total_lo[s], v_lo);
      high_lo[s] = V::add16(high_lo[s], V::shift_right_8(v_lo));
      total_hi[s] = V::add16(total_hi[s], v_hi);
      high_hi[s] = V::add16(high_hi[s], V::shift_right_8(v_hi));
    }
  }
  for (std::size_t s = 0; s < S; ++s) {
    V::flush(total_lo[s], high_lo[s], total_hi[s], high_hi[s], a.scale[slot0 + s],
             acc + (slot0 + s) * V::kRows);
  }
}

// Estimates of the V::kBlocks blocks from `block` on for every query of the
// group: acc[s * V::kRows + r], rows in order.
template <class V>
inline void estimate(const ScanArgs& a, std::size_t block, float* acc) {
  const std::size_t B = a.code_bytes;
  const std::size_t G = a.group_size;
  for (std::size_t s = 0; s < G; ++s) {
    for (std::size_t r = 0; r < V::kRows; ++r) acc[s * V::kRows + r] = a.bias[s];
  }
  const std::uint8_t* base = a.blocked + block * B * pack::kGroupBytes;
  // The first slots' pass over a chunk also prefetches; no request past the codes.
  const std::uint8_t* ahead = block + kPrefetchBlocks + V::kBlocks <= a.n_blocks
                                  ? base + kPrefetchBlocks * B * pack::kGroupBytes
                                  : nullptr;
  for (std::size_t begin = 0; begin < B; begin += kChunkBytes) {
    const std::size_t end = B - begin > kChunkBytes ? begin + kChunkBytes : B;
    std::size_t s = 0;
    if (ahead != nullptr) {
      if constexpr (V::kMaxSlots >= 4) {
        if (G >= 4) {
          accumulate_chunk<V, 4, true>(a, base, begin, end, 0, acc, ahead);
          s = 4;
        } else if (G == 3) {
          accumulate_chunk<V, 3, true>(a, base, begin, end, 0, acc, ahead);
          s = 3;
        }
      }
      if (s == 0) {
        if (G >= 2) {
          accumulate_chunk<V, 2, true>(a, base, begin, end, 0, acc, ahead);
          s = 2;
        } else {
          accumulate_chunk<V, 1, true>(a, base, begin, end, 0, acc, ahead);
          s = 1;
        }
      }
    }
    while (s < G) {
      const std::size_t left = G - s;
      if constexpr (V::kMaxSlots >= 4) {
        if (left >= 4) {
          accumulate_chunk<V, 4, false>(a, base, begin, end, s, acc, nullptr);
          s += 4;
          continue;
        }
        if (left == 3) {
          accumulate_chunk<V, 3, false>(a, base, begin, end, s, acc, nullptr);
          s += 3;
          continue;
        }
      }
      if (left >= 2) {
        accumulate_chunk<V, 2, false>(a, base, begin, end, s, acc, nullptr);
        s += 2;
      } else {
        accumulate_chunk<V, 1, false>(a, base, begin, end, s, acc, nullptr);
        s += 1;
      }
    }
  }
}

inline std::uint32_t block_allow_bits(const std::uint64_t* allow_bits, std::size_t block) {
  return static_cast<std::uint32_t>(allow_bits[block >> 1] >> ((block & 1) * 32));
}

// Block update of one query for the 32 rows from first_row: scores and a cheap
// threshold test before anything touches the selection buffer.
inline void update_block(const ScanArgs& a, std::size_t slot, const float* est,
                         std::uint32_t first_row) {
  QueryTopK& state = a.states[slot];
  const std::uint32_t end = a.n_rows - first_row > 32 ? first_row + 32 : a.n_rows;
  if (end - first_row < 32 || state.filled < state.k) {
    avx2_post_flush_heap_update(est, first_row, end, a.row_scales, a.allow_bits, state);
    return;
  }
  alignas(32) float scores[32];
  const __m256 threshold = _mm256_set1_ps(state.threshold);
  std::uint32_t above = 0;
  for (std::size_t q = 0; q < 4; ++q) {
    const __m256 s =
        _mm256_mul_ps(_mm256_load_ps(est + 8 * q), _mm256_loadu_ps(a.row_scales + first_row + 8 * q));
    _mm256_store_ps(scores + 8 * q, s);
    above |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(s, threshold, _CMP_GT_OQ)))
             << (8 * q);
  }
  if (above != 0) offer_block_candidates(scores, above, first_row, a.allow_bits, state);
}

// Scores of the 32 rows from first_row into dst; -inf past the last row.
inline void store_scores(const ScanArgs& a, const float* est, std::uint32_t first_row, float* dst) {
  if (a.n_rows - first_row >= 32) {
    for (std::size_t q = 0; q < 4; ++q) {
      _mm256_storeu_ps(dst + 8 * q, _mm256_mul_ps(_mm256_load_ps(est + 8 * q),
                                                  _mm256_loadu_ps(a.row_scales + first_row + 8 * q)));
    }
    return;
  }
  for (std::uint32_t r = 0; r < 32; ++r) {
    dst[r] = first_row + r < a.n_rows ? est[r] * a.row_scales[first_row + r]
                                      : -std::numeric_limits<float>::infinity();
  }
}

}  // namespace
}  // namespace spindrel::search::kernels
