// Everything an open engine holds for one index: its options, documents with
// chunks and chunk vectors, the lookup structures that queries and filters
// read, the quantized index keyed by stable chunk ids, the full-precision
// rows written since the last flush, the generation counters and the record
// of what changed since the last commit.
//
// Invariants between writes:
//   1. all_document_ids is exactly the key set of documents.
//   2. chunk_documents maps every chunk id of every document to it, and
//      holds nothing else.
//   3. field_indexes lists every document under each (field, value) of its
//      metadata and under nothing else.
//   4. A present native_index holds one row per chunk, keyed by stable id.
//   5. Every key of pending_rows is the stable id of a live chunk.
//   6. changed_documents and deleted_documents are disjoint; a deleted id
//      names no existing document.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/heap_optional.h"
#include "base/src/string_hash_map.h"
#include "mirldb-core/src/engine/filter_plan.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/row_postings.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/plan/plan.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/lexical/bm25.h"
#include "mirldb-core/src/storage/multivec_store.h"
#include "mirldb-core/src/types.h"
#include "mirldb-core/src/vector/spindrel.h"

namespace mirldb::storage {
namespace spvf_store {
// The opened full-precision vector store of one epoch (spvf_reader.h),
// opened by the engine's first rescoring query.
class SpvfReader;
}  // namespace spvf_store
// ANN postings read from a committed generation and not yet adopted.
struct LoadedAnn;
}  // namespace mirldb::storage

namespace mirldb::vector {
// Coarse ANN clusters, built on the first ANN query.
class ClusterIndex;
}  // namespace mirldb::vector

namespace mirldb::engine {

// The index's rows regrouped by ANN cluster (ann_clusters.h).
struct ClusterRuns;
// Rows admitted by recently used filters (vector_query.cpp).
struct FilterRowCache;

// The plan of the last filter listed, by its compact text, while the index
// is as it was when planned and the listing may have a next page: paging
// through a filtered listing plans the filter once, not once a page (a plan
// may hold sets the size of the index).
struct ListingPlanCache {
  std::uint64_t generation = 0;
  std::uint64_t filter_stamp = 0;
  std::string key;
  FilterPlan plan;
};

// Why an index loaded lazily by a read-only handle cannot build its native index.
inline constexpr const char* kVectorsNotResident =
    "full-precision vectors are not resident on this read-only handle; the operation needs a "
    "writable (or eagerly loaded) open";

using vector::CoreVectorChunk;
using vector::SpindrelNativeIndex;
using vector::VectorSearchHit;

struct ChunkRecord {
  std::string chunk_id;
  // The full-precision vector (vector_dim values) until the chunk's row is
  // committed; then empty, as after a reopen: the native index holds the row
  // (and empty while the vectors are not resident).
  // VectorOnlyIndex::chunk_vectors gives either.
  std::vector<float> embedding;

  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

struct DocumentRecord {
  // 64 lowercase hex digits: SHA-256 of the content as the storing write defines it.
  std::string content_hash;
  filter::Metadata metadata;
  std::optional<std::string> text;
  // One token list per lexical unit; empty when not lexically indexed.
  std::vector<std::vector<std::string>> chunk_tokens;
  std::vector<ChunkRecord> chunks;  // in chunk order
  // On the heap: few documents carry one.
  base::HeapOptional<MultiVecRecord> multivec;

