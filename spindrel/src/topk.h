// Per-query selection of the k best rows of a scan, and the search result record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace spindrel {

// Results of a batch search. Query q owns positions q*k .. q*k + k - 1 of both
// lists, best first; a query with fewer than k hits is padded with -inf scores
// and row 0. For a lazy index nq and k are 0; when the requested k is 0 or the
// mask allows no row, k is 0 and nq is the query count; both lists are then empty.
struct SearchResults {
  std::vector<float> scores;
  std::vector<std::int64_t> indices;  // row numbers of the index
  std::size_t nq = 0;
  std::size_t k = 0;
};

namespace search {

// One query's selection buffer: k slots and the smallest score held once all
// are filled. A row enters a full buffer only with a score strictly above
// `threshold`, and then overwrites `min_slot` (the lowest-numbered slot
// holding the minimum). Rows are offered in ascending row order by every
// kernel, so the outcome is deterministic even under ties. Owned by one task.
// Large buffers find the next minimum through a heap of slots ordered by
// (score, slot), which names the same slot as a linear search at O(log k)
// per entry; a buffer that fills with a NaN keeps the linear search, whose
// comparisons define where a NaN sits.
struct QueryTopK {
  explicit QueryTopK(std::size_t k_slots)
      : scores(k_slots, -std::numeric_limits<float>::infinity()), rows(k_slots, 0), k(k_slots) {}

  std::vector<float> scores;
  std::vector<std::uint32_t> rows;
  std::size_t filled = 0;
  float threshold = -std::numeric_limits<float>::infinity();
  std::size_t min_slot = 0;
  std::size_t k;
  // Slots as a min-heap by (score, slot); empty unless the heap is in use.
  std::vector<std::uint32_t> heap;

  bool full() const { return filled >= k; }
};

// Applies one candidate row.
void offer(QueryTopK& state, float score, std::uint32_t row);

// Whether row `row` is allowed by the allow bitset (null: every row is).
inline bool row_allowed(const std::uint64_t* allow_bits, std::uint32_t row) {
  return allow_bits == nullptr || ((allow_bits[row >> 6] >> (row & 63)) & 1u) != 0;
}

// Block update: scales the estimates of rows first_row .. end_row - 1 (at most
// 32, est in row order) by their row scalars and offers every allowed row in
// ascending order. A full buffer first drops the whole block with one
// comparison against its threshold when no score beats it.
void avx2_post_flush_heap_update(const float* est, std::uint32_t first_row,
                                 std::uint32_t end_row, const float* row_scales,
                                 const std::uint64_t* allow_bits, QueryTopK& state);

// The tail of the block update once a vector kernel has found that some of the
// 32 scores beat the threshold: offers, in ascending order, the rows whose bit
// is set in `above` and whose allow bit is set. `scores` holds 32 scores.
void offer_block_candidates(const float* scores, std::uint32_t above, std::uint32_t first_row,
                            const std::uint64_t* allow_bits, QueryTopK& state);

// Offers rows first_row .. end_row - 1 (at most 32) with the given scores
// (scores[r - first_row]): every allowed row in ascending order.
void offer_block_scores(const float* scores, std::uint32_t first_row, std::uint32_t end_row,
                        const std::uint64_t* allow_bits, QueryTopK& state);

struct RankedRows {
  std::vector<float> scores;
  std::vector<std::int64_t> rows;
};

// The filled slots ordered best first. Up to 20 entries keep equal scores in
// slot order; longer lists are sorted unstably. NaN scores rank below every
// number so that the order is always well defined.
RankedRows finalize(const QueryTopK& state);

}  // namespace search
}  // namespace spindrel
