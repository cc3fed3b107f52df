/*
 * Checks how a query text becomes a plan and how a plan is then run, alone or in a batch, through
 * search functions passed in by the caller. prepare_query_text validates the text and the mode;
 * run_text_search and run_text_search_batch choose the searches by mode and, for "hybrid", fuse
 * both result lists. FakeSearches supplies those functions, answers from fixed lists and logs the
 * calls in one shared vector, so the tests can check which searches ran, in what order and with
 * what depth. Its lambdas hold a pointer to the object, which must outlive them.
 */
#include "mirldb-core/src/engine/text_query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirldb-core/src/records.h"

namespace mirldb::engine {
namespace {

TEST(EngineTextQuery, PlanKeepsTheQueryAsGiven) {
  auto plan = prepare_query_text("  Red Apples ", "vector");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->query, "  Red Apples ");
  EXPECT_EQ(plan->mode, "vector");
  // Only the tokens are lowercased and split; the query itself keeps its case and outer spaces,
  // and it is the raw query that a lexical search later receives.
  EXPECT_EQ(plan->query_tokens, (std::vector<std::string>{"red", "apples"}));
  EXPECT_TRUE(plan->requires_embedding);
  // The JSON is compared as text, so the order of the fields is part of the expectation.
  EXPECT_EQ(records::to_json(*plan),
            R"({"query":"  Red Apples ","mode":"vector","query_tokens":["red","apples"],)"
            R"("requires_embedding":true})");

  auto lexical = prepare_query_text("apple apple", "lexical");
  ASSERT_TRUE(lexical.has_value());
  EXPECT_FALSE(lexical->requires_embedding);
  // Repeated words stay repeated: tokens form a sequence, not a set.
  EXPECT_EQ(lexical->query_tokens, (std::vector<std::string>{"apple", "apple"}));
  EXPECT_TRUE(prepare_query_text("x", "hybrid")->requires_embedding);
  // A query without tokens is still a query.
  EXPECT_TRUE(prepare_query_text("?!", "lexical")->query_tokens.empty());
}

TEST(EngineTextQuery, BlankQueryIsRefusedBeforeTheMode) {
  struct Case {
    const char* query;
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"   ", "vector", "query must be a non-empty string"},
      {"", "Hybrid", "query must be a non-empty string"},
      {"\u2003\n", "lexical", "query must be a non-empty string"},
      {"hello", "Hybrid", "unsupported query mode"},
      {"hello", "Vector", "unsupported query mode"},
      {"hello", "", "unsupported query mode"},
      {"hello", "lexical ", "unsupported query mode"},
  };
  for (const Case& c : cases) {
    auto plan = prepare_query_text(c.query, c.mode);
    ASSERT_FALSE(plan.has_value()) << c.query << "/" << c.mode;
    EXPECT_EQ(plan.error(), CoreError::invalid_argument(c.message)) << c.query << "/" << c.mode;
  }
}

// Searches that answer from fixed lists and record what they were asked.
struct FakeSearches {
  // Hits are listed in rank order, best first, since fusion scores a hit by its place in the list.
  std::vector<CoreSearchHit> vector_hits;
  std::vector<CoreSearchHit> lexical_hits;
  // Totals are set apart from the hit lists, so a test can tell which side's total a result
  // reports.
  std::uint64_t vector_total = 0;
  std::uint64_t lexical_total = 0;
  // When set, the matching search fails with this error, but only after logging its call, so a
  // failed search still counts in calls.
  std::optional<CoreError> vector_error;
  std::optional<CoreError> lexical_error;
  std::vector<std::string> calls;  // "vector k" / "lexical <query> k"

  // Cuts the list to its first k hits and reports the total as given, whatever the cut. k may
  // exceed the list, and k = 0 gives no hits.
  static CoreSearchResults first(const std::vector<CoreSearchHit>& hits, std::uint64_t k,
                                 std::uint64_t total) {
    CoreSearchResults results;
    for (std::size_t i = 0; i < hits.size() && i < k; ++i) results.hits.push_back(hits[i]);
    results.total_considered = total;
    return results;
  }

