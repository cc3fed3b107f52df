#if defined(MIRLDB_ENGINE_HANDLE_AVAILABLE) && MIRLDB_ENGINE_HANDLE_AVAILABLE

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/batch_text.h"
#include "mirldb-core/src/engine/embedded_payload.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/engine/text_search.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

using testing::axis;
using testing::create_options;
using testing::expect_error;
using testing::expect_ok;

constexpr std::uint64_t kDim = 8;

// An in-memory engine with the index "docs" (and "other").
class TextEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    expect_ok(engine_.create_index_with_options(create_options("docs", kDim)));
    expect_ok(engine_.create_index_with_options(create_options("other", kDim)));
  }

  // Plans against the index and applies with one distinct vector per chunk
  // to embed; returns the plan.
  IngestPlan ingest(const std::vector<CoreDocument>& documents, std::uint64_t limit = 900,
                    const std::string& index = "docs") {
    IngestPlan plan = expect_ok(prepare_text_upsert(engine_, index, documents, true, true, limit));
    std::vector<std::vector<float>> embeddings;
    for (std::size_t i = 0; i < plan.chunks_to_embed.size(); ++i) {
      embeddings.push_back(axis(i, kDim, 1.0f + static_cast<float>(i)));
    }
    expect_ok(engine_.apply_text_upsert(plan, embeddings, 0.0));
    return plan;
  }

  CoreSearchResults lexical(const std::string& query, std::uint64_t top_k,
                            const char* filter = nullptr) {
    std::optional<json::Value> value;
    if (filter != nullptr) value = *json::parse(filter);
    return expect_ok(
        query_lexical_text(engine_.indexes, "docs", query, top_k, value ? &*value : nullptr));
  }

  CoreEngine engine_;
};

std::vector<std::string> chunk_ids(const CoreSearchResults& results) {
  std::vector<std::string> ids;
  for (const CoreSearchHit& hit : results.hits) ids.push_back(hit.chunk_id);
  return ids;
}

// ---- ingest planning against an index ----

TEST_F(TextEngine, ReingestingUnchangedDocumentsEmbedsNothing) {
  // Limit 6 cuts "alpha ", "bravo ", "charl ", "delta" and "omega".
  const std::vector<CoreDocument> documents = {{"a", "alpha bravo charl delta", {{"k", "1"}}},
                                               {"b", "omega", {}}};
  const IngestPlan first = ingest(documents, 6);
  EXPECT_EQ(first.chunks_to_embed.size(), 5u);

  IngestPlan again =
      expect_ok(prepare_text_upsert(engine_, "docs", documents, true, true, 6));
  EXPECT_TRUE(again.chunks_to_embed.empty());
  for (const PlanDocument& document : again.documents) {
    for (const PlanDocumentChunk& chunk : document.chunks) {
      EXPECT_FALSE(chunk.needs_embedding) << chunk.chunk_id;
    }
  }
  EXPECT_EQ(again.base_generation, engine_.indexes.at("docs").generation);
  // Applying it reuses every held vector.
  const TextApplyResult applied = expect_ok(engine_.apply_text_upsert(again, {}, 1.5));
  EXPECT_EQ(applied.embedded_chunks, 0u);
  EXPECT_EQ(applied.reused_chunks, 5u);

  // A changed chunk is the only one embedded; the payload builder cannot
  // serve such a plan, since it has nowhere to take the reused vectors from.
  const std::vector<CoreDocument> edited = {{"a", "alpha bravo charl DELTA", {}}};
  IngestPlan changed = expect_ok(prepare_text_upsert(engine_, "docs", edited, true, true, 6));
  ASSERT_EQ(changed.chunks_to_embed.size(), 1u);
  EXPECT_EQ(changed.chunks_to_embed[0].text, "DELTA");
  EXPECT_EQ(changed.documents[0].chunks.size(), 4u);
  const std::vector<std::vector<float>> one = {axis(0, kDim)};
  EXPECT_EQ(expect_error(build_embedded_documents_payload(changed, one, kDim)),
            CoreError::invalid_argument("prepared plan chunk is missing its embedding"));
}

