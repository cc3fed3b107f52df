// Text searches of the engine over one index: BM25 ranking of its chunks with
// an optional metadata filter (the lexical mode and the lexical half of a
// hybrid search), and the text searches of query plans in the three modes,
// one plan or a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/plan.h"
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
// The same over the indexes of `engine`.
CoreResult<CoreSearchResults> query_lexical_text(const CoreEngine& engine,
                                                 std::string_view index_id,
                                                 std::string_view query, std::uint64_t top_k,
                                                 const json::Value* filter);

// The search of `plan` on index `index_id`: its `query` by BM25 ("lexical"),
// `embedding` by the vector query ("vector"), or both with
// max(5 x top_k, 50) candidates fused by reciprocal rank ("hybrid", whose
// total_considered is the vector side's). The plan's tokens and
// requires_embedding are not read. Refusals as in run_text_search, then
// those of the searches.
CoreResult<CoreSearchResults> search_embedded_text(CoreEngine& engine, std::string_view index_id,
                                                   const QueryPlan& plan,
                                                   std::optional<std::span<const float>> embedding,
                                                   std::uint64_t top_k,
                                                   const json::Value* filter);

// The searches of plans sharing one mode, as run_text_search_batch runs
// them, with one vector batch query for the vector side.
CoreResult<std::vector<CoreSearchResults>> search_embedded_text_batch(
    CoreEngine& engine, std::string_view index_id, std::span<const QueryPlan> plans,
    std::optional<std::span<const std::vector<float>>> embeddings, std::uint64_t top_k,
    const json::Value* filter);

}  // namespace mirldb::engine