  // The embedding parameter has no name because it is neither logged nor used; tests check only
  // that the search ran and how deep.
  VectorSearch vector() {
    return [this](std::span<const float>, std::uint64_t k) -> CoreResult<CoreSearchResults> {
      calls.push_back("vector " + std::to_string(k));
      if (vector_error) return base::fail(*vector_error);
      return first(vector_hits, k, vector_total);
    };
  }
  VectorBatchSearch vector_batch() {
    return [this](std::span<const std::vector<float>> rows,
                  std::uint64_t k) -> CoreResult<std::vector<CoreSearchResults>> {
      // Logged as "batch <rows> <k>", one entry for the whole batch however many rows it has.
      calls.push_back("batch " + std::to_string(rows.size()) + " " + std::to_string(k));
      if (vector_error) return base::fail(*vector_error);
      std::vector<CoreSearchResults> out;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Adds the row number to the total: with vector_total = 10, rows 0, 1 and 2 report 10, 11
        // and 12. This is how a test sees that each plan got the result of its own row.
        out.push_back(first(vector_hits, k, vector_total + i));
      }
      return out;
    };
  }
  LexicalSearch lexical() {
    return [this](std::string_view query, std::uint64_t k) -> CoreResult<CoreSearchResults> {
      // The view is copied into a string because the log is read after the search has returned.
      calls.push_back("lexical " + std::string(query) + " " + std::to_string(k));
      if (lexical_error) return base::fail(*lexical_error);
      return first(lexical_hits, k, lexical_total);
    };
  }
};

// The document id is repeated in the metadata, so a fused hit shows which list it was taken from.
// The score is the same for each hit, so only the rank can order a fused list.
CoreSearchHit hit(const std::string& chunk_id, const std::string& document_id) {
  return {document_id, chunk_id, 0.25f, {{"doc", document_id}}};
}

// The tokens and the requires_embedding flag are wrong for most uses on purpose. A vector or
// hybrid plan built here says false, yet is refused without an embedding, so the run must go by
// the mode and not by the flag.
QueryPlan plan_of(std::string query, std::string mode) {
  return QueryPlan{std::move(query), std::move(mode), {"stale"}, false};
}

TEST(EngineTextSearch, ModesRunTheirSearches) {
  const std::vector<float> embedding = {1.0f, 0.0f};
  struct Case {
    const char* mode;
    std::uint64_t top_k;
    std::vector<std::string> calls;
  };
  // Hybrid asks each side for max(50, 5 * top_k) candidates: 10 gives 50, 11 gives 55 and 20 gives
  // 100. The other modes pass top_k on unchanged. The doubled spaces in the lexical entries are
  // the query's own outer spaces next to the log's separators.
  const Case cases[] = {
      {"lexical", 3, {"lexical  Red Apples  3"}},
      {"vector", 3, {"vector 3"}},
      {"hybrid", 3, {"vector 50", "lexical  Red Apples  50"}},
      {"hybrid", 10, {"vector 50", "lexical  Red Apples  50"}},
      {"hybrid", 11, {"vector 55", "lexical  Red Apples  55"}},
      {"hybrid", 20, {"vector 100", "lexical  Red Apples  100"}},
      {"hybrid", 0, {"vector 50", "lexical  Red Apples  50"}},
  };
  for (const Case& c : cases) {
    // A fresh object per case, since calls would otherwise pile up from one case to the next.
    FakeSearches fakes;
    auto result = run_text_search(plan_of(" Red Apples ", c.mode), embedding, c.top_k,
                                  fakes.vector(), fakes.lexical());
    EXPECT_TRUE(result.has_value()) << c.mode << c.top_k;
    EXPECT_EQ(fakes.calls, c.calls) << c.mode << c.top_k;
  }
  // A lexical search ignores a missing embedding.
  FakeSearches fakes;
  EXPECT_TRUE(run_text_search(plan_of("x", "lexical"), std::nullopt, 1, fakes.vector(),
                              fakes.lexical())
                  .has_value());
}

