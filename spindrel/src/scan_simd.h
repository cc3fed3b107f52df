// The vector scan kernel, written once over lane traits and instantiated by
// scan_avx2.cpp (256-bit registers: one code byte's group per load) and
// scan_avx512.cpp (512-bit registers: two successive code bytes' groups per
// load). Include only from those files: everything here has internal linkage,
// so no copy compiled for a wider instruction set can be picked by the linker
// for code that runs on a narrower one.
//
// Per code byte, one 32-byte group holds the nibbles of 32 rows (pack.h), and
// the code byte's two 16-entry tables are 32 bytes of the query's table, in the
// same order: group bytes 0-15 (high code nibbles) meet table 0 in the low 128
// bits, bytes 16-31 (low code nibbles) table 1 in the high 128 bits. Shuffling
// the tables by the group's low 4 bits gives the table values of rows 0-15, by
// its high 4 bits those of rows 16-31; each 16-bit lane w then holds row w in
// its low byte and row w + 8 in its high byte.
//
// A block's groups follow each other, and so do the code bytes' tables, so one
// load of codes and one of tables cover as many code bytes as the register
// has 32-byte halves. A one-query scan is bound by how fast codes arrive:
// it sums several successive blocks side by side, so that as many sequential
// streams keep reads in flight, and asks for the next blocks' codes ahead.
// Entries are at most 127, so the lookups of two code bytes are added in 8
// bits first (at most 254); the pair sums go into two 16-bit sums per lane:
// the whole lane (mod 2^16) and its high byte, the low-byte sum being their
// difference. Every 16-bit sum is taken mod 2^16 and folded across the
// 128-bit lanes at the end of a chunk; as 256 code bytes keep every row's
// true sum within 65024, the result is exact whatever the order of additions.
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
  // Code bytes per register.
  static constexpr std::size_t kCodeBytes = 1;
  // Registers for 16-bit sums, of the 16.
  static constexpr std::size_t kSumRegisters = 8;
  // Blocks summed side by side for one query, and for a group of several.
  static constexpr std::size_t kBlocksOneQuery = 2;
  static constexpr std::size_t kBlocksGroup = 1;

  static Reg zero() { return _mm256_setzero_si256(); }
  static Reg low4() { return _mm256_set1_epi8(0x0F); }
  static Reg load(const std::uint8_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Reg load_table(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Reg and_bits(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  static Reg shift_right_4(Reg a) { return _mm256_srli_epi16(a, 4); }
  static Reg shift_right_8(Reg a) { return _mm256_srli_epi16(a, 8); }
  static Reg add8(Reg a, Reg b) { return _mm256_add_epi8(a, b); }
  static Reg add16(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  static Reg lookup(Reg table, Reg nibbles) { return _mm256_shuffle_epi8(table, nibbles); }

  // est[r] += scale * (sum of row r) for the 32 rows of the block.
  static void fold(Reg total_lo, Reg high_lo, Reg total_hi, Reg high_hi, float scale,
                   float* est) {
    const __m256 s = _mm256_set1_ps(scale);
    const Reg low_lo = _mm256_sub_epi16(total_lo, _mm256_slli_epi16(high_lo, 8));
    const Reg low_hi = _mm256_sub_epi16(total_hi, _mm256_slli_epi16(high_hi, 8));
    // Table 0 (low 128 bits) plus table 1 (high 128 bits): rows 0-7, 8-15, 16-23, 24-31.
    const __m128i rows[4] = {
        _mm_add_epi16(_mm256_castsi256_si128(low_lo), _mm256_extracti128_si256(low_lo, 1)),
        _mm_add_epi16(_mm256_castsi256_si128(high_lo), _mm256_extracti128_si256(high_lo, 1)),
        _mm_add_epi16(_mm256_castsi256_si128(low_hi), _mm256_extracti128_si256(low_hi, 1)),
        _mm_add_epi16(_mm256_castsi256_si128(high_hi), _mm256_extracti128_si256(high_hi, 1))};
    for (std::size_t q = 0; q < 4; ++q) {
      const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(rows[q]));
      _mm256_store_ps(est + 8 * q, _mm256_fmadd_ps(s, f, _mm256_load_ps(est + 8 * q)));
    }
  }
};

#ifdef __AVX512BW__
struct Avx512Lanes {
  using Reg = __m512i;
  static constexpr std::size_t kCodeBytes = 2;
  // Of the 32.
  static constexpr std::size_t kSumRegisters = 16;
  static constexpr std::size_t kBlocksOneQuery = 4;
  static constexpr std::size_t kBlocksGroup = 2;

  static Reg zero() { return _mm512_setzero_si512(); }
  static Reg low4() { return _mm512_set1_epi8(0x0F); }
  static Reg load(const std::uint8_t* p) { return _mm512_load_si512(p); }
  static Reg load_table(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static Reg and_bits(Reg a, Reg b) { return _mm512_and_si512(a, b); }
  static Reg shift_right_4(Reg a) { return _mm512_srli_epi16(a, 4); }
  static Reg shift_right_8(Reg a) { return _mm512_srli_epi16(a, 8); }
  static Reg add8(Reg a, Reg b) { return _mm512_add_epi8(a, b); }
  static Reg add16(Reg a, Reg b) { return _mm512_add_epi16(a, b); }
  static Reg lookup(Reg table, Reg nibbles) { return _mm512_shuffle_epi8(table, nibbles); }

  // With x_j the 128-bit lanes of x: [a0 + a2, a1 + a3, b0 + b2, b1 + b3].
  static Reg sum_lanes_pair(Reg a, Reg b) {
    return _mm512_add_epi16(_mm512_shuffle_i64x2(a, b, 0x44),   // a0 a1 b0 b1
                            _mm512_shuffle_i64x2(a, b, 0xEE));  // a2 a3 b2 b3
  }

  // est[r] += scale * (sum of row r) for the 32 rows of the block.
  static void fold(Reg total_lo, Reg high_lo, Reg total_hi, Reg high_hi, float scale,
                   float* est) {
    const __m512 s = _mm512_set1_ps(scale);
    const Reg low_lo = _mm512_sub_epi16(total_lo, _mm512_slli_epi16(high_lo, 8));
    const Reg low_hi = _mm512_sub_epi16(total_hi, _mm512_slli_epi16(high_hi, 8));
    // Lanes 0 and 2 hold table 0 of the even and odd code bytes, lanes 1 and 3
    // table 1: a row's sum is that of all four lanes.
    const Reg first = sum_lanes_pair(low_lo, high_lo);   // halves of rows 0-7, 8-15
    const Reg second = sum_lanes_pair(low_hi, high_hi);  // halves of rows 16-23, 24-31
    const Reg rows = _mm512_add_epi16(_mm512_shuffle_i64x2(first, second, 0x88),
                                      _mm512_shuffle_i64x2(first, second, 0xDD));
    const __m512 f_lo = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(rows)));
    const __m512 f_hi =
        _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(rows, 1)));
    _mm512_store_ps(est, _mm512_fmadd_ps(s, f_lo, _mm512_load_ps(est)));
    _mm512_store_ps(est + 16, _mm512_fmadd_ps(s, f_hi, _mm512_load_ps(est + 16)));
  }
};
#endif

