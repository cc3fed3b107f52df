// Batch search over a quantized index: query preparation, lookup tables, the
// blocked scan and result assembly.
//
// The index container owns the fields and the compute-once caches and calls
// `search_with_mask` with a read-only `IndexView` of itself. Scores estimate
// the inner product of each query with each row as it was added: the queries
// are rotated (q * R^T) and calibrated, every code byte gets two 16-entry
// tables of 8-bit values, and a row's estimate is
//   bias + scale * sum_i (lut[32i + hi_i] + lut[32i + 16 + lo_i])
// times the row's scalar. Larger is better.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/expected.h"
#include "spindrel/src/pack.h"
#include "spindrel/src/topk.h"

namespace spindrel::search {

// One query's lookup tables for the scan. For code byte i, lut[32i .. 32i+15]
// (table 0) scores the byte's high nibble and lut[32i+16 .. 32i+31] (table 1)
// its low nibble; every entry is 0..127. The estimate of a row is
// bias + scale * (sum of its table entries).
struct QueryNeonLut {
  std::vector<std::uint8_t> lut;  // B * 32 entries
  float scale = 1.0f;
  float bias = 0.0f;
};

// Rotated queries after calibration, and one additive term per query.
struct CalibratedQueries {
  std::vector<float> values;  // nq * dim, row-major
  std::vector<float> terms;   // nq
};

// q'[j] = rotated[j] / tqplus_scale[j]; term = -sum_j tqplus_shift[j] * rotated[j]
// (in double, in coordinate order, rounded once). Without a calibration
// (empty tqplus_shift) q' is a copy and every term is 0. Requires
// rotated.size() to be a multiple of dim and the calibration lists to be
// empty or dim long. Runs one task per query on the worker pool.
CalibratedQueries calibrate_queries(std::span<const float> rotated, std::size_t dim,
                                    std::span<const float> tqplus_scale,
                                    std::span<const float> tqplus_shift);

// Lookup tables of query `query` from the calibrated queries. `centroids`
// holds the 2^bit_width centroids. Every product and sum is rounded on its own.
QueryNeonLut build_query_lut(std::size_t query, std::span<const float> calibrated,
                             std::size_t dim, std::span<const float> centroids,
                             std::size_t bit_width, std::span<const float> terms);

// A search that a caller's arguments made impossible. `message` is the text
// shown to users.
struct SearchError {
  enum class Kind {
    kQueryLengthNotMultipleOfDim,
    kInvalidQueryValue,
    kMaskLengthMismatch,
    kTooManyRows,
  };
  Kind kind;
  std::string message;
};

template <typename T>
using SearchExpected = base::Expected<T, SearchError>;

// Read-only view of an index for the search. The spans must stay valid and
// unchanged for the whole call (the container holds shared access). The cache
// getters return the compute-once caches, building them on first use; the
// search calls them, in the order rotation, centroids, blocked, only after the
// query values have been checked, and may call them from the calling thread
// only. Concurrent searches may call them at once: the container's cells must
// make concurrent first users wait for a single build.
struct IndexView {
  std::optional<std::size_t> dim;  // absent: lazy index, every search is empty
  std::size_t bit_width = 4;       // 2, 3 or 4
  std::size_t n_vectors = 0;
  std::span<const float> scales;        // one scalar per row
  std::span<const float> tqplus_shift;  // empty or dim long
  std::span<const float> tqplus_scale;  // same length as tqplus_shift
  std::function<std::span<const float>()> rotation;   // dim * dim, row-major
  std::function<std::span<const float>()> centroids;  // 2^bit_width values
  std::function<const BlockedCache&()> blocked;       // the codes, n_vectors rows
};

// How a search spreads its scan over the worker pool. Every strategy offers
// each query's rows in ascending row order, so all give the same results.
enum class ScanStrategy {
  kAuto,         // chosen from the index size, the batch size and the pool size
  kGroupTasks,   // one task per group of four queries, each over all blocks
  kTiledGroups,  // a task per share of the groups, walking the blocks tile by tile
  kSplitBlocks,  // blocks spread over workers, rows then offered in order
};

struct ScanOptions {
  ScanStrategy strategy = ScanStrategy::kAuto;
  // Work sizes; 0 keeps the defaults. Tests shrink them to cross many boundaries.
  std::size_t tile_bytes = 0;    // codes scanned per tile for all of a task's groups
  std::size_t task_bytes = 0;    // codes scored per task of a split scan
  std::size_t window_bytes = 0;  // score buffer of a split scan
};

// Searches the index for the k rows with the highest estimated inner product
// with each query. `queries` holds nq * dim values, row-major. With a mask
// (one byte per row, non-zero = allowed) only allowed rows are returned, and
// 32-row blocks with no allowed row are skipped (counted in
// BLOCKS_SKIPPED_BY_MASK). k is capped by the number of allowed rows.
//
// Errors, checked in this order (the caches are fetched only once the first
// three have passed):
//   kQueryLengthNotMultipleOfDim: queries.size() is not a multiple of dim;
//   kInvalidQueryValue: a value is not finite or |value| >= 1e16 (the first
//     one in flat order is named);
//   kTooManyRows: the index holds 2^32 rows or more (rows are numbered in 32 bits);
//   kMaskLengthMismatch: mask->size() != n_vectors.
// A lazy index returns nq 0, k 0 and empty lists, without any check.
// Thread-safe for concurrent calls on one index; runs on the worker pool.
SearchExpected<SearchResults> search_with_mask(const IndexView& index,
                                               std::span<const float> queries, std::uint64_t k,
                                               std::optional<std::span<const std::uint8_t>> mask,
                                               const ScanOptions& options = {});

// search_with_mask with the allowed rows given as bits: bit r % 64 of word
// r / 64 allows row r, `allowed` is the number of bits set and bits at or
// beyond n_vectors are clear. The same results, errors (kMaskLengthMismatch
// when the words do not cover exactly n_vectors rows) and skipped-block
// counts as the equivalent byte mask, without the per-row bytes.
SearchExpected<SearchResults> search_with_allow_bits(const IndexView& index,
                                                     std::span<const float> queries,
                                                     std::uint64_t k,
                                                     std::span<const std::uint64_t> allow_bits,
                                                     std::size_t allowed,
                                                     const ScanOptions& options = {});

// Rows of an index regrouped into runs, each run's rows side by side in
// blocks of their own (the last block of a run padded), so that a search
// restricted to a few runs reads only their blocks. A copy of the codes and
// scalars at build time: rebuild it whenever the index's rows change.
inline constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;
struct RowRuns {
  BlockedCache blocked;
  std::vector<float> scales;         // per position; 0 for padding
  std::vector<std::uint32_t> rows;   // index row of each position; kNoRow for padding
  std::vector<std::size_t> first_block;  // run r holds blocks [first_block[r], first_block[r + 1])
};

// Regroups the rows of `runs` (each row < n_vectors) in run order, reading
// their codes from the blocked layout. A lazy index gives no runs.
RowRuns build_row_runs(const IndexView& index, std::span<const std::vector<std::uint32_t>> runs);

// search_with_mask with a mask allowing exactly the rows of the selected runs
// (each < the number of runs; a row held twice counts once): the same
// results, scores bit for bit and ties in the same order, the same errors
// and the same count of skipped blocks, from the runs' blocks only. `runs`
// must have been built from this index as it is now.
SearchExpected<SearchResults> search_runs(const IndexView& index, const RowRuns& runs,
                                          std::span<const float> queries, std::uint64_t k,
                                          std::span<const std::size_t> selected);

// Fills the rotation, centroids and blocked caches so that the first search
// pays nothing; does nothing for a lazy index.
void prepare(const IndexView& index);

// Everything a group scan reads, shared read-only by the group tasks of one search.
struct ScanPlan {
  const BlockedCache* blocked = nullptr;
  std::size_t code_bytes = 0;  // B
  std::span<const QueryNeonLut> tables;  // one per query
  std::span<const float> row_scales;
  std::uint32_t n_rows = 0;
  std::size_t k = 0;                          // k_eff, at least 1
  const std::uint64_t* allow_bits = nullptr;  // null: no mask
};

// Scans the group of at most four queries that starts at query `first` over
// every block, on the calling thread, and returns each query's rows, best
// first, in query order.
std::vector<RankedRows> scan_query_group(const ScanPlan& plan, std::size_t first);

}  // namespace spindrel::search