  friend bool operator==(const DocumentRecord&, const DocumentRecord&) = default;
};

// SHA-256 hex of the components as little-endian single-precision bytes.
std::string vector_content_hash(std::span<const float> vector);
// The record an "upsert_vectors" document becomes.
DocumentRecord vector_document_record(const VectorDocumentChange& change);
// Equal content hash, metadata, stored text, token lists and patch: an
// upsert of the one over the other changes nothing.
bool same_document_content(const DocumentRecord& a, const DocumentRecord& b);
// Replaces the BM25 group of document `id` by its lexical units as a reopen
// rebuilds them: one per chunk, named by the chunk id, with the token list
// at its position (an empty list past the lists); none without token lists.
// Searches find a unit by its chunk.
void index_lexical_units(lexical::Bm25Index& bm25, const std::string& id,
                         const DocumentRecord& record);

// The text flags of the engine a mutation is applied for: text is stored /
// indexed (always for an in-memory engine).
struct TextFlags {
  bool store = true;
  bool index = true;
};

// What applying one mutation did.
struct ApplyOutcome {
  CoreMutationResult mutation;
  std::uint64_t embedded_chunks = 0;  // chunks that took an added embedding
  std::uint64_t reused_chunks = 0;    // chunks that kept a held vector
};

// Thread-safety: one thread uses an index at a time. The lazily filled slots
// (native_index, spvf_reader, cluster_index) are filled from read paths
// through a const reference; a view into a slot must be released before the
// index is written.
struct VectorOnlyIndex {
  // A new, empty index with the given options (checked by the engine).
  explicit VectorOnlyIndex(CoreIndexCreateOptions create_options);

  VectorOnlyIndex(VectorOnlyIndex&&) noexcept = default;
  VectorOnlyIndex& operator=(VectorOnlyIndex&&) noexcept = default;

  // ---- identity and creation options, never changed ----
  CoreIndexCreateOptions options;
  const std::string& index_id() const { return options.index_id; }
  const std::string& index_key() const { return options.index_key; }
  std::uint64_t vector_dim() const { return options.vector_dim; }
  std::uint64_t bit_width() const { return options.bit_width; }
  const std::optional<CoreAnnOptions>& ann() const { return options.ann; }
  const std::optional<CoreRescoreOptions>& rescore() const { return options.rescore; }

  // ---- session overrides, never persisted ----
  std::optional<std::uint64_t> session_nprobe;
  std::optional<float> session_oversample;

  // ---- documents and their lookup structures ----
  std::map<std::string, DocumentRecord, std::less<>> documents;
  filter::IdSet all_document_ids;
  // Hash tables of arrays, not nodes: a reopen builds them in a few passes.
  // An insert or erase moves their entries (string_hash_map.h).
  base::StringHashMap<std::string, std::string> chunk_documents;
  // The records of `documents` by id, for query paths that look up many
  // documents; keys view the keys of `documents`. Kept with chunk_documents.
  base::StringHashMap<std::string_view, const DocumentRecord*> document_lookup;
  filter::FieldIndexes field_indexes;
  lexical::Bm25Index bm25{1.2, 0.75};
  std::uint64_t delete_count = 0;
  std::uint64_t deleted_chunk_count = 0;

  // Raised by every change of the documents' lookup structures; with the
  // generation and the native index's rows stamp it tells whether rows
  // remembered for a filter still hold.
  std::uint64_t filter_stamp = 0;
  // Rows admitted by recently used filters (vector_query.cpp).
  mutable std::shared_ptr<FilterRowCache> filter_row_cache;
  // Row slots by metadata value for the fields that filters asked about;
  // the write upkeep keeps them in step (row_postings.h).
  mutable std::unique_ptr<RowPostings> row_postings;
  mutable std::unique_ptr<ListingPlanCache> listing_plan_cache;

  // ---- generation counters ----
  std::uint64_t generation = 0;
  std::uint64_t applied_lsn = 0;
  std::uint64_t committed_lsn = 0;
  std::uint64_t base_epoch = 0;
  std::uint64_t base_calibration_fingerprint = 0;
  // The commit manifest this handle last loaded or wrote: the digest of its
  // body, and its ctime then. A delta keeps the files it pins only while
  // that manifest is the live one (persist.cpp).
  struct CommitSeen {
    std::string body_sha256;
    struct timespec ctime {};
  };
  std::optional<CommitSeen> commit_seen;

  // ---- vector state ----
  mutable std::optional<SpindrelNativeIndex> native_index;
  // Rows in the rescore dtype, waiting for the next full-precision flush.
  std::map<std::uint64_t, std::vector<std::uint8_t>> pending_rows;
  std::optional<json::Value> spvf_manifest;
  // Empty until the full-precision store is opened; rescoring then reads
  // pending rows only.
  mutable std::shared_ptr<const storage::spvf_store::SpvfReader> spvf_reader;
  mutable std::shared_ptr<const vector::ClusterIndex> cluster_index;
  // Derived from cluster_index and the native index; checked against both on use.
  mutable std::shared_ptr<const ClusterRuns> cluster_runs;
  // Taken out by the first ensure_cluster_index (ann_adopt.h).
  mutable std::shared_ptr<const storage::LoadedAnn> loaded_ann;
  std::optional<std::vector<float>> persisted_rotation;