// Sums code bytes [begin, end) (at most kChunkBytes, begin and end even) of
// NB successive blocks for S slots from slot0 on and folds them into est
// (block b, slot s at est[(b * kMaxGroup + s) * 32]). The blocks are read side
// by side: NB streams keep more reads in flight than one. With Prefetch, also
// requests the same bytes of the NB blocks that follow.
template <class V, std::size_t S, std::size_t NB, bool Prefetch>
inline void accumulate_chunk(const ScanArgs& a, const std::uint8_t* codes, std::size_t begin,
                             std::size_t end, std::size_t slot0, float* est) {
  using Reg = typename V::Reg;
  constexpr std::size_t kStep = 2 * V::kCodeBytes;
  constexpr std::size_t kRegBytes = V::kCodeBytes * pack::kGroupBytes;
  const std::size_t block_bytes = a.code_bytes * pack::kGroupBytes;
  const Reg low4 = V::low4();
  Reg total_lo[NB][S], high_lo[NB][S], total_hi[NB][S], high_hi[NB][S];
  const std::uint8_t* lut[S];
  for (std::size_t s = 0; s < S; ++s) lut[s] = a.lut[slot0 + s];
  for (std::size_t b = 0; b < NB; ++b) {
    for (std::size_t s = 0; s < S; ++s) {
      total_lo[b][s] = high_lo[b][s] = total_hi[b][s] = high_hi[b][s] = V::zero();
    }
  }
  auto add_sums = [&](std::size_t b, std::size_t s, Reg v_lo, Reg v_hi) {
    total_lo[b][s] = V::add16(total_lo[b][s], v_lo);
    high_lo[b][s] = V::add16(high_lo[b][s], V::shift_right_8(v_lo));
    total_hi[b][s] = V::add16(total_hi[b][s], v_hi);
    high_hi[b][s] = V::add16(high_hi[b][s], V::shift_right_8(v_hi));
  };
  std::size_t i = begin;
  for (; i + kStep <= end; i += kStep) {
    Reg t0[S], t1[S];
    for (std::size_t s = 0; s < S; ++s) {
      t0[s] = V::load_table(lut[s] + i * 32);
      t1[s] = V::load_table(lut[s] + i * 32 + kRegBytes);
    }
    for (std::size_t b = 0; b < NB; ++b) {
      const std::uint8_t* p = codes + b * block_bytes + i * pack::kGroupBytes;
      if constexpr (Prefetch) {
        for (std::size_t line = 0; line < 2 * kRegBytes; line += 64) {
          // Into the second-level cache: the next run's codes would crowd the first.
          _mm_prefetch(reinterpret_cast<const char*>(p + NB * block_bytes + line), _MM_HINT_T1);
        }
      }
      const Reg g0 = V::load(p);
      const Reg g1 = V::load(p + kRegBytes);
      const Reg lo0 = V::and_bits(g0, low4);
      const Reg hi0 = V::and_bits(V::shift_right_4(g0), low4);
      const Reg lo1 = V::and_bits(g1, low4);
      const Reg hi1 = V::and_bits(V::shift_right_4(g1), low4);
      for (std::size_t s = 0; s < S; ++s) {
        add_sums(b, s, V::add8(V::lookup(t0[s], lo0), V::lookup(t1[s], lo1)),
                 V::add8(V::lookup(t0[s], hi0), V::lookup(t1[s], hi1)));
      }
    }
  }
  // Code bytes left over from the pairing: one register's worth at a time.
  for (; i < end; i += V::kCodeBytes) {
    for (std::size_t b = 0; b < NB; ++b) {
      const Reg g = V::load(codes + b * block_bytes + i * pack::kGroupBytes);
      const Reg lo = V::and_bits(g, low4);
      const Reg hi = V::and_bits(V::shift_right_4(g), low4);
      for (std::size_t s = 0; s < S; ++s) {
        const Reg t = V::load_table(lut[s] + i * 32);
        add_sums(b, s, V::lookup(t, lo), V::lookup(t, hi));
      }
    }
  }
  for (std::size_t b = 0; b < NB; ++b) {
    for (std::size_t s = 0; s < S; ++s) {
      V::fold(total_lo[b][s], high_lo[b][s], total_hi[b][s], high_hi[b][s], a.scale[slot0 + s],
              est + (b * kMaxGroup + slot0 + s) * pack::kBlockRows);
    }
  }
}