TEST(EngineTextSearch, HybridFusesBothListsAndReportsTheVectorTotal) {
  FakeSearches fakes;
  fakes.vector_hits = {hit("x", "vec"), hit("v2", "d"), hit("v3", "d")};
  // "x" is in both lists under different documents, third here and first in the vector list, so
  // the result shows how ranks add up and which copy of the hit survives.
  fakes.lexical_hits = {hit("y", "d"), hit("l2", "d"), hit("x", "lex")};
  fakes.vector_total = 7;
  fakes.lexical_total = 99;
  const std::vector<float> embedding = {1.0f};
  auto result =
      run_text_search(plan_of("q", "hybrid"), embedding, 2, fakes.vector(), fakes.lexical());
  ASSERT_TRUE(result.has_value());
  // The vector side's 7 is reported, not the lexical 99 and not a sum.
  EXPECT_EQ(result->total_considered, 7u);
  ASSERT_EQ(result->hits.size(), 2u);
  EXPECT_EQ(result->hits[0].chunk_id, "x");
  EXPECT_EQ(result->hits[0].document_id, "vec");
  // Each list adds 1 / (60 + rank). "x" has ranks 1 and 3, so 1/61 + 1/63, about 0.0323, which
  // beats "y" with 1/61, about 0.0164. The sum is made in double and narrowed once at the end.
  EXPECT_EQ(result->hits[0].score, static_cast<float>(1.0 / 61 + 1.0 / 63));
  EXPECT_EQ(result->hits[1].chunk_id, "y");

  // With top_k 0 a hybrid run still searches 50 deep on each side, so the total survives although
  // no hit is returned.
  auto none = run_text_search(plan_of("q", "hybrid"), embedding, 0, fakes.vector(),
                              fakes.lexical());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(none->total_considered, 7u);
}

TEST(EngineTextSearch, RefusalsAndFirstFailingSearch) {
  const std::vector<float> embedding = {1.0f};
  const CoreError vector_failure = CoreError::invalid_argument("vector failed");
  const CoreError lexical_failure = CoreError::invalid_argument("lexical failed");
  struct Case {
    const char* name;
    const char* mode;
    bool with_embedding;
    bool vector_fails;
    bool lexical_fails;
    CoreError error;
    std::size_t calls;
  };
  // The last column is the number of searches that ran. A refused plan runs none; a vector failure
  // ends the run before the lexical search, even though that one would fail too; a lexical failure
  // comes after both have run.
  const Case cases[] = {
      {"bad mode", "Hybrid", true, false, false,
       CoreError::invalid_argument("unsupported query mode"), 0},
      {"vector without embedding", "vector", false, false, false,
       CoreError::invalid_argument("query embedding is required for this mode"), 0},
      {"hybrid without embedding", "hybrid", false, false, false,
       CoreError::invalid_argument("query embedding is required for this mode"), 0},
      {"vector side first", "hybrid", true, true, true, vector_failure, 1},
      {"lexical side", "hybrid", true, false, true, lexical_failure, 2},
  };
  for (const Case& c : cases) {
    FakeSearches fakes;
    if (c.vector_fails) fakes.vector_error = vector_failure;
    if (c.lexical_fails) fakes.lexical_error = lexical_failure;
    // Left unset to stand for a missing embedding, which is not the same as an empty span.
    std::optional<std::span<const float>> given;
    if (c.with_embedding) given = embedding;
    auto result =
        run_text_search(plan_of("q", c.mode), given, 5, fakes.vector(), fakes.lexical());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(fakes.calls.size(), c.calls) << c.name;
  }
}

