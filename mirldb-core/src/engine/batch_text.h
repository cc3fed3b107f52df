// Batch reads of the engine: several vector queries against one index with
// one top_k and one filter, and the stored texts of several documents.
#pragma once

// Built with the engine handle: the build defines MIRLDB_ENGINE_HANDLE_AVAILABLE
// once the handle and the vector-only index are in the tree.
#if defined(MIRLDB_ENGINE_HANDLE_AVAILABLE) && MIRLDB_ENGINE_HANDLE_AVAILABLE

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/error.h"

namespace mirldb::engine {

// What the checks of a vector batch leave to search.
struct VectorBatchTarget {
  VectorOnlyIndex* index = nullptr;
  // Set when the batch is answered without searching: one empty result per
  // query for an index without chunk rows.
  std::optional<std::vector<CoreSearchResults>> answer;
};

// The checks of a vector batch, in order: top_k 0 (before the index is
// looked up), unknown index, sidecars not loaded, then the first query whose
// length is not the index dimension. An index without chunk rows is
// answered here, whatever the filter.
CoreResult<VectorBatchTarget> vector_batch_target(IndexMap& indexes, std::string_view index_id,
                                                  std::span<const std::vector<float>> queries,
                                                  std::uint64_t top_k);

// The batch through `native`, or, when that answers Unsupported (the index
// cannot serve batches through its native quantized index), one query at a
// time through `single`, in order; the first failure ends the batch and
// drops what was gathered. Other errors of `native` are returned unchanged.
CoreResult<std::vector<CoreSearchResults>> batch_with_fallback(
    std::span<const std::vector<float>> queries,
    const std::function<CoreResult<std::vector<CoreSearchResults>>()>& native,
    const std::function<CoreResult<CoreSearchResults>(std::span<const float>)>& single);

// Document id to stored text for the requested ids that the index holds
// with a stored text (ids are looked up exactly as given; others are
// skipped), keys ascending. Refuses an unknown index, then an id that is
// blank once trimmed.
CoreResult<std::map<std::string, std::string>> get_document_texts(
    const IndexMap& indexes, std::string_view index_id, std::span<const std::string> document_ids);

}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_HANDLE_AVAILABLE
