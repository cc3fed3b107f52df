/*
 * Collects stored texts by looking up the index once and then each requested id in its document
 * map; the engine overload only forwards its index map to the other.
 */
#include "mirldb-core/src/engine/batch_text.h"

#include "mirldb-core/src/engine/text_blank.h"

namespace mirldb::engine {

CoreResult<std::map<std::string, std::string>> get_document_texts(
    const IndexMap& indexes, std::string_view index_id,
    std::span<const std::string> document_ids) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  const VectorOnlyIndex& index = found->second;
  std::map<std::string, std::string> texts;
  for (const std::string& document_id : document_ids) {
    if (is_blank_text(document_id)) {
      // One blank id fails the whole call, and texts already gathered are dropped.
      return base::fail(CoreError::invalid_argument("document_id is required"));
    }
    const auto document = index.documents.find(document_id);
    // An unknown id and a document without text look the same to the caller: no entry.
    if (document == index.documents.end() || !document->second.text) continue;
    // A repeated id rewrites its own entry, so the map holds it once.
    texts.insert_or_assign(document_id, *document->second.text);
  }
  return texts;
}

CoreResult<std::map<std::string, std::string>> get_document_texts(
    const CoreEngine& engine, std::string_view index_id,
    std::span<const std::string> document_ids) {
  return get_document_texts(engine.indexes, index_id, document_ids);
}

}  // namespace mirldb::engine

