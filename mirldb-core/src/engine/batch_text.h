// Batch reads of the engine: the stored texts of several documents.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/error.h"

namespace mirldb::engine {

// Document id to stored text for the requested ids that the index holds
// with a stored text (ids are looked up exactly as given; others are
// skipped), keys ascending. Refuses an unknown index, then an id that is
// blank once trimmed.
CoreResult<std::map<std::string, std::string>> get_document_texts(
    const IndexMap& indexes, std::string_view index_id, std::span<const std::string> document_ids);

// The same over the indexes of `engine`.
CoreResult<std::map<std::string, std::string>> get_document_texts(
    const CoreEngine& engine, std::string_view index_id,
    std::span<const std::string> document_ids);

}  // namespace mirldb::engine