TEST_F(TextEngine, PlanIdsCountSuccessfulPlansAcrossIndexes) {
  const std::vector<CoreDocument> one = {{"a", "text", {}}};
  EXPECT_EQ(expect_ok(prepare_text_upsert(engine_, "docs", one, false, false, 900)).plan_id, 0u);
  expect_error(prepare_text_upsert(engine_, "missing", one, false, false, 900));
  expect_error(prepare_text_upsert(engine_, "docs", one, false, false, 0));
  const IngestPlan other = expect_ok(prepare_text_upsert(engine_, "other", one, false, false, 900));
  EXPECT_EQ(other.plan_id, 1u);
  EXPECT_EQ(other.index_id, "other");
  // An empty batch is a plan too.
  const IngestPlan empty = expect_ok(prepare_text_upsert(engine_, "docs", {}, true, false, 900));
  EXPECT_EQ(empty.plan_id, 2u);
  EXPECT_TRUE(empty.documents.empty());
  EXPECT_TRUE(empty.chunks_to_embed.empty());
  EXPECT_TRUE(empty.store_text);
  EXPECT_EQ(engine_.next_plan_id, 3u);
}

TEST_F(TextEngine, PlanningRefusals) {
  const std::vector<CoreDocument> one = {{"a", "text", {}}};
  EXPECT_EQ(expect_error(prepare_text_upsert(engine_, "missing", one, true, true, 900)),
            CoreError::invalid_argument("index not found"));
  // A log record repeating a document id could not be replayed.
  const std::vector<CoreDocument> repeated = {{"a", "x", {}}, {"a", "y", {}}};
  EXPECT_EQ(expect_error(prepare_text_upsert(engine_, "docs", repeated, true, true, 900)),
            CoreError::invalid_argument(
                "prepare_text_upsert requires unique document ids within one batch"));
  const std::vector<CoreDocument> blank = {{"a", "x", {}}, {" ", "y", {}}};
  EXPECT_EQ(expect_error(prepare_text_upsert(engine_, "docs", blank, true, true, 900)),
            CoreError::invalid_argument("document_id is required"));

  engine_.indexes.at("docs").sidecars_loaded = false;
  EXPECT_EQ(expect_error(prepare_text_upsert(engine_, "docs", one, true, true, 900)),
            CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));

  engine_.persistence.emplace();
  engine_.persistence->read_only = true;
  EXPECT_EQ(expect_error(prepare_text_upsert(engine_, "docs", one, true, true, 900)),
            CoreError::invalid_argument("engine is open read-only"));
  // Replay plans on a read-only handle.
  engine_.indexes.at("docs").sidecars_loaded = true;
  engine_.replaying = true;
  EXPECT_TRUE(prepare_text_upsert(engine_, "docs", one, true, true, 900).has_value());
  EXPECT_EQ(engine_.next_plan_id, 1u);
}

// ---- lexical search ----

TEST_F(TextEngine, LexicalSearchScoresAndHits) {
  ingest({{"pie", "apple pie", {{"kind", "dessert"}}}, {"fruit", "apple", {{"kind", "raw"}}}});
  const CoreSearchResults results = lexical("Apple", 10);
  ASSERT_EQ(results.hits.size(), 2u);
  EXPECT_EQ(results.total_considered, 2u);
  EXPECT_EQ(results.hits[0].document_id, "fruit");
  EXPECT_NEAR(results.hits[0].score, 0.2111f, 1e-4f);
  EXPECT_EQ(results.hits[0].metadata, (Metadata{{"kind", "raw"}}));
  EXPECT_EQ(results.hits[1].document_id, "pie");
  EXPECT_NEAR(results.hits[1].score, 0.1604f, 1e-4f);
  EXPECT_EQ(results.hits[1].chunk_id,
            engine_.indexes.at("docs").documents.at("pie").chunks[0].chunk_id);
}

TEST_F(TextEngine, LexicalSearchReturnsEveryMatchingChunkOfADocument) {
  // Limit 10 cuts three chunks, two mentioning "kiwi".
  ingest({{"long", "kiwi melon grape fig kiwi", {{"n", "1"}}}, {"short", "lime", {}}}, 10);
  const CoreSearchResults results = lexical("kiwi", 10);
  ASSERT_EQ(results.hits.size(), 2u);
  for (const CoreSearchHit& hit : results.hits) {
    EXPECT_EQ(hit.document_id, "long");
    EXPECT_EQ(hit.metadata, (Metadata{{"n", "1"}}));
  }
  EXPECT_NE(results.hits[0].chunk_id, results.hits[1].chunk_id);
}

