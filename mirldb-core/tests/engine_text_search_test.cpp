
/*
 * Runs the text path on a real in-memory engine: planning an upsert against an index, applying it
 * with vectors, then searching it in lexical, vector and hybrid mode and reading stored texts
 * back. The TextEngine fixture gives each test a new engine with two empty indexes, and its ingest
 * helper does planning and applying in one step. Searches are checked against known scores,
 * against filtered copies of wider results, or against the simpler searches they are built from.
 * Some tests set engine fields directly to reach states such as read-only or replaying.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/batch_text.h"
#include "mirldb-core/src/engine/embedded_payload.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/hybrid.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/engine/text_query.h"
#include "mirldb-core/src/engine/text_search.h"
#include "mirldb-core/src/engine/vector_query.h"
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
  // Runs before each test on a newly built engine, so plan ids start at 0 and no test sees the
  // documents of another.
  void SetUp() override {
    expect_ok(engine_.create_index_with_options(create_options("docs", kDim)));
    expect_ok(engine_.create_index_with_options(create_options("other", kDim)));
  }

  // Plans against the index and applies with one distinct vector per chunk
  // to embed; returns the plan.
  IngestPlan ingest(const std::vector<CoreDocument>& documents, std::uint64_t limit = 900,
                    const std::string& index = "docs") {
    // A plan lists only the chunks whose vectors the index lacks, so the loop below sizes its
    // vectors from chunks_to_embed and not from all the chunks. Planning and applying follow each
    // other directly, with no write in between.
    IngestPlan plan = expect_ok(prepare_text_upsert(engine_, index, documents, true, true, limit));
    std::vector<std::vector<float>> embeddings;
    for (std::size_t i = 0; i < plan.chunks_to_embed.size(); ++i) {
      // The length grows with the position, so vectors on the same axis would still differ.
      embeddings.push_back(axis(i, kDim, 1.0f + static_cast<float>(i)));
    }
    expect_ok(engine_.apply_text_upsert(plan, embeddings, 0.0));
    return plan;
  }

  CoreSearchResults lexical(const std::string& query, std::uint64_t top_k,
                            const char* filter = nullptr) {
    // Owns the parsed filter for the length of the search, which gets only a pointer to it. The
    // parse result is dereferenced unchecked, so a test must pass valid JSON; a null filter means
    // no filter at all.
    std::optional<json::Value> value;
    if (filter != nullptr) value = *json::parse(filter);
    return expect_ok(
        query_lexical_text(engine_, "docs", query, top_k, value ? &*value : nullptr));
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
  // Five chunks: four from "a" and one from "b". The trailing space counts towards the limit, so
  // "alpha " fills all six places.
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
  // The plan records the generation of the index it was made against.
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
  // One vector is the right count for this plan, so the refusal is about the three reused chunks
  // and not about the number of vectors.
  const std::vector<std::vector<float>> one = {axis(0, kDim)};
  EXPECT_EQ(expect_error(build_embedded_documents_payload(changed, one, kDim)),
            CoreError::invalid_argument("prepared plan chunk is missing its embedding"));
}

TEST_F(TextEngine, StoreFreePlansNameNoIndex) {
  const std::vector<CoreDocument> one = {{"a", "text", {}}};
  const IngestPlan plan = expect_ok(plan_documents(one, true, true, 900));
  const std::vector<std::vector<float>> embeddings = {axis(0, kDim)};
  // plan_documents works without an engine and so has no index to record. Applying its plan
  // therefore fails on the index lookup, although the vector count and length fit.
  EXPECT_EQ(expect_error(engine_.apply_text_upsert(plan, embeddings, 0.0)),
            CoreError::invalid_argument("index not found"));
}

TEST_F(TextEngine, PlanIdsCountSuccessfulPlansAcrossIndexes) {
  const std::vector<CoreDocument> one = {{"a", "text", {}}};
  // The ids come from one counter on the engine, not one per index. The two failing calls below,
  // an unknown index and a limit of 0, use up no id, so the sequence runs 0, 1, 2 and the counter
  // ends at 3.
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

  // Planning compares with the vectors the index holds, and refuses while they are marked as not
  // loaded.
  engine_.indexes.at("docs").sidecars_loaded = false;
  EXPECT_EQ(expect_error(prepare_text_upsert(engine_, "docs", one, true, true, 900)),
            CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));

  // sidecars_loaded is still false at this point, so the read-only message also shows that this
  // check comes before the one for the sidecars.
  engine_.persistence.emplace();
  engine_.persistence->read_only = true;
  EXPECT_EQ(expect_error(prepare_text_upsert(engine_, "docs", one, true, true, 900)),
            CoreError::invalid_argument("engine is open read-only"));
  // Replay plans on a read-only handle.
  engine_.indexes.at("docs").sidecars_loaded = true;
  engine_.replaying = true;
  EXPECT_TRUE(prepare_text_upsert(engine_, "docs", one, true, true, 900).has_value());
  // Just the last call succeeded, so the refusals above left the counter alone.
  EXPECT_EQ(engine_.next_plan_id, 1u);
}

// ---- lexical search ----

TEST_F(TextEngine, LexicalSearchScoresAndHits) {
  ingest({{"pie", "apple pie", {{"kind", "dessert"}}}, {"fruit", "apple", {{"kind", "raw"}}}});
  // The capital in "Apple" checks that the query is lowercased like the indexed text.
  const CoreSearchResults results = lexical("Apple", 10);
  ASSERT_EQ(results.hits.size(), 2u);
  EXPECT_EQ(results.total_considered, 2u);
  EXPECT_EQ(results.hits[0].document_id, "fruit");
  // The value agrees with BM25 at k1 = 1.2 and b = 0.75. Both documents hold the term, so its
  // weight is ln(1 + 0.5 / 2.5) = 0.1823. The average length is 1.5 tokens, so the one-token text
  // gets the factor 2.2 / 1.9 = 1.158, giving 0.2111. The two-token text gets 2.2 / 2.5 = 0.88,
  // giving 0.1604.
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
  // Hits are chunks, not documents: the same document appears twice, with its metadata on both
  // hits and a different chunk id on each.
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
  // A document with a vector but no text. It can never match a word, yet it still counts in the
  // totals below.
  const CoreVectorDocument untexted = testing::vector_doc("v", axis(5, kDim), {{"color", "blue"}});
  expect_ok(engine_.upsert_vectors("docs", std::span(&untexted, 1)));
  struct Case {
    const char* name;
    const char* query;
    const char* filter;
    std::vector<std::string> documents;
    std::uint64_t total_considered;
  };
  // total_considered counts the documents that pass the filter, whether or not they match the
  // query: 4 without a filter, "v" included, 2 for red and 0 for purple. A query without any token
  // still reports it. In the id filter the unknown "zz" is ignored. "a" and "b" tie on "apple",
  // with equal length and one mention each, and "a" is expected first.
  const Case cases[] = {
      {"no filter", "apple", nullptr, {"a", "b"}, 4},
      {"filtered", "apple", R"({"color":"red"})", {"a"}, 2},
      {"punctuation only", "?!", nullptr, {}, 4},
      {"punctuation filtered", "...", R"({"color":"green"})", {}, 1},
      {"unknown word", "banana", nullptr, {}, 4},
      {"filter matches none", "apple", R"({"color":"purple"})", {}, 0},
      {"id filter", "red", R"({"document_ids":["c","zz"]})", {"c"}, 1},
      // "v" has no text, so no chunk of it is known to BM25.
      {"documents without units", "red", R"({"color":"blue"})", {}, 1},
  };
  for (const Case& c : cases) {
    const CoreSearchResults results = lexical(c.query, 5, c.filter);
    std::vector<std::string> documents;
    for (const CoreSearchHit& hit : results.hits) documents.push_back(hit.document_id);
    EXPECT_EQ(documents, c.documents) << c.name;
    EXPECT_EQ(results.total_considered, c.total_considered) << c.name;
  }
}

// Large passing sets are gathered on the worker pool; the ranking must be
// the unfiltered ranking restricted to the passing documents.
TEST_F(TextEngine, FilteredSearchIsTheUnfilteredRankingRestricted) {
  const std::vector<std::string> words = {"amber", "birch", "cedar", "delta", "ember", "fjord"};
  std::vector<CoreDocument> documents;
  for (int d = 0; d < 1500; ++d) {
    std::string text;
    for (int w = 0; w < 6; ++w) {
      // Picks words by arithmetic, so the texts are the same on each run. For d = 5 the indexes
      // are 0, 1, 4, 3, 4, 1: amber birch ember delta ember birch. Six words and few patterns make
      // many equal scores, so the order among ties is tested too.
      text += words[(d * 7 + w * w + d / 3) % words.size()];
      text += ' ';
    }
    documents.push_back({"d" + std::to_string(d), text, {{"half", d % 2 ? "odd" : "even"}}});
  }
  ingest(documents, 12);  // a few chunks per document

  // A top_k of 1048576 is far above the number of chunks, so no hit is cut and the two rankings
  // can be compared in full.
  const CoreSearchResults all = lexical("birch ember", 1u << 20);
  const CoreSearchResults odd = lexical("birch ember", 1u << 20, R"({"half":"odd"})");
  // Half of the 1500 documents. Each has several chunks, so the total counts documents and not
  // chunks.
  EXPECT_EQ(odd.total_considered, 750u);
  std::vector<CoreSearchHit> expected;
  for (const CoreSearchHit& hit : all.hits) {
    if (hit.metadata.at("half") == "odd") expected.push_back(hit);
  }
  // Keeps the comparison from passing on a nearly empty list, and makes the slice of 25 below
  // valid.
  ASSERT_GT(expected.size(), 600u);
  EXPECT_EQ(odd.hits, expected);
  // A small top_k must return the head of the full filtered ranking, so cutting early may not
  // change the order.
  const CoreSearchResults odd_top = lexical("birch ember", 25, R"({"half":"odd"})");
  EXPECT_EQ(odd_top.hits, std::vector<CoreSearchHit>(expected.begin(), expected.begin() + 25));
}

TEST_F(TextEngine, LexicalSearchRefusals) {
  const json::Value bad_filter = *json::parse(R"({"color":{"$near":1}})");
  // Both the top_k and the index are wrong here; top_k is reported, so it is checked before the
  // index is looked up.
  EXPECT_EQ(expect_error(query_lexical_text(engine_.indexes, "missing", "x", 0, nullptr)),
            CoreError::invalid_argument("top_k must be positive"));
  EXPECT_EQ(expect_error(query_lexical_text(engine_.indexes, "missing", "x", 1, nullptr)),
            CoreError::invalid_argument("index not found"));
  // The index holds no documents, yet the unknown operator is refused, so the filter is checked
  // even when there is nothing to filter.
  EXPECT_FALSE(query_lexical_text(engine_.indexes, "docs", "x", 1, &bad_filter).has_value());
  // An empty index answers with nothing.
  EXPECT_TRUE(expect_ok(query_lexical_text(engine_.indexes, "docs", "x", 1, nullptr)).hits.empty());
}

TEST_F(TextEngine, LexicalSearchSeesEveryWrite) {
  ingest({{"a", "apple pie", {}}, {"b", "apple", {}}});
  const float before = lexical("apple", 5).hits[0].score;
  ingest({{"c", "pear", {}}});
  const CoreSearchResults after = lexical("apple", 5);
  // "apple" is in 2 of 2 texts before and 2 of 3 after, so its weight rises from ln(1.2) = 0.182
  // to ln(1.6) = 0.470. That outweighs the small drop from the shorter average length.
  EXPECT_GT(after.hits[0].score, before);  // a rarer term scores higher
  const std::string ids[] = {"c"};
  expect_ok(engine_.delete_documents("docs", ids));
  // Exact equality of floats: once "c" is deleted, the document count and average length must be
  // back at their old values, with nothing left behind.
  EXPECT_EQ(lexical("apple", 5).hits[0].score, before);
  ingest({{"a", "plum", {}}});  // replaces a's chunks
  // Only "b" still mentions "apple"; a hit for the old chunk of "a" would mean that replacing a
  // document left its earlier text searchable.
  EXPECT_EQ(chunk_ids(lexical("apple", 5)).size(), 1u);
  EXPECT_EQ(lexical("plum", 5).hits.at(0).document_id, "a");
}

// ---- text searches of query plans ----

TEST_F(TextEngine, HybridSearchFusesTheTwoSearchesOfTheEngine) {
  ingest({{"a", "red apple pie", {{"color", "red"}}},
          {"b", "green apple", {{"color", "green"}}},
          {"c", "red cherry tart", {{"color", "red"}}},
          {"d", "yellow banana", {{"color", "yellow"}}}});
  const std::vector<float> embedding = axis(2, kDim);
  const json::Value red = *json::parse(R"({"color":"red"})");
  // The cast gives both list entries the same pointer type, without which the loop could not
  // deduce one from nullptr and &red.
  for (const json::Value* filter : {static_cast<const json::Value*>(nullptr), &red}) {
    for (const std::uint64_t top_k : {1u, 3u}) {
      const CoreSearchResults vector =
          expect_ok(query_vector(engine_, "docs", embedding, 50, filter));
      const CoreSearchResults lexical_side =
          expect_ok(query_lexical_text(engine_.indexes, "docs", "red apple", 50, filter));
      const CoreSearchResults hybrid = expect_ok(search_embedded_text(
          engine_, "docs", expect_ok(prepare_query_text("red apple", "hybrid")), embedding,
          top_k, filter));
      EXPECT_EQ(hybrid.hits, fuse_hybrid_hits(vector.hits, lexical_side, top_k));
      EXPECT_EQ(hybrid.total_considered, vector.total_considered);
      // Every document has one chunk; the filter admits two of the four.
      EXPECT_EQ(hybrid.hits.size(), std::min<std::size_t>(top_k, filter ? 2 : 4));
    }
  }
}

TEST_F(TextEngine, PlanModesReachTheirSearches) {
  ingest({{"a", "red apple", {}}, {"b", "green pear", {}}});
  const std::vector<float> embedding = axis(1, kDim);
  const QueryPlan lexical_plan = expect_ok(prepare_query_text("pear", "lexical"));
  const QueryPlan vector_plan = expect_ok(prepare_query_text("pear", "vector"));
  const QueryPlan hybrid_plan = expect_ok(prepare_query_text("pear", "hybrid"));

  // A lexical search ignores the embedding.
  EXPECT_EQ(expect_ok(search_embedded_text(engine_, "docs", lexical_plan, embedding, 5, nullptr)),
            lexical("pear", 5));
  EXPECT_EQ(expect_ok(search_embedded_text(engine_, "docs", vector_plan, embedding, 5, nullptr)),
            expect_ok(query_vector(engine_, "docs", embedding, 5, nullptr)));

  // top_k 0: refused by the searches, but a hybrid search has no hits.
  EXPECT_EQ(expect_error(search_embedded_text(engine_, "docs", lexical_plan, {}, 0, nullptr)),
            CoreError::invalid_argument("top_k must be positive"));
  EXPECT_EQ(expect_error(search_embedded_text(engine_, "docs", vector_plan, embedding, 0,
                                              nullptr)),
            CoreError::invalid_argument("top_k must be positive"));
  // The two searches inside a hybrid run are asked for 50 hits each and so never see the 0. The
  // result is empty but keeps the vector side's total of 2.
  const CoreSearchResults none =
      expect_ok(search_embedded_text(engine_, "docs", hybrid_plan, embedding, 0, nullptr));
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.total_considered, 2u);

  // The plan and embedding are valid here, so the index lookup of the underlying search is what
  // fails, and its error comes back unchanged.
  EXPECT_EQ(expect_error(search_embedded_text(engine_, "missing", hybrid_plan, embedding, 5,
                                              nullptr)),
            CoreError::invalid_argument("index not found"));
  EXPECT_EQ(expect_error(search_embedded_text(engine_, "docs", hybrid_plan, {}, 5, nullptr)),
            CoreError::invalid_argument("query embedding is required for this mode"));
}

TEST_F(TextEngine, BatchTextSearchEqualsSingleSearches) {
  ingest({{"a", "red apple pie", {}}, {"b", "green apple", {}}, {"c", "red cherry", {}},
          {"d", "plain bread", {}}, {"e", "apple bread", {}}});
  const std::vector<std::vector<float>> embeddings = {axis(0, kDim), axis(3, kDim),
                                                      axis(4, kDim)};
  const char* queries[] = {"apple", "red bread", "cherry"};
  // The same embeddings are passed in each mode, including lexical, where they are ignored. With
  // top_k 2 and five documents the cut is compared as well as the order.
  for (const char* mode : {"lexical", "vector", "hybrid"}) {
    std::vector<QueryPlan> plans;
    for (const char* query : queries) plans.push_back(expect_ok(prepare_query_text(query, mode)));
    const std::vector<CoreSearchResults> batch = expect_ok(
        search_embedded_text_batch(engine_, "docs", plans, embeddings, 2, nullptr));
    ASSERT_EQ(batch.size(), 3u) << mode;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      EXPECT_EQ(batch[i], expect_ok(search_embedded_text(engine_, "docs", plans[i],
                                                         embeddings[i], 2, nullptr)))
          << mode << " " << i;
    }
  }
  // An empty batch returns before the index name and top_k are looked at; either one would be
  // refused with a plan in the batch.
  EXPECT_TRUE(
      expect_ok(search_embedded_text_batch(engine_, "missing", {}, std::nullopt, 0, nullptr))
          .empty());
}

// ---- document texts ----

TEST_F(TextEngine, DocumentTextsOfHeldDocuments) {
  ingest({{"a", "text a", {}}, {"b", "text b", {}}});
  const std::vector<CoreDocument> unstored = {{"c", "text c", {}}};
  // store_text is false and index_text true, so "c" is held and searchable but has no text to
  // return.
  IngestPlan plan = expect_ok(prepare_text_upsert(engine_, "docs", unstored, false, true, 900));
  const std::vector<std::vector<float>> embeddings = {axis(3, kDim)};
  expect_ok(engine_.apply_text_upsert(plan, embeddings, 0.0));

  // "b" is asked for twice but appears once in the map. "c" has no stored text and "d" does not
  // exist; both are left out without an error, so a caller cannot tell the two apart.
  const std::vector<std::string> ids = {"b", "a", "b", "c", "d"};
  const auto texts = expect_ok(get_document_texts(engine_, "docs", ids));
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"a", "text a"}, {"b", "text b"}}));

  // Ids are matched as given, without trimming: " a" is not blank and so is allowed, but it finds
  // nothing.
  const std::vector<std::string> leading = {" a"};
  EXPECT_TRUE(expect_ok(get_document_texts(engine_.indexes, "docs", leading)).empty());
  // One blank id refuses the whole request, even though "a" before it could be answered.
  const std::vector<std::string> blank = {"a", "  "};
  EXPECT_EQ(expect_error(get_document_texts(engine_.indexes, "docs", blank)),
            CoreError::invalid_argument("document_id is required"));
  // The index is looked up even when no ids are given, unlike the empty batch search above.
  EXPECT_EQ(expect_error(get_document_texts(engine_.indexes, "missing", {})),
            CoreError::invalid_argument("index not found"));
}

}  // namespace
}  // namespace mirldb::engine

