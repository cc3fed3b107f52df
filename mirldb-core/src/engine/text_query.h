// Text searches in two calls around the caller's embedding model. The query
// plan tells the caller whether to embed the query (modes "vector" and
// "hybrid") or not ("lexical"); the search then runs the plan's mode:
// BM25, the vector search, or both with max(5 x top_k, 50) candidates each,
// fused by reciprocal rank.
//
// The searches themselves are the engine's; here they are passed in, so
// that the dispatch and fusion do not depend on how the engine runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

inline constexpr std::string_view kLexicalMode = "lexical";
inline constexpr std::string_view kVectorMode = "vector";
inline constexpr std::string_view kHybridMode = "hybrid";

// Refuses a query that is blank once trimmed, then a mode other than the
// three (exact, case-sensitive). The plan keeps the query untrimmed, with
// its tokens in order, repeats kept. Reads no engine state.
CoreResult<QueryPlan> prepare_query_text(std::string_view query, std::string_view mode);

// One index's searches for k results: BM25 over a query text, the vector
// search over an embedding, and the vector search over a batch of
// embeddings (one result per embedding, in order).
using LexicalSearch =
    std::function<CoreResult<CoreSearchResults>(std::string_view query, std::uint64_t k)>;
using VectorSearch =
    std::function<CoreResult<CoreSearchResults>(std::span<const float> embedding, std::uint64_t k)>;
using VectorBatchSearch = std::function<CoreResult<std::vector<CoreSearchResults>>(
    std::span<const std::vector<float>> embeddings, std::uint64_t k)>;

// Runs `plan` by its mode (only `mode` and `query` are read). "vector" and
// "hybrid" need `embedding`. A hybrid search reports the vector
// search's total_considered; its top_k may be 0 (no hits), while the other
// modes leave that check to the searches. The first failing search decides
// the error.
CoreResult<CoreSearchResults> run_text_search(const QueryPlan& plan,
                                              std::optional<std::span<const float>> embedding,
                                              std::uint64_t top_k, const VectorSearch& vector,
                                              const LexicalSearch& lexical);

// Runs plans that share one mode, one result per plan in plan order: lexical
// plans one by one, vector plans as one vector batch, hybrid plans as one
// widened vector batch and then, plan by plan, a widened BM25 search fused
// with the plan's vector results. `embeddings`, when given, holds one row
// per plan for "vector" and "hybrid" and is not looked at for "lexical". An
// empty batch succeeds without running anything.
CoreResult<std::vector<CoreSearchResults>> run_text_search_batch(
    std::span<const QueryPlan> plans,
    std::optional<std::span<const std::vector<float>>> embeddings,
    std::uint64_t top_k, const VectorBatchSearch& vector_batch, const LexicalSearch& lexical);

}  // namespace mirldb::engine