// Slots that one pass over NB blocks sums at once: four 16-bit sums per block
// and slot must stay in registers.
template <class V, std::size_t NB>
inline constexpr std::size_t kSlotsPerPass = V::kSumRegisters / (4 * NB);

// One pass of `count` slots (1 to kSlotsPerPass) from slot0 on.
template <class V, std::size_t NB, bool Prefetch>
inline void accumulate_slots(const ScanArgs& a, const std::uint8_t* codes, std::size_t begin,
                             std::size_t end, std::size_t slot0, std::size_t count, float* est) {
  constexpr std::size_t kMax = kSlotsPerPass<V, NB>;
  static_assert(kMax >= 1);
  if constexpr (kMax >= 4) {
    if (count == 4) return accumulate_chunk<V, 4, NB, Prefetch>(a, codes, begin, end, slot0, est);
  }
  if constexpr (kMax >= 3) {
    if (count == 3) return accumulate_chunk<V, 3, NB, Prefetch>(a, codes, begin, end, slot0, est);
  }
  if constexpr (kMax >= 2) {
    if (count == 2) return accumulate_chunk<V, 2, NB, Prefetch>(a, codes, begin, end, slot0, est);
  }
  accumulate_chunk<V, 1, NB, Prefetch>(a, codes, begin, end, slot0, est);
}