TEST_F(TextEngine, LexicalSearchFilterAndTotals) {
  ingest({{"a", "red apple", {{"color", "red"}}},
          {"b", "green apple", {{"color", "green"}}},
          {"c", "red cherry", {{"color", "red"}}}});
  struct Case {
    const char* name;
    const char* query;
    const char* filter;
    std::vector<std::string> documents;
    std::uint64_t total_considered;
  };
  const Case cases[] = {
      {"no filter", "apple", nullptr, {"a", "b"}, 3},
      {"filtered", "apple", R"({"color":"red"})", {"a"}, 2},
      {"punctuation only", "?!", nullptr, {}, 3},
      {"punctuation filtered", "...", R"({"color":"green"})", {}, 1},
      {"unknown word", "banana", nullptr, {}, 3},
      {"filter matches none", "apple", R"({"color":"blue"})", {}, 0},
      {"id filter", "red", R"({"document_ids":["c","zz"]})", {"c"}, 1},
  };
  for (const Case& c : cases) {
    const CoreSearchResults results = lexical(c.query, 5, c.filter);
    std::vector<std::string> documents;
    for (const CoreSearchHit& hit : results.hits) documents.push_back(hit.document_id);
    EXPECT_EQ(documents, c.documents) << c.name;
    EXPECT_EQ(results.total_considered, c.total_considered) << c.name;
  }
}

TEST_F(TextEngine, LexicalSearchRefusals) {
  const json::Value bad_filter = *json::parse(R"({"color":{"$near":1}})");
  EXPECT_EQ(expect_error(query_lexical_text(engine_.indexes, "missing", "x", 0, nullptr)),
            CoreError::invalid_argument("top_k must be positive"));
  EXPECT_EQ(expect_error(query_lexical_text(engine_.indexes, "missing", "x", 1, nullptr)),
            CoreError::invalid_argument("index not found"));
  EXPECT_FALSE(query_lexical_text(engine_.indexes, "docs", "x", 1, &bad_filter).has_value());
  // An empty index answers with nothing.
  EXPECT_TRUE(expect_ok(query_lexical_text(engine_.indexes, "docs", "x", 1, nullptr)).hits.empty());
}

TEST_F(TextEngine, LexicalSearchSeesEveryWrite) {
  ingest({{"a", "apple pie", {}}, {"b", "apple", {}}});
  const float before = lexical("apple", 5).hits[0].score;
  ingest({{"c", "pear", {}}});
  const CoreSearchResults after = lexical("apple", 5);
  EXPECT_GT(after.hits[0].score, before);  // a rarer term scores higher
  const std::string ids[] = {"c"};
  expect_ok(engine_.delete_documents("docs", ids));
  EXPECT_EQ(lexical("apple", 5).hits[0].score, before);
  ingest({{"a", "plum", {}}});  // replaces a's chunks
  EXPECT_EQ(chunk_ids(lexical("apple", 5)).size(), 1u);
  EXPECT_EQ(lexical("plum", 5).hits.at(0).document_id, "a");
}

// ---- vector batches ----