  // ---- change record since the last commit ----
  filter::IdSet changed_documents;
  filter::IdSet deleted_documents;
  filter::IdSet lexical_removals;
  filter::IdSet text_removals;
  filter::IdSet multivec_removals;
  std::set<std::uint64_t> removed_stable_ids;
  std::set<std::uint64_t> new_stable_ids;
  // Chunk ids that left a document, each with the first document it left.
  std::map<std::string, std::string, std::less<>> released_chunks;
  // A chunk id has gone to another document than the one it left. A delta
  // journal replays its documents in id order, each dropping the chunk ids
  // it held at the base: a later holder sorting first would lose the chunk.
  bool chunk_moved = false;
  // The base's snapshot lists another number of chunks than its documents
  // hold (written by another tool): a delta's replay would count its chunks
  // from that list and refuse the store, so the next commit is a base.
  bool base_chunks_disagree = false;

  // ---- flags ----
  bool sidecars_loaded = true;
  bool vectors_resident = true;
  bool native_changed = false;
  bool force_base = false;
  bool spvf_dropped = false;
  bool rescore_disabled = false;
  // An apply threw part-way (memory ran out): documents, field, text and
  // native indexes may disagree, so the index takes no more writes and is
  // never committed.
  bool left_partway = false;

  // ---- read accessors ----

  // The native index, built from the chunk vectors on first use. Fails when
  // the slot is empty and the vectors are not resident, or with the build's
  // error; the slot then stays empty.
  CoreResult<const SpindrelNativeIndex*> spindrel_index() const;

  // The document holding a chunk, or nothing.
  std::optional<std::pair<std::string_view, const DocumentRecord*>> document_for_chunk(
      std::string_view chunk_id) const;

  // The record of a document, or null.
  const DocumentRecord* find_document(std::string_view document_id) const;

  // Chunk ids of the listed documents: documents ascending, chunks in order;
  // ids that are not documents contribute nothing.
  std::vector<std::string> chunk_ids_for_documents(const filter::IdSet& document_ids) const;

  // Every chunk of every document, documents ascending and chunks in order.
  std::vector<CoreVectorChunk> vector_chunks() const;

  // (chunk id, embedding) of every chunk, in the order of vector_chunks.
  std::vector<std::pair<std::string, std::vector<float>>> persistable_chunks() const;

  // The vectors of chunks: each held embedding, else the row the native
  // index holds for it, decoded back into the vectors' space. Fails when a
  // chunk has neither.
  CoreResult<std::vector<std::vector<float>>> chunk_vectors(
      std::span<const ChunkRecord* const> chunks) const;

  // Empties the embeddings of the documents' chunks when the native index
  // holds their rows; called once the rows are committed.
  void release_chunk_vectors(const filter::IdSet& document_ids);

  std::uint64_t chunk_count_for_documents(const filter::IdSet& document_ids) const;

  // ---- writes ----
  // Every write, live or replayed, changes the index through these two: a
  // check that may fail and changes nothing (but may fill the native index
  // slot), then an apply that cannot fail.

  // Checks what applying `mutation` needs: vector lengths and values, the
  // rescore dtype, the documents and chunks it refers to (a chunk belongs to
  // one document), and a native index to upsert into (built now when missing).
  CoreResult<void> prepare(const Mutation& mutation) const;
  // Why `mutation` cannot name its chunks as it does (prepare refuses it),
  // or null: a chunk id held by another document, or one chunk id listed
  // twice.
  const char* chunk_clash(const Mutation& mutation) const;
  // Applies `mutation` (`mutation.h`) as it stands, keeping every invariant
  // above, and raises the generation by one when anything changed. The
  // writing handle's text switches shaped its text and tokens already.
  // REQUIRES: prepare(mutation) succeeded and the index did not change since.
  ApplyOutcome apply(const Mutation& mutation);

