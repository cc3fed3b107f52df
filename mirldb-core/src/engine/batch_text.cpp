#include "mirldb-core/src/engine/batch_text.h"
#if defined(MIRLDB_ENGINE_HANDLE_AVAILABLE) && MIRLDB_ENGINE_HANDLE_AVAILABLE

#include <utility>

#include "mirldb-core/src/engine/text_blank.h"

namespace mirldb::engine {

CoreResult<VectorBatchTarget> vector_batch_target(IndexMap& indexes, std::string_view index_id,
                                                  std::span<const std::vector<float>> queries,
                                                  std::uint64_t top_k) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  VectorOnlyIndex& index = found->second;
  if (!index.sidecars_loaded) {
    return base::fail(
        CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
  }
  for (const std::vector<float>& query : queries) {
    if (query.size() != index.vector_dim()) {
      return base::fail(CoreError::invalid_argument("query dimension does not match index"));
    }
  }
  VectorBatchTarget target;
  target.index = &index;
  if (index.chunk_documents.empty()) target.answer.emplace(queries.size());
  return target;
}

CoreResult<std::vector<CoreSearchResults>> batch_with_fallback(
    std::span<const std::vector<float>> queries,
    const std::function<CoreResult<std::vector<CoreSearchResults>>()>& native,
    const std::function<CoreResult<CoreSearchResults>(std::span<const float>)>& single) {
  auto batch = native();
  if (batch || batch.error().code != CoreErrorCode::Unsupported) return batch;
  std::vector<CoreSearchResults> results;
  results.reserve(queries.size());
  for (const std::vector<float>& query : queries) {
    ASSIGN_OR_RETURN(CoreSearchResults result, single(query));
    results.push_back(std::move(result));
  }
  return results;
}

CoreResult<std::map<std::string, std::string>> get_document_texts(
    const IndexMap& indexes, std::string_view index_id,
    std::span<const std::string> document_ids) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  const VectorOnlyIndex& index = found->second;
  std::map<std::string, std::string> texts;
  for (const std::string& document_id : document_ids) {
    if (is_blank_text(document_id)) {
      return base::fail(CoreError::invalid_argument("document_id is required"));
    }
    const auto document = index.documents.find(document_id);
    if (document == index.documents.end() || !document->second.text) continue;
    texts.insert_or_assign(document_id, *document->second.text);
  }
  return texts;
}

}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_HANDLE_AVAILABLE
