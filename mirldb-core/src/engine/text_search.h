// Text searches of the engine over one index: BM25 ranking of its chunks with
// an optional metadata filter (the lexical mode and the lexical half of a
// hybrid search).
#pragma once

// Built with the engine handle: the build defines MIRLDB_ENGINE_HANDLE_AVAILABLE
// once the handle and the vector-only index are in the tree.
#if defined(MIRLDB_ENGINE_HANDLE_AVAILABLE) && MIRLDB_ENGINE_HANDLE_AVAILABLE

#include <cstdint>
#include <string_view>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// The best `top_k` chunks of index `index_id` for `query` by BM25, best
// first (ties by chunk id ascending), each hit carrying its document's id and
// metadata. `filter` (null: none) restricts the chunks to those of the
// documents it admits; `total_considered` is the number of those documents,
// or of all documents without a filter, even when nothing matches. Refuses
// `top_k` 0 before looking the index up. Fills the index's serving snapshot
// on first use, so calls on one engine must not overlap.
CoreResult<CoreSearchResults> query_lexical_text(const IndexMap& indexes,
                                                 std::string_view index_id,
                                                 std::string_view query, std::uint64_t top_k,
                                                 const json::Value* filter);

}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_HANDLE_AVAILABLE
