// A small in-memory index for search tests: random bit-plane codes, a
// permutation as rotation, any centroid table, and a reference scan written
// straight from the estimate's definition.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "spindrel/src/pack.h"
#include "spindrel/src/search.h"
#include "spindrel/src/topk.h"

namespace spindrel::testing {

// Owns the arrays that view() exposes through spans and callbacks. Change codes, scales or
// rotation before the first search, because the blocked layout is built once and then kept.
struct TestIndex {
  std::size_t dim = 0;
  std::size_t bit_width = 4;
  std::size_t n = 0;
  // Rows of bit_width * dim / 8 bytes, each made of bit_width planes of dim / 8 bytes; dim must be
  // a multiple of 8.
  std::vector<std::uint8_t> codes;
  std::vector<float> scales;
  // This and scale_tq hold dim values each, or stay empty for an uncalibrated index.
  std::vector<float> shift;
  std::vector<float> scale_tq;
  std::vector<float> rotation;
  std::vector<float> centroids;
  // Built from codes on the first request. Filling it is not synchronized, so request it once
  // before starting threads that search.
  std::optional<BlockedCache> blocked;
  // Counted atomically: concurrent searches ask from several threads.
  int cache_calls = 0;
  // A plain int with atomic_ref keeps the struct copyable and movable, which a std::atomic member
  // would prevent.
  void count_cache_call() { std::atomic_ref<int>(cache_calls).fetch_add(1); }

  // Code of coordinate t of row r, read from the bit planes.
  unsigned code(std::size_t r, std::size_t t) const {
    const std::size_t row_bytes = bit_width * dim / 8;
    unsigned c = 0;
    for (std::size_t k = 0; k < bit_width; ++k) {
      // With dim 16 and 4 bits a row takes 8 bytes. Row 1, plane 2, coordinate 10 is byte 8 + 4 +
      // 1 = 13, shifted right by 5, as coordinate 0 of each byte is its top bit.
      const std::uint8_t byte = codes[r * row_bytes + k * dim / 8 + t / 8];
      c |= ((byte >> (7 - t % 8)) & 1u) << k;
    }
    return c;
  }

