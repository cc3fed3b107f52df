/*
 * Runs text searches over one index: chunks are ranked by BM25, optionally limited to the
 * documents that a metadata filter admits. A filtered search resolves the filter to document ids,
 * turns these into a sorted list of BM25 slots and hands that list to the ranker, whose chunks are
 * then mapped back to their documents. The searches of query plans do no ranking or fusion here:
 * they bind engine, index and filter into a vector and a lexical callback and leave the choice of
 * mode to the dispatcher. Both callbacks carry the same filter, so the two halves of a hybrid
 * search cover the same documents.
 */
#include "mirldb-core/src/engine/text_search.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/src/pool.h"
#include "mirldb-core/src/engine/batch_query.h"
#include "mirldb-core/src/engine/lexical_search.h"
#include "mirldb-core/src/engine/text_query.h"
#include "mirldb-core/src/engine/vector_query.h"

namespace mirldb::engine {
namespace {

// The BM25 slots of the chunks of the passing documents, ascending. Each
// lookup is a cache miss into the document map and the unit map, so large
// sets are looked up on the worker pool: first each document's record, then
// each chunk's slot into its place of one flat list.
std::vector<lexical::Slot> allowed_slots(const VectorOnlyIndex& index,
                                         const filter::IdSet& passing) {
  constexpr std::size_t kGrain = 512;
  // Marks a place whose chunk has no BM25 slot; such places are removed before the sort.
  constexpr lexical::Slot kNoSlot = std::numeric_limits<lexical::Slot>::max();
  // Gives the ids of the set positions 0 to n-1, which the index ranges of the pool need. The
  // pointers refer into `passing`, so no id is copied.
  const std::vector<const std::string*> ids = [&] {
    std::vector<const std::string*> out;
    out.reserve(passing.size());
    for (const std::string& id : passing) out.push_back(&id);
    return out;
  }();

  std::vector<const DocumentRecord*> records(ids.size(), nullptr);
  // Each worker writes only the records of its own range and merely reads the map, so no lock is
  // needed. An id without a document keeps its null record and later counts as zero chunks.
  base::pool::parallel_for(ids.size(), kGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto document = index.documents.find(*ids[i]);
      if (document != index.documents.end()) records[i] = &document->second;
    }
  });
  // Running totals of the chunk counts: documents with 2, 0 and 3 chunks give 0, 2, 2, 5. Document
  // i owns the places from offsets[i] up to, but not including, offsets[i + 1], so the workers
  // below write to separate parts of `slots`. The extra first entry keeps back() valid, with value
  // 0, for an empty set.
  std::vector<std::size_t> offsets(ids.size() + 1, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    offsets[i + 1] = offsets[i] + (records[i] != nullptr ? records[i]->chunks.size() : 0);
  }

  std::vector<lexical::Slot> slots(offsets.back(), kNoSlot);
  base::pool::parallel_for(ids.size(), kGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (records[i] == nullptr) continue;
      std::size_t at = offsets[i];
      for (const ChunkRecord& chunk : records[i]->chunks) {
        if (const auto slot = index.bm25.slot_of(chunk.chunk_id)) slots[at] = *slot;
        // The place advances for a chunk without a slot too, in step with the counts behind
        // `offsets`; its entry stays kNoSlot.
        ++at;
      }
    }
  });
  // The list so far follows the order of the documents, with gaps, so it is compacted and then
  // sorted to give ascending slots.
  slots.erase(std::remove(slots.begin(), slots.end(), kNoSlot), slots.end());
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace

CoreResult<CoreSearchResults> query_lexical_text(const IndexMap& indexes,
                                                 std::string_view index_id,
                                                 std::string_view query, std::uint64_t top_k,
                                                 const json::Value* filter) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  const VectorOnlyIndex& index = found->second;
  const lexical::Bm25Index& bm25 = index.bm25;

  CoreSearchResults results;
  std::vector<lexical::Slot> allowed;
  if (filter != nullptr) {
    ASSIGN_OR_RETURN(const filter::IdSet passing, index.resolve_filter(filter));
    results.total_considered = passing.size();
    allowed = allowed_slots(index, passing);
  } else {
    results.total_considered = index.documents.size();
  }

  // The choice depends on `filter`, not on whether `allowed` is empty. A filter that admits no
  // document must pass an empty list, because a null pointer stands for a search without
  // restriction.
  const std::vector<RankedUnit> ranked =
      rank_query(bm25, query, top_k, filter != nullptr ? &allowed : nullptr);
  results.hits.reserve(ranked.size());
  for (const RankedUnit& unit : ranked) {
    const auto owner = index.document_for_chunk(unit.unit_id);
    // A ranked unit that no document owns is dropped, so there can be fewer hits than ranked
    // units. The others keep the ranker's order.
    if (!owner) continue;
    // Ids are copied into the hit, so they do not depend on the index's storage. The score is
    // narrowed to float after ranking, which cannot change the order.
    results.hits.push_back(CoreSearchHit{std::string(owner->first), std::string(unit.unit_id),
                                         static_cast<float>(unit.score),
                                         owner->second->metadata});
  }
  return results;
}

CoreResult<CoreSearchResults> query_lexical_text(const CoreEngine& engine,
                                                 std::string_view index_id,
                                                 std::string_view query, std::uint64_t top_k,
                                                 const json::Value* filter) {
  return query_lexical_text(engine.indexes, index_id, query, top_k, filter);
}

namespace {

LexicalSearch lexical_search_of(const CoreEngine& engine, std::string_view index_id,
                                const json::Value* filter) {
  // The callback keeps a reference to the engine, a view of the index id and the filter pointer,
  // so it must not outlive any of them. Both callers below use it within a single call.
  return [&engine, index_id, filter](std::string_view query, std::uint64_t k) {
    return query_lexical_text(engine.indexes, index_id, query, k, filter);
  };
}

}  // namespace

CoreResult<CoreSearchResults> search_embedded_text(CoreEngine& engine, std::string_view index_id,
                                                   const QueryPlan& plan,
                                                   std::optional<std::span<const float>> embedding,
                                                   std::uint64_t top_k,
                                                   const json::Value* filter) {
  // `k` comes from the dispatcher and need not equal top_k: a hybrid search asks for its wider
  // candidate count. Capturing by reference is enough because the callback is finished with when
  // this function returns.
  const VectorSearch vector = [&](std::span<const float> query, std::uint64_t k) {
    return query_vector(engine, index_id, query, k, filter);
  };
  return run_text_search(plan, embedding, top_k, vector,
                         lexical_search_of(engine, index_id, filter));
}

CoreResult<std::vector<CoreSearchResults>> search_embedded_text_batch(
    CoreEngine& engine, std::string_view index_id, std::span<const QueryPlan> plans,
    std::optional<std::span<const std::vector<float>>> embeddings, std::uint64_t top_k,
    const json::Value* filter) {
  // One call covers the embeddings of the whole batch under one filter. The lexical side has no
  // batch form, so the same callback as for a single plan is run once per plan.
  const VectorBatchSearch vector_batch = [&](std::span<const std::vector<float>> queries,
                                             std::uint64_t k) {
    return query_vectors_batch(engine, index_id, queries, k, filter);
  };
  return run_text_search_batch(plans, embeddings, top_k, vector_batch,
                               lexical_search_of(engine, index_id, filter));
}

}  // namespace mirldb::engine

