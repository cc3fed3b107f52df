// The native index adapter: joins the engine's string chunk ids to the
// quantized index's 64-bit row ids. Every chunk is keyed by its stable id
// (stable_ids.h); the adapter names each row by its chunk id and document id
// (row_names.h), in step with the rows, runs top-k searches with chunk or
// stable-id allowlists, names the hits, exports encoded rows for deltas and
// rebuilds chunk vectors from their quantized rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/vector/gpu.h"
#include "mirldb-core/src/vector/row_names.h"
#include "spindrel/src/id_map.h"
#include "spindrel/src/search.h"

namespace mirldb::vector {

// The unit in which chunk vectors are handed to the native index.
struct CoreVectorChunk {
  std::string chunk_id;
  std::string document_id;
  std::vector<float> vector;
};

// One raw hit; `score` is the quantized estimate until rescoring replaces it.
struct VectorSearchHit {
  std::string chunk_id;
  std::string document_id;
  std::uint64_t stable_id = 0;
  float score = 0.0f;

  friend bool operator==(const VectorSearchHit&, const VectorSearchHit&) = default;
};

// nq x k scores and stable ids, query-major, each query's k entries in rank
// order. k is the same for every query; 0 means no hits.
struct FlatScan {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
  std::size_t k = 0;
};

// Packed codes (bit_width * dim / 8 bytes per row, concatenated) and one
// scalar per row.
struct EncodedRows {
  std::vector<std::uint8_t> codes;
  std::vector<float> scales;
};

// What an upsert of rows did to the quantized index.
struct RowUpsert {
  std::size_t overwritten = 0;
  std::size_t appended = 0;
  // The stable ids of the upserted chunks, in list order.
  std::vector<std::uint64_t> ids;
};

// Rows of the native index as allow bits: bit s % 64 of word s / 64 is slot
// s, and `count` bits are set. Valid until the rows change.
struct RowBits {
  std::vector<std::uint64_t> words;
  std::size_t count = 0;
};

// An operating-system I/O error as an Internal error with its display text.
CoreError core_error(const std::error_code& error);

// Thread-safety: one thread uses an index at a time (the engine's rule).
// Searches take the adapter by const reference and may write only the device
// cell; the mutating members are for the write upkeep.
class SpindrelNativeIndex {
 public:
  // A new index over the chunks (every vector `dim` long), keyed by the
  // stable ids of their chunk ids in chunk order.
  static CoreResult<SpindrelNativeIndex> build(std::span<const CoreVectorChunk> chunks,
                                               std::uint64_t dim, std::uint64_t bit_width);

  // Wraps a stored index: names[i] names the row of stable_ids[i]. Surplus
  // entries of the longer list and ids the index does not hold are ignored;
  // of a repeated id the later names win, and of a repeated chunk id the
  // later row is the one it looks up. The caller checks that the index holds
  // exactly these ids.
  static SpindrelNativeIndex from_id_parts(spindrel::id_map::IdMapIndex index,
                                           std::span<const ChunkName> names,
                                           std::span<const std::uint64_t> stable_ids,
                                           std::uint64_t dim, std::uint64_t bit_width);

  // Wraps a stored index whose rows `row_names` names.
  // REQUIRES: row_names.size() == index.n_vectors().
  static SpindrelNativeIndex from_row_names(spindrel::id_map::IdMapIndex index, RowNames row_names,
                                            std::uint64_t dim, std::uint64_t bit_width);

  SpindrelNativeIndex(SpindrelNativeIndex&&) noexcept = default;
  SpindrelNativeIndex& operator=(SpindrelNativeIndex&&) noexcept = default;

  // The top_k rows nearest `query`, best first. A non-empty allowlist of
  // chunk ids restricts the search to the rows of those chunks; one naming
  // no known chunk gives no hits. An empty allowlist means no restriction.
  CoreResult<std::vector<VectorSearchHit>> search(std::span<const float> query, std::uint64_t top_k,
                                                  std::span<const std::string> allowlist) const;

  // As `search`, restricted to the given stable ids (those the index does
  // not hold are ignored); always on the CPU.
  CoreResult<std::vector<VectorSearchHit>> search_with_stable_allowlist(
      std::span<const float> query, std::uint64_t top_k,
      std::span<const std::uint64_t> allowlist) const;

  // The rows of the listed documents as allow bits over the current slots;
  // documents without rows add none.
  RowBits rows_of_documents(const std::set<std::string, std::less<>>& document_ids) const;
  // Calls visit(slot) for the current slot of each of the document's rows, in
  // no particular order.
  template <typename Visit>
  void for_each_document_slot(std::string_view document_id, Visit&& visit) const {
    row_names_.for_each_slot_of_document(document_id, visit);
  }

