/*
 * Prepares a text query and runs it in one of three modes through search callbacks that the caller
 * supplies. Preparation checks the query and the mode and records whether an embedding is needed.
 * Running dispatches on the plan's mode string, insists on an embedding where the mode needs one
 * and, for a hybrid search, fuses the ranked hits of both sides. The mode is checked again at that
 * point, so a plan that was filled in by hand with an unknown mode is refused as well.
 */
#include "mirldb-core/src/engine/text_query.h"

#include <string>
#include <utility>

#include "mirldb-core/src/engine/hybrid.h"
#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-core/src/lexical/tokenize.h"

namespace mirldb::engine {

CoreResult<QueryPlan> prepare_query_text(std::string_view query, std::string_view mode) {
  if (is_blank_text(query)) {
    return base::fail(CoreError::invalid_argument("query must be a non-empty string"));
  }
  if (mode != kLexicalMode && mode != kVectorMode && mode != kHybridMode) {
    return base::fail(CoreError::invalid_argument("unsupported query mode"));
  }
  QueryPlan plan;
  plan.query = std::string(query);
  plan.mode = std::string(mode);
  plan.query_tokens = lexical::tokenize(query);
  plan.requires_embedding = mode != kLexicalMode;
  return plan;
}

namespace {

CoreError invalid(const char* message) { return CoreError::invalid_argument(message); }

bool known_mode(std::string_view mode) {
  return mode == kLexicalMode || mode == kVectorMode || mode == kHybridMode;
}

}  // namespace

CoreResult<CoreSearchResults> run_text_search(const QueryPlan& plan,
                                              std::optional<std::span<const float>> embedding,
                                              std::uint64_t top_k, const VectorSearch& vector,
                                              const LexicalSearch& lexical) {
  // Lexical plans leave before the embedding is looked at, so one that is passed along is ignored.
  if (plan.mode == kLexicalMode) return lexical(plan.query, top_k);
  if (!known_mode(plan.mode)) return base::fail(invalid("unsupported query mode"));
  if (!embedding) {
    return base::fail(invalid("query embedding is required for this mode"));
  }
  if (plan.mode == kVectorMode) return vector(*embedding, top_k);

  // A top_k of 3 gives max(15, 50) = 50 candidates, and 20 gives 100. The longer lists let a chunk
  // that one side ranks below top_k still rise through its rank on the other side.
  const std::uint64_t candidates = hybrid_candidate_count(top_k);
  // The vector side runs first, so its error is the one reported when both sides would fail.
  ASSIGN_OR_RETURN(CoreSearchResults vector_results, vector(*embedding, candidates));
  ASSIGN_OR_RETURN(CoreSearchResults lexical_results, lexical(plan.query, candidates));
  CoreSearchResults fused;
  fused.total_considered = vector_results.total_considered;
  fused.hits =
      fuse_hybrid_hits(std::move(vector_results.hits), std::move(lexical_results), top_k);
  return fused;
}

CoreResult<std::vector<CoreSearchResults>> run_text_search_batch(
    std::span<const QueryPlan> plans,
    std::optional<std::span<const std::vector<float>>> embeddings,
    std::uint64_t top_k, const VectorBatchSearch& vector_batch, const LexicalSearch& lexical) {
  std::vector<CoreSearchResults> results;
  // This return must precede the next line, since front() on an empty span is undefined.
  if (plans.empty()) return results;
  const std::string& mode = plans.front().mode;
  // Once all plans are known to share the first one's mode, a single known_mode check covers the
  // batch. A mixed batch gets the "share a mode" error even if one of its modes is unknown.
  for (const QueryPlan& plan : plans) {
    if (plan.mode != mode) return base::fail(invalid("batch text query plans must share a mode"));
  }
  if (!known_mode(mode)) return base::fail(invalid("unsupported query mode"));

  results.reserve(plans.size());
  if (mode == kLexicalMode) {
    for (const QueryPlan& plan : plans) {
      ASSIGN_OR_RETURN(CoreSearchResults result, lexical(plan.query, top_k));
      results.push_back(std::move(result));
    }
    return results;
  }

  if (!embeddings) {
    return base::fail(invalid("query embeddings are required for this mode"));
  }
  // Rows and plans are paired by position, so a differing count would leave a plan without its
  // embedding or a row without a plan.
  if (embeddings->size() != plans.size()) {
    return base::fail(invalid("query embeddings count does not match query plans"));
  }
  if (mode == kVectorMode) return vector_batch(*embeddings, top_k);

  const std::uint64_t candidates = hybrid_candidate_count(top_k);
  ASSIGN_OR_RETURN(std::vector<CoreSearchResults> vector_results,
                   vector_batch(*embeddings, candidates));
  // The loop below reads vector_results[i] for each plan, so a shorter answer would be read past
  // its end.
  if (vector_results.size() != plans.size()) {
    return base::fail(CoreError::internal("vector batch returned the wrong number of results"));
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    ASSIGN_OR_RETURN(CoreSearchResults lexical_results, lexical(plans[i].query, candidates));
    // The element is added after the plan's lexical search has succeeded; a failure returns the
    // error and drops the results fused so far.
    CoreSearchResults& fused = results.emplace_back();
    fused.total_considered = vector_results[i].total_considered;
    fused.hits = fuse_hybrid_hits(std::move(vector_results[i].hits),
                                  std::move(lexical_results), top_k);
  }
  return results;
}

}  // namespace mirldb::engine