TEST_F(TextEngine, VectorBatchChecksInOrder) {
  const std::vector<std::vector<float>> good = {axis(0, kDim), axis(1, kDim)};
  const std::vector<std::vector<float>> second_short = {axis(0, kDim), {1.0f, 2.0f}};
  IndexMap& indexes = engine_.indexes;
  EXPECT_EQ(expect_error(vector_batch_target(indexes, "missing", good, 0)),
            CoreError::invalid_argument("top_k must be positive"));
  EXPECT_EQ(expect_error(vector_batch_target(indexes, "missing", good, 1)),
            CoreError::invalid_argument("index not found"));
  EXPECT_EQ(expect_error(vector_batch_target(indexes, "docs", second_short, 1)),
            CoreError::invalid_argument("query dimension does not match index"));
  indexes.at("docs").sidecars_loaded = false;
  EXPECT_EQ(expect_error(vector_batch_target(indexes, "docs", second_short, 1)),
            CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
  indexes.at("docs").sidecars_loaded = true;

  // No chunk rows: answered at once, one empty result per query.
  const std::vector<std::vector<float>> three = {axis(0, kDim), axis(1, kDim), axis(2, kDim)};
  VectorBatchTarget empty = expect_ok(vector_batch_target(indexes, "docs", three, 5));
  ASSERT_TRUE(empty.answer.has_value());
  EXPECT_EQ(*empty.answer, std::vector<CoreSearchResults>(3));
  EXPECT_EQ(expect_ok(vector_batch_target(indexes, "docs", {}, 5)).answer,
            std::vector<CoreSearchResults>{});

  ingest({{"a", "text", {}}});
  VectorBatchTarget held = expect_ok(vector_batch_target(indexes, "docs", three, 5));
  EXPECT_FALSE(held.answer.has_value());
  EXPECT_EQ(held.index, &indexes.at("docs"));
}

TEST(EngineTextBatchFallback, UnsupportedNativeBatchFallsBackToSingleQueries) {
  const std::vector<std::vector<float>> queries = {{1.0f}, {2.0f}, {3.0f}};
  const CoreError unsupported = CoreError::unsupported("not resident");
  std::vector<float> asked;
  const auto single = [&](std::span<const float> query) -> CoreResult<CoreSearchResults> {
    asked.push_back(query[0]);
    if (query[0] == 2.0f) return base::fail(CoreError::invalid_argument("second failed"));
    return CoreSearchResults{{}, static_cast<std::uint64_t>(query[0])};
  };
  const auto single_ok = [&](std::span<const float> query) -> CoreResult<CoreSearchResults> {
    asked.push_back(query[0]);
    return CoreSearchResults{{}, static_cast<std::uint64_t>(query[0])};
  };

  // The native answer wins when there is one.
  const auto three_results = []() -> CoreResult<std::vector<CoreSearchResults>> {
    return std::vector<CoreSearchResults>(3);
  };
  auto native = batch_with_fallback(queries, three_results, single);
  ASSERT_TRUE(native.has_value());
  EXPECT_TRUE(asked.empty());

  // Unsupported: every query alone, in order.
  auto fallback = batch_with_fallback(
      queries,
      [&]() -> CoreResult<std::vector<CoreSearchResults>> { return base::fail(unsupported); },
      single_ok);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(asked, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  ASSERT_EQ(fallback->size(), 3u);
  EXPECT_EQ((*fallback)[2].total_considered, 3u);

  // The second of three fails: only its error comes back.
  asked.clear();
  auto failed = batch_with_fallback(
      queries,
      [&]() -> CoreResult<std::vector<CoreSearchResults>> { return base::fail(unsupported); },
      single);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError::invalid_argument("second failed"));
  EXPECT_EQ(asked, (std::vector<float>{1.0f, 2.0f}));

  // Any other native error is final.
  asked.clear();
  auto other = batch_with_fallback(
      queries,
      [&]() -> CoreResult<std::vector<CoreSearchResults>> {
        return base::fail(CoreError::invalid_argument("bad filter"));
      },
      single_ok);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), CoreError::invalid_argument("bad filter"));
  EXPECT_TRUE(asked.empty());
}

// ---- document texts ----

TEST_F(TextEngine, DocumentTextsOfHeldDocuments) {
  ingest({{"a", "text a", {}}, {"b", "text b", {}}});
  const std::vector<CoreDocument> unstored = {{"c", "text c", {}}};
  IngestPlan plan = expect_ok(prepare_text_upsert(engine_, "docs", unstored, false, true, 900));
  const std::vector<std::vector<float>> embeddings = {axis(3, kDim)};
  expect_ok(engine_.apply_text_upsert(plan, embeddings, 0.0));

  const std::vector<std::string> ids = {"b", "a", "b", "c", "d"};
  const auto texts = expect_ok(get_document_texts(engine_.indexes, "docs", ids));
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"a", "text a"}, {"b", "text b"}}));

  const std::vector<std::string> leading = {" a"};
  EXPECT_TRUE(expect_ok(get_document_texts(engine_.indexes, "docs", leading)).empty());
  const std::vector<std::string> blank = {"a", "  "};
  EXPECT_EQ(expect_error(get_document_texts(engine_.indexes, "docs", blank)),
            CoreError::invalid_argument("document_id is required"));
  EXPECT_EQ(expect_error(get_document_texts(engine_.indexes, "missing", {})),
            CoreError::invalid_argument("index not found"));
}

}  // namespace
}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_HANDLE_AVAILABLE