  // As `search` restricted to the rows of `rows` (from `rows_of_documents` on
  // this index as it is now): no hits when it allows none.
  CoreResult<std::vector<VectorSearchHit>> search_rows(std::span<const float> query,
                                                       std::uint64_t top_k,
                                                       const RowBits& rows) const;

  // As `search_batch` and `scan_batch_flat` with the rows of `rows` (from
  // `rows_of_documents` on this index as it is now) as the restriction.
  CoreResult<std::vector<std::vector<VectorSearchHit>>> search_batch_rows(
      std::span<const std::vector<float>> queries, std::uint64_t top_k,
      const RowBits& rows) const;
  CoreResult<FlatScan> scan_batch_rows(std::span<const float> queries, std::size_t nq,
                                       std::uint64_t top_k, const RowBits& rows) const;

  // Runs of rows for `search_runs`: run r holds the rows of the ids of
  // id_runs[r] that the index holds, in order. Valid until the rows change.
  spindrel::search::RowRuns build_runs(std::span<const std::vector<std::uint64_t>> id_runs) const;

  // As `search_with_stable_allowlist` over the ids of the selected runs of
  // `runs` (built by `build_runs` from this index as it is now): the same
  // hits, from the selected runs' rows only.
  CoreResult<std::vector<VectorSearchHit>> search_runs(std::span<const float> query,
                                                       std::uint64_t top_k,
                                                       const spindrel::search::RowRuns& runs,
                                                       std::span<const std::size_t> selected) const;

  // One hit list per query; the queries are scanned in one call.
  CoreResult<std::vector<std::vector<VectorSearchHit>>> search_batch(
      std::span<const std::vector<float>> queries, std::uint64_t top_k,
      std::span<const std::string> allowlist) const;

  // The scan behind `search_batch` over nq x dim values (the caller checks
  // the length). top_k 0 gives k 0.
  CoreResult<FlatScan> scan_batch_flat(std::span<const float> queries, std::size_t nq,
                                       std::uint64_t top_k,
                                       std::span<const std::string> allowlist) const;

  // Names the rows of flat result buffers: nq lists of k hits.
  CoreResult<std::vector<std::vector<VectorSearchHit>>> assemble_rows(
      std::span<const float> scores, std::span<const std::uint64_t> ids, std::size_t nq,
      std::size_t k) const;

  // The stable ids of the known chunk ids, first occurrence only, in order.
  std::vector<std::uint64_t> stable_ids_for_chunks(std::span<const std::string> chunk_ids) const;

  // The encoded rows of `ids` in order; an id not held is an Internal error.
  CoreResult<EncodedRows> export_encoded(std::span<const std::uint64_t> ids) const;

  // The unrotated vectors of the rows of `ids` (every one held), concatenated
  // in order, rebuilt from their quantized rows.
  CoreResult<std::vector<float>> reconstruct_rows(std::span<const std::uint64_t> ids) const;

  // The unrotated vectors of the distinct known chunks, in first-request
  // order, rebuilt from their quantized rows.
  CoreResult<std::vector<std::pair<std::string, std::vector<float>>>> reconstruct_chunks(
      std::span<const std::string> chunk_ids) const;

  // Scores and stable ids of the device scan, or nothing (no device, a
  // device failure, or a failed build). Builds the device copy on first use.
  std::optional<GpuScanHits> gpu_search(std::span<const float> queries, std::size_t nq,
                                        std::size_t k) const;

  // Write upkeep. Upserts the chunks' rows (each chunk id at most once, every
  // vector `dim` long) under their stable ids, overwriting held ids in place,
  // and updates the maps and the device copy. Nothing changes on failure.
  // A chunk already held keeps its id; a new chunk whose id is held by
  // another chunk (a digest-prefix collision across calls) takes the next
  // free id instead, so no upsert ever replaces another chunk's row.
  CoreResult<RowUpsert> upsert_rows(std::span<const CoreVectorChunk> chunks);
  // Computes the process-wide rotation and codebook that rows of this shape
  // are encoded with, if no index has yet. The rotation is a write's one
  // large allocation (dim * dim floats): made before a write changes
  // anything, it can fail (std::bad_alloc) while failing loses nothing.
  void prepare_encoding() const;
  // Removes the rows of the known chunk ids and drops the device copy;
  // returns the removed stable ids in order.
  std::vector<std::uint64_t> remove_rows(std::span<const std::string> chunk_ids);