TEST(EngineTextSearch, BatchRunsOneVectorBatchAndPerPlanLexicalSearches) {
  const std::vector<std::vector<float>> rows = {{1.0f}, {2.0f}, {3.0f}};
  FakeSearches fakes;
  fakes.vector_hits = {hit("a", "d")};
  fakes.lexical_hits = {hit("b", "d")};
  fakes.vector_total = 10;
  const std::vector<QueryPlan> hybrid = {plan_of("one", "hybrid"), plan_of("two", "hybrid"),
                                         plan_of("three", "hybrid")};
  auto results =
      run_text_search_batch(hybrid, rows, 11, fakes.vector_batch(), fakes.lexical());
  ASSERT_TRUE(results.has_value());
  // The vector side runs once for all rows and comes first; the lexical side runs once per plan,
  // in plan order. The depth rule of single searches holds here too: top_k 11 gives 55.
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"batch 3 55", "lexical one 55",
                                                   "lexical two 55", "lexical three 55"}));
  ASSERT_EQ(results->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*results)[i].total_considered, 10u + i);  // each plan's own vector total
    // "a" comes from the vector list and "b" from the lexical one, so two hits mean that both
    // sides were fused for each plan.
    EXPECT_EQ((*results)[i].hits.size(), 2u);
  }

  FakeSearches vector_fakes;
  const std::vector<QueryPlan> vector = {plan_of("one", "vector"), plan_of("two", "vector")};
  const std::vector<std::vector<float>> two_rows = {{1.0f}, {2.0f}};
  ASSERT_TRUE(run_text_search_batch(vector, two_rows, 4, vector_fakes.vector_batch(),
                                    vector_fakes.lexical())
                  .has_value());
  // No lexical entry may appear here, and the depth is top_k itself, 4.
  EXPECT_EQ(vector_fakes.calls, (std::vector<std::string>{"batch 2 4"}));

  // Lexical plans never look at the embeddings.
  FakeSearches lexical_fakes;
  const std::vector<QueryPlan> lexical = {plan_of("one", "lexical"), plan_of("two", "lexical")};
  // Passes three rows for two plans and still succeeds, so the row count is not checked when the
  // shared mode is lexical.
  ASSERT_TRUE(run_text_search_batch(lexical, rows, 4, lexical_fakes.vector_batch(),
                                    lexical_fakes.lexical())
                  .has_value());
  EXPECT_EQ(lexical_fakes.calls,
            (std::vector<std::string>{"lexical one 4", "lexical two 4"}));
}

TEST(EngineTextSearch, BatchRefusalsInCheckOrder) {
  const std::vector<std::vector<float>> two_rows = {{1.0f}, {2.0f}};
  struct Case {
    const char* name;
    std::vector<QueryPlan> plans;
    bool with_embeddings;
    const char* message;  // nullptr: success with no results
  };
  // An empty batch is accepted before anything else is looked at. After that the shared mode is
  // checked before its name, and then the embeddings: first that they are present, then that there
  // is one row per plan. The row count case has three plans for two rows.
  const Case cases[] = {
      {"empty batch", {}, false, nullptr},
      {"mixed modes", {plan_of("a", "lexical"), plan_of("b", "vector")}, true,
       "batch text query plans must share a mode"},
      {"mixed before unknown", {plan_of("a", "nope"), plan_of("b", "vector")}, true,
       "batch text query plans must share a mode"},
      {"shared unknown mode", {plan_of("a", "nope"), plan_of("b", "nope")}, false,
       "unsupported query mode"},
      {"no embeddings", {plan_of("a", "vector"), plan_of("b", "vector"), plan_of("c", "vector")},
       false, "query embeddings are required for this mode"},
      {"row count", {plan_of("a", "hybrid"), plan_of("b", "hybrid"), plan_of("c", "hybrid")},
       true, "query embeddings count does not match query plans"},
  };
  for (const Case& c : cases) {
    FakeSearches fakes;
    std::optional<std::span<const std::vector<float>>> given;
    if (c.with_embeddings) given = two_rows;
    auto results =
        run_text_search_batch(c.plans, given, 0, fakes.vector_batch(), fakes.lexical());
    // Holds for the accepted empty batch as well as for the refusals: no search may start before
    // the checks have passed.
    EXPECT_TRUE(fakes.calls.empty()) << c.name;
    if (c.message == nullptr) {
      ASSERT_TRUE(results.has_value()) << c.name;
      EXPECT_TRUE(results->empty());
      continue;
    }
    ASSERT_FALSE(results.has_value()) << c.name;
    EXPECT_EQ(results.error(), CoreError::invalid_argument(c.message)) << c.name;
  }

  // A failing BM25 search ends the batch with its error and no results.
  FakeSearches fakes;
  // The vector batch succeeds here, so the error can come only from the lexical searches that
  // follow it.
  fakes.lexical_error = CoreError::invalid_argument("lexical failed");
  auto failed = run_text_search_batch(
      std::vector<QueryPlan>{plan_of("a", "hybrid"), plan_of("b", "hybrid")}, two_rows, 1,
      fakes.vector_batch(), fakes.lexical());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "lexical failed");
}

}  // namespace
}  // namespace mirldb::engine