  // Forgets the change record (changed and deleted documents, released
  // chunks, new and removed stable ids, the sidecar removals, the
  // native-index change flag) once it is committed, or at once on an engine
  // without a store, which never commits it.
  // REQUIRES: everything it recorded is durable in the store, or there is none.
  void mark_committed();

  // ---- write upkeep ----
  // A write updates `documents`, then calls remove_document_indexes for each
  // replaced or deleted record and add_document_indexes for each stored one;
  // after all documents sync_vector_index_remove (chunks that no longer
  // exist), sync_vector_index_upsert (chunks with new vectors; `documents`
  // must already hold them) and finalize_filter_fields(touched).

  void add_document_indexes(const std::string& document_id, const filter::Metadata& metadata,
                            std::span<const ChunkRecord> chunks, std::set<std::string>& touched);
  void remove_document_indexes(const std::string& document_id, const filter::Metadata& metadata,
                               std::span<const ChunkRecord> chunks, std::set<std::string>& touched);
  // Notes in released_chunks that `chunk_id` left `document_id`. Only an
  // index with a committed base can take a delta: one without (in memory,
  // or before its first commit) keeps no such note.
  void note_released_chunk(const std::string& chunk_id, const std::string& document_id);
  // Builds the native index on first need, upserts the chunks' rows, keeps
  // their full-precision rows pending (with rescore options) and records new
  // stable ids. The chunk records' embeddings are then released: the native
  // index holds their rows. Each chunk id at most once in the list.
  CoreResult<void> sync_vector_index_upsert(std::span<const CoreVectorChunk> chunks);
  // Removes the rows of the chunk ids and records tombstones for rows the
  // last commit may hold. Nothing happens before the native index exists.
  void sync_vector_index_remove(std::span<const std::string> chunk_ids);
  // The row postings when every change so far kept them in step, else null
  // (stale ones are dropped, for the next query to build again).
  RowPostings* postings_in_step();

  // ---- filter planning ----
  CoreResult<FilterPlan> plan_filter(const json::Value* filter) const;
  CoreResult<QueryFilterPlan> query_filter_plan(const json::Value* filter) const;
  CoreResult<QueryDocumentPlan> query_document_plan(const json::Value* filter) const;
  // The rows a one-field equality or membership filter admits, read from the
  // row postings, when planning would admit exactly that non-empty list of
  // documents; nothing for any other filter (plan it the ordinary way).
  std::optional<AdmittedRows> posting_rows(const json::Value* filter) const;
  CoreResult<filter::IdSet> resolve_filter(const json::Value* filter) const;
  CoreResult<filter::IdSet> filter_candidate_ids(filter::IdSet candidates,
                                                 const json::Value& predicate) const;
  CoreResult<filter::IdSet> materialize_anchor_denylist(const filter::IdSet& anchor,
                                                        const filter::IdSet& denylist,
                                                        const json::Value& predicate) const;
  CoreResult<FilterPlan> complete_metadata_filter_plan(json::Value predicate,
                                                       filter::plan::MetadataFilterPlan plan) const;
  CoreResult<filter_plan::DocumentIds> intersect_id_candidates(filter::IdSet restriction,
                                                               FilterPlan plan) const;
  CoreResult<std::vector<VectorSearchHit>> passing_prefix_pool(std::vector<VectorSearchHit> hits,
                                                               const json::Value& predicate,
                                                               std::size_t pool) const;
  // Drops every touched field that no document holds any more.
  void finalize_filter_fields(const std::set<std::string>& touched);

  // ---- hit assembly ----
  std::vector<CoreSearchHit> assemble_vector_hits(std::vector<VectorSearchHit> hits) const;
  CoreResult<std::vector<CoreSearchHit>> assemble_vector_hits_filtered(
      std::vector<VectorSearchHit> hits, const json::Value& predicate, std::uint64_t top_k) const;
};

// Fails for an index that an apply left part-way (`left_partway`).
CoreResult<void> check_not_left_partway(const VectorOnlyIndex& index);

}  // namespace mirldb::engine