  // Puts the rows in the order of `posted` (slot k takes the row of
  // posted[k]), renames the slots and raises the rows stamp, then drops the
  // device copy; when `posted` already is the slot order only the device
  // copy goes. Fails, changing nothing, unless `posted` names every held id
  // exactly once.
  CoreResult<void> reorder_rows(std::span<const std::uint64_t> posted);

  // Changes whenever the rows or their slots change; distinct across indexes.
  std::uint64_t rows_stamp() const { return rows_stamp_; }
  const spindrel::id_map::IdMapIndex& index() const { return index_; }
  std::size_t row_count() const { return index_.n_vectors(); }
  std::uint64_t native_dim() const { return native_dim_; }
  std::uint64_t bit_width() const { return bit_width_; }
  // The names of the row of a stable id; nothing when no named row has it.
  // Views valid until the rows change.
  std::optional<std::string_view> chunk_id_of(std::uint64_t stable_id) const;
  std::optional<std::string_view> document_id_of(std::uint64_t stable_id) const;
  // The stable id of a chunk's row; nothing for a chunk no row has.
  std::optional<std::uint64_t> stable_id_of(std::string_view chunk_id) const;
  // Rows that have names.
  std::size_t named_row_count() const { return row_names_.named_count(); }
  // Copies of the names as maps, for tests and diagnostics: each builds a
  // tree of every named row.
  std::map<std::uint64_t, std::string> chunk_ids_by_stable() const;
  std::map<std::uint64_t, std::string> document_ids_by_stable() const;
  std::map<std::string, std::uint64_t, std::less<>> stable_ids_by_chunk() const;
  const GpuState& gpu() const { return gpu_; }
  // For the device layer and tests: the cell is exclusive to the one thread
  // that uses the index.
  GpuState& gpu_mut() const { return gpu_; }

 private:
  SpindrelNativeIndex(spindrel::id_map::IdMapIndex index, std::uint64_t dim,
                      std::uint64_t bit_width)
      : index_(std::move(index)), native_dim_(dim), bit_width_(bit_width) {}

  // The index library's search over nq queries with k per query, restricted
  // to `allowed` when given (non-empty, every id held).
  CoreResult<FlatScan> library_search(std::span<const float> queries, std::size_t k,
                                      std::optional<std::span<const std::uint64_t>> allowed) const;
  // A batch search: the queries checked and laid end to end, scanned by
  // `scan` (which takes them flat) and the hits named.
  template <typename Scan>
  CoreResult<std::vector<std::vector<VectorSearchHit>>> search_batch_with(
      std::span<const std::vector<float>> queries, std::uint64_t top_k, Scan scan) const;
  // Device scan when the conditions allow it, else the library's.
  CoreResult<std::vector<VectorSearchHit>> search_one(std::span<const float> query, std::size_t k,
                                                      std::span<const std::uint64_t> allowed,
                                                      bool try_device) const;

  // The k best of each of nq queries, through `scan` (first query, query
  // count, rows to fetch per query -> FlatScan of those queries). The index
  // ranks equal scores by row slot, which the order of writes, a commit's
  // reordering and a reopen change: a run of equal scores that the k-th
  // place cuts is fetched whole (that query searching again alone, with
  // twice the rows, until it is), ordered by document id, chunk id and
  // stable id, and cut there, so that the same rows make the list in the
  // same order whatever the slots.
  template <typename Scan>
  CoreResult<FlatScan> settled_scan(std::size_t nq, std::size_t k, Scan scan) const;
  // The first k of each query of `found` (query-major, found.k each, in rank
  // order), each run of equal scores ordered as `settled_scan` says.
  FlatScan settle(const FlatScan& found, std::size_t nq, std::size_t k) const;
  // The ids `upsert_rows` gives `chunks`, in order.
  std::vector<std::uint64_t> ids_for_upsert(std::span<const CoreVectorChunk> chunks) const;

  // Every change of a slot's names goes through these three, in step with
  // the quantized index's appends, overwrites and swap-removes.
  // REQUIRES: the slot is unnamed (name_slot), the slot `to` is (move_slot).
  void name_slot(std::size_t slot, std::string_view chunk_id, std::string_view document_id);
  void unname_slot(std::size_t slot);
  void move_slot(std::size_t from, std::size_t to);

  spindrel::id_map::IdMapIndex index_;
  // The names of each slot's row, in the quantized index's slot order: a
  // search names its hits and a filter reaches the scan through slots.
  RowNames row_names_;
  std::uint64_t native_dim_;
  std::uint64_t bit_width_;
  std::uint64_t rows_stamp_ = 0;
  mutable GpuState gpu_;
};

}  // namespace mirldb::vector
