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
// Buffers from this size on keep a heap; below it a linear search is faster.
constexpr std::size_t kHeapMinSlots = 48;

// Whether slot a holds the minimum before slot b: a lower score, or an equal
// one in a lower slot (what the linear search's first strict minimum picks).
inline bool heap_before(const float* scores, std::uint32_t a, std::uint32_t b) {
  return scores[a] < scores[b] || (!(scores[b] < scores[a]) && a < b);
}

void sift_down(QueryTopK& state, std::size_t at) {
  const float* scores = state.scores.data();
  std::uint32_t* heap = state.heap.data();
  const std::size_t n = state.heap.size();
  const std::uint32_t moving = heap[at];
  while (true) {
    std::size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_before(scores, heap[child + 1], heap[child])) ++child;
    if (!heap_before(scores, heap[child], moving)) break;
    heap[at] = heap[child];
    at = child;
  }
  heap[at] = moving;
}

void take_heap_minimum(QueryTopK& state) {
  state.min_slot = state.heap[0];
  state.threshold = state.scores[state.min_slot];
}

// Once the buffer is full: the heap when it is large and NaN-free, else the
// linear search.
void start_minimum(QueryTopK& state) {
  if (state.k >= kHeapMinSlots &&
      std::none_of(state.scores.begin(), state.scores.end(), [](float s) { return std::isnan(s); })) {
    state.heap.resize(state.k);
    for (std::size_t s = 0; s < state.k; ++s) state.heap[s] = static_cast<std::uint32_t>(s);
    for (std::size_t at = state.k / 2; at-- > 0;) sift_down(state, at);
    take_heap_minimum(state);
    return;
  }
  find_minimum(state);
}

}  // namespace

void offer(QueryTopK& state, float score, std::uint32_t row) {
  if (state.filled < state.k) {
    state.scores[state.filled] = score;
    state.rows[state.filled] = row;
    ++state.filled;
    if (state.filled == state.k) start_minimum(state);
    return;
  }
  // A NaN never passes: the heap stays free of them.
  if (score > state.threshold) {
    state.scores[state.min_slot] = score;
    state.rows[state.min_slot] = row;
    if (state.heap.empty()) {
      find_minimum(state);
    } else {
      sift_down(state, 0);
      take_heap_minimum(state);
    }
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
