#include "spindrel/src/topk.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace spindrel::search {
namespace {

void find_minimum(QueryTopK& state) {
  const float* scores = state.scores.data();
  float threshold = scores[0];
  std::size_t min_slot = 0;
  for (std::size_t s = 1; s < state.k; ++s) {
    if (threshold > scores[s]) {
      threshold = scores[s];
      min_slot = s;
    }
  }
  state.threshold = threshold;
  state.min_slot = min_slot;
}

constexpr std::size_t kStableSortLimit = 20;

}  // namespace

void offer(QueryTopK& state, float score, std::uint32_t row) {
  if (state.filled < state.k) {
    state.scores[state.filled] = score;
    state.rows[state.filled] = row;
    ++state.filled;
    if (state.filled == state.k) find_minimum(state);
    return;
  }
  if (score > state.threshold) {
    state.scores[state.min_slot] = score;
    state.rows[state.min_slot] = row;
    find_minimum(state);
  }
}

void offer_block_candidates(const float* scores, std::uint32_t above, std::uint32_t first_row,
                            const std::uint64_t* allow_bits, QueryTopK& state) {
  while (above != 0) {
    const unsigned r = static_cast<unsigned>(__builtin_ctz(above));
    above &= above - 1;
    const std::uint32_t row = first_row + r;
    if (!row_allowed(allow_bits, row)) continue;
    // offer tests again: the threshold rises as rows enter.
    offer(state, scores[r], row);
  }
}

void offer_block_scores(const float* scores, std::uint32_t first_row, std::uint32_t end_row,
                        const std::uint64_t* allow_bits, QueryTopK& state) {
  assert(end_row > first_row && end_row - first_row <= 32);
  const std::uint32_t m = end_row - first_row;
  if (state.full()) {
    // Only rows above the entry threshold can enter: the threshold never falls.
    std::uint32_t above = 0;
    for (std::uint32_t r = 0; r < m; ++r) {
      above |= static_cast<std::uint32_t>(scores[r] > state.threshold) << r;
    }
    offer_block_candidates(scores, above, first_row, allow_bits, state);
    return;
  }
  for (std::uint32_t r = 0; r < m; ++r) {
    const std::uint32_t row = first_row + r;
    if (!row_allowed(allow_bits, row)) continue;
    offer(state, scores[r], row);
  }
}

void avx2_post_flush_heap_update(const float* est, std::uint32_t first_row,
                                 std::uint32_t end_row, const float* row_scales,
                                 const std::uint64_t* allow_bits, QueryTopK& state) {
  assert(end_row > first_row && end_row - first_row <= 32);
  float scores[32];
  for (std::uint32_t r = 0; r < end_row - first_row; ++r) {
    scores[r] = est[r] * row_scales[first_row + r];
  }
  offer_block_scores(scores, first_row, end_row, allow_bits, state);
}

RankedRows finalize(const QueryTopK& state) {
  std::vector<std::pair<float, std::uint32_t>> pairs(state.filled);
  for (std::size_t s = 0; s < state.filled; ++s) pairs[s] = {state.scores[s], state.rows[s]};
  if (pairs.size() <= kStableSortLimit) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t j = i; j > 0 && pairs[j].first > pairs[j - 1].first; --j) {
        std::swap(pairs[j], pairs[j - 1]);
      }
    }
  } else {
    // Descending, NaN last: a strict weak order even when scores are NaN.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.first)) return false;
      if (std::isnan(b.first)) return true;
      return a.first > b.first;
    });
  }
  RankedRows out;
  out.scores.reserve(pairs.size());
  out.rows.reserve(pairs.size());
  for (const auto& [score, row] : pairs) {
    out.scores.push_back(score);
    out.rows.push_back(static_cast<std::int64_t>(row));
  }
  return out;
}

}  // namespace spindrel::search
