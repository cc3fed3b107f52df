// Turns raw vector hits into result hits carrying their document's metadata.
#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/filter/predicate.h"

namespace mirldb::engine {

// Results keep the order and scores of the incoming hits, and there may be fewer of them than
// hits.
std::vector<CoreSearchHit> VectorOnlyIndex::assemble_vector_hits(
    std::vector<VectorSearchHit> hits) const {
  std::vector<CoreSearchHit> out;
  out.reserve(hits.size());
  for (VectorSearchHit& hit : hits) {
    // A hit of a document deleted since the search is dropped.
    const auto document = documents.find(hit.document_id);
    if (document == documents.end()) continue;
    // The ids are moved out of the hit, so the document lookup has to come before this.
    out.push_back(CoreSearchHit{std::move(hit.document_id), std::move(hit.chunk_id), hit.score,
                                document->second.metadata});
  }
  return out;
}

// Applies the predicate until top_k hits have passed. With top_k 1 and results fail, pass, pass,
// the second is returned and the third is never tested. A predicate error discards the hits
// already gathered.
CoreResult<std::vector<CoreSearchHit>> VectorOnlyIndex::assemble_vector_hits_filtered(
    std::vector<VectorSearchHit> hits, const json::Value& predicate, std::uint64_t top_k) const {
  std::vector<CoreSearchHit> out;
  for (VectorSearchHit& hit : hits) {
    // Checked before the lookup, so a top_k of 0 returns nothing and tests nothing.
    if (out.size() >= top_k) break;
    const auto document = documents.find(hit.document_id);
    if (document == documents.end()) continue;
    ASSIGN_OR_RETURN(const bool passes,
                     filter::matches_metadata_filter(document->second.metadata, predicate));
    if (!passes) continue;
    out.push_back(CoreSearchHit{std::move(hit.document_id), std::move(hit.chunk_id), hit.score,
                                document->second.metadata});
  }
  return out;
}

}  // namespace mirldb::engine