  // The view must not outlive this index, which must not move meanwhile.
  search::IndexView view() {
    search::IndexView v;
    v.dim = dim;
    v.bit_width = bit_width;
    v.n_vectors = n;
    v.scales = scales;
    v.tqplus_shift = shift;
    v.tqplus_scale = scale_tq;
    // Each callback counts its calls, so a test can prove that a rejected search never asked for
    // the rotation, centroids or blocked codes.
    v.rotation = [this] {
      count_cache_call();
      return std::span<const float>(rotation);
    };
    v.centroids = [this] {
      count_cache_call();
      return std::span<const float>(centroids);
    };
    v.blocked = [this]() -> const BlockedCache& {
      count_cache_call();
      if (!blocked) blocked = pack::repack(codes, n, bit_width, dim);
      return *blocked;
    };
    return v;
  }
};

// All values come from one generator in a fixed order, so adding or moving a draw changes
// everything drawn after it for the same seed.
inline TestIndex make_index(std::size_t dim, std::size_t bit_width, std::size_t n,
                            std::uint32_t seed, bool calibrated = true) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  TestIndex index;
  index.dim = dim;
  index.bit_width = bit_width;
  index.n = n;
  index.codes.resize(n * bit_width * dim / 8);
  for (auto& byte : index.codes) byte = static_cast<std::uint8_t>(rng());
  index.scales.resize(n);
  // Scales lie between 0.5 and 1.5, never zero or negative.
  for (auto& s : index.scales) s = 0.5f + 0.5f * (unit(rng) + 1.0f);
  // A random permutation is orthogonal and rotates without rounding.
  std::vector<std::size_t> perm(dim);
  for (std::size_t i = 0; i < dim; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  index.rotation.assign(dim * dim, 0.0f);
  // Row j has its single 1 in column perm[j], so rotated coordinate j is query coordinate perm[j].
  for (std::size_t j = 0; j < dim; ++j) index.rotation[j * dim + perm[j]] = 1.0f;
  const std::size_t K = std::size_t{1} << bit_width;
  for (std::size_t c = 0; c < K; ++c) {
    // Midpoints of equal cells over -1 to 1, in rising order: for 2 bits -0.75, -0.25, 0.25 and
    // 0.75.
    index.centroids.push_back(-1.0f + 2.0f * (static_cast<float>(c) + 0.5f) / static_cast<float>(K));
  }
  if (calibrated) {
    for (std::size_t j = 0; j < dim; ++j) {
      index.shift.push_back(0.1f * unit(rng));
      // Stays between 0.8 and 1.2, so code that divides by it never meets zero.
      index.scale_tq.push_back(0.8f + 0.4f * (unit(rng) + 1.0f) / 2.0f);
    }
  }
  return index;
}

// Values are drawn query after query, so for one seed and dim a smaller nq gives the first queries
// of a larger one.
inline std::vector<float> random_queries(std::size_t nq, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> q(nq * dim);
  for (auto& v : q) v = normal(rng);
  return q;
}

// Scores of every row for every query, from the bit planes directly (no
// blocked layout): by the portable arithmetic, and exactly (in double) with
// the magnitude that bounds the rounding of a float evaluation.
struct ReferenceScores {
  std::vector<float> portable;    // nq * n
  std::vector<double> exact;      // nq * n
  std::vector<double> magnitude;  // (|bias| + scale * sum of entries) * |row scalar|
};

inline ReferenceScores reference_scores_all(const TestIndex& index,
                                            std::span<const float> queries) {
  const std::size_t dim = index.dim;
  const std::size_t nq = queries.size() / dim;
  std::vector<float> rotated(nq * dim, 0.0f);
  for (std::size_t q = 0; q < nq; ++q) {
    for (std::size_t j = 0; j < dim; ++j) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < dim; ++i) {
        // Skipping zeros leaves one term per coordinate for a permutation, so the rotation adds no
        // rounding error.
        if (index.rotation[j * dim + i] != 0.0f) sum += queries[q * dim + i] * index.rotation[j * dim + i];
      }
      rotated[q * dim + j] = sum;
    }
  }
  const auto calibrated = search::calibrate_queries(rotated, dim, index.scale_tq, index.shift);
  // Codes per byte: four for 2 bits, two for 3 or 4 bits. B is the number of code bytes per row.
  const std::size_t e = 8 / index.bit_width;
  const std::size_t B = dim / e;
  // A 3-bit code takes a whole half byte with its top bit zero, so it is packed like a 4-bit one.
  const unsigned shift = index.bit_width == 2 ? 2 : 4;
  ReferenceScores out;
  out.portable.resize(nq * index.n);
  out.exact.resize(nq * index.n);
  out.magnitude.resize(nq * index.n);
  for (std::size_t q = 0; q < nq; ++q) {
    const auto lut = search::build_query_lut(q, calibrated.values, dim, index.centroids,
                                             index.bit_width, calibrated.terms);
    for (std::size_t r = 0; r < index.n; ++r) {
      float acc = lut.bias;
      std::uint64_t entries = 0;
      for (std::size_t i = 0; i < B; ++i) {
        unsigned byte = 0;
        // The first coordinate ends in the highest bits: 2-bit codes 1, 2, 3, 0 give 0x6C, which
        // reads entry 6 of the high table and entry 12 of the low one.
        for (std::size_t c = 0; c < e; ++c) byte = (byte << shift) | index.code(r, e * i + c);
        const unsigned hi = lut.lut[32 * i + (byte >> 4)];
        const unsigned lo = lut.lut[32 * i + 16 + (byte & 15)];
        // The integer sum has no rounding, so the exact score is computed from it in double at the
        // end.
        entries += hi + lo;
        // High entry first, then low, rounding in float at each step. Another order could change
        // the last bits, and tests demand equality with the portable kernel.
        const float t = acc + lut.scale * static_cast<float>(hi);
        acc = lut.scale * static_cast<float>(lo) + t;
      }
      const double row_scale = index.scales[r];
      out.portable[q * index.n + r] = acc * index.scales[r];
      out.exact[q * index.n + r] =
          (static_cast<double>(lut.bias) + static_cast<double>(lut.scale) * static_cast<double>(entries)) *
          row_scale;
      // Taking the absolute bias keeps the bound honest when terms cancel: a bias of -10 and a sum
      // of 10.5 score 0.5, yet the rounding error scales with 20.5.
      out.magnitude[q * index.n + r] =
          (std::abs(static_cast<double>(lut.bias)) +
           static_cast<double>(lut.scale) * static_cast<double>(entries)) *
          std::abs(row_scale);
    }
  }
  return out;
}

inline std::vector<float> reference_scores(const TestIndex& index, std::span<const float> queries) {
  return reference_scores_all(index, queries).portable;
}

// Top-k of the reference scores, offered in row order as every kernel does.
inline SearchResults reference_search(const TestIndex& index, std::span<const float> queries,
                                      std::size_t k, const std::vector<std::uint8_t>* mask) {
  const std::size_t nq = queries.size() / index.dim;
  const auto scores = reference_scores(index, queries);
  std::size_t allowed = index.n;
  // A null mask allows every row; otherwise it needs n bytes, and any nonzero byte allows its row.
  if (mask) {
    allowed = 0;
    for (auto m : *mask) allowed += m != 0;
  }
  SearchResults out;
  out.nq = nq;
  out.k = std::min(k, allowed);
  // No allowed rows or k = 0 returns empty arrays but keeps nq.
  if (out.k == 0) return out;
  for (std::size_t q = 0; q < nq; ++q) {
    search::QueryTopK state(out.k);
    for (std::size_t r = 0; r < index.n; ++r) {
      if (mask && (*mask)[r] == 0) continue;
      search::offer(state, scores[q * index.n + r], static_cast<std::uint32_t>(r));
    }
    const auto ranked = search::finalize(state);
    for (std::size_t s = 0; s < out.k; ++s) {
      // If fewer rows were kept than k, the rest is filled with minus infinity and row 0, so each
      // query takes exactly k slots and slot s of query q is at q * k + s.
      out.scores.push_back(s < ranked.scores.size() ? ranked.scores[s]
                                                    : -std::numeric_limits<float>::infinity());
      out.indices.push_back(s < ranked.rows.size() ? ranked.rows[s] : 0);
    }
  }
  return out;
}

}  // namespace spindrel::testing
