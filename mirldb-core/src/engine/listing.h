// The document resource: the small JSON object by which listings and single
// reads show one document, keys in ascending order:
//   {"chunk_count", "content_hash", "document_id", "metadata"}
// It carries no text, tokens, chunk ids or vectors.
#pragma once

#include <string_view>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::engine {

json::Value document_resource_payload(std::string_view document_id, const DocumentRecord& record);

}  // namespace mirldb::engine