// Estimates of the rows of the NB blocks from `block` on for every query of
// the group: est[(b * kMaxGroup + s) * 32 + r], rows in order.
template <class V, std::size_t NB>
inline void estimate(const ScanArgs& a, std::size_t block, float* est) {
  const std::size_t B = a.code_bytes;
  const std::size_t G = a.group_size;
  for (std::size_t b = 0; b < NB; ++b) {
    for (std::size_t s = 0; s < G; ++s) {
      float* e = est + (b * kMaxGroup + s) * pack::kBlockRows;
      for (std::size_t r = 0; r < pack::kBlockRows; ++r) e[r] = a.bias[s];
    }
  }
  const std::uint8_t* codes = a.blocked + block * B * pack::kGroupBytes;
  // The first pass over a chunk also prefetches; no request past the codes.
  const bool prefetch = block + 2 * NB <= a.n_blocks;
  constexpr std::size_t kMax = kSlotsPerPass<V, NB>;
  for (std::size_t begin = 0; begin < B; begin += kChunkBytes) {
    const std::size_t end = B - begin > kChunkBytes ? begin + kChunkBytes : B;
    std::size_t s = 0;
    if (prefetch) {
      s = G < kMax ? G : kMax;
      accumulate_slots<V, NB, true>(a, codes, begin, end, 0, s, est);
    }
    for (; s < G; s += kMax) {
      accumulate_slots<V, NB, false>(a, codes, begin, end, s, G - s < kMax ? G - s : kMax, est);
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

// Calls visit(first block, count, est) for runs of blocks of [begin, end) in
// order, skipping blocks the mask rules out entirely; returns how many were
// skipped. Runs of NB blocks are summed side by side, as long as the mask
// allows some row of each; other blocks one at a time.
template <class V, std::size_t NB, class Visit>
inline std::size_t scan_runs(const ScanArgs& a, std::size_t begin, std::size_t end, float* est,
                             Visit& visit) {
  std::size_t skipped = 0;
  std::size_t c = begin;
  while (c < end) {
    if constexpr (NB > 1) {
      if (c + NB <= end) {
        bool all = true;
        if (a.allow_bits != nullptr) {
          for (std::size_t b = 0; b < NB; ++b) all = all && block_allow_bits(a.allow_bits, c + b) != 0;
        }
        if (all) {
          estimate<V, NB>(a, c, est);
          visit(c, NB, est);
          c += NB;
          continue;
        }
      }
    }
    if (a.allow_bits != nullptr && block_allow_bits(a.allow_bits, c) == 0) {
      ++skipped;
    } else {
      estimate<V, 1>(a, c, est);
      visit(c, 1, est);
    }
    ++c;
  }
  return skipped;
}

// More blocks side by side keep more reads in flight; the registers for the
// sums of every slot bound how many.
template <class V, class Visit>
inline std::size_t for_each_estimate(const ScanArgs& a, std::size_t begin, std::size_t end,
                                     Visit&& visit) {
  alignas(64) float est[V::kBlocksOneQuery * kMaxGroup * pack::kBlockRows];
  if (a.group_size == 1) return scan_runs<V, V::kBlocksOneQuery>(a, begin, end, est, visit);
  return scan_runs<V, V::kBlocksGroup>(a, begin, end, est, visit);
}

// Scans blocks [block_begin, block_end) and offers their rows in ascending order.
template <class V>
inline std::uint64_t search_blocks(const ScanArgs& a) {
  return for_each_estimate<V>(a, a.block_begin, a.block_end,
                              [&](std::size_t first, std::size_t count, const float* est) {
    for (std::size_t b = 0; b < count; ++b) {
      const auto first_row = static_cast<std::uint32_t>((first + b) * pack::kBlockRows);
      for (std::size_t s = 0; s < a.group_size; ++s) {
        update_block(a, s, est + (b * kMaxGroup + s) * pack::kBlockRows, first_row);
      }
    }
  });
}

template <class V>
inline std::size_t score_blocks(const ScanArgs& a, std::size_t block_begin, std::size_t block_end,
                                float* out, std::size_t stride) {
  return for_each_estimate<V>(a, block_begin, block_end,
                              [&](std::size_t first, std::size_t count, const float* est) {
    for (std::size_t b = 0; b < count; ++b) {
      const auto first_row = static_cast<std::uint32_t>((first + b) * pack::kBlockRows);
      for (std::size_t s = 0; s < a.group_size; ++s) {
        store_scores(a, est + (b * kMaxGroup + s) * pack::kBlockRows, first_row,
                     out + s * stride + (first + b - block_begin) * pack::kBlockRows);
      }
    }
  });
}

}  // namespace
}  // namespace spindrel::search::kernels
