#include "mirldb-core/src/engine/text_search.h"
#if defined(MIRLDB_ENGINE_HANDLE_AVAILABLE) && MIRLDB_ENGINE_HANDLE_AVAILABLE

#include <algorithm>
#include <vector>

#include "mirldb-core/src/engine/lexical_search.h"

namespace mirldb::engine {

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
    for (const std::string& document_id : passing) {
      const auto document = index.documents.find(document_id);
      if (document == index.documents.end()) continue;
      for (const ChunkRecord& chunk : document->second.chunks) {
        if (const auto slot = bm25.slot_of(chunk.chunk_id)) allowed.push_back(*slot);
      }
    }
    std::sort(allowed.begin(), allowed.end());
  } else {
    results.total_considered = index.documents.size();
  }

  const std::vector<RankedUnit> ranked =
      rank_query(bm25, query, top_k, filter != nullptr ? &allowed : nullptr);
  results.hits.reserve(ranked.size());
  for (const RankedUnit& unit : ranked) {
    const auto owner = index.document_for_chunk(unit.unit_id);
    if (!owner) continue;
    results.hits.push_back(CoreSearchHit{std::string(owner->first), std::string(unit.unit_id),
                                         static_cast<float>(unit.score),
                                         owner->second->metadata});
  }
  return results;
}

}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_HANDLE_AVAILABLE
