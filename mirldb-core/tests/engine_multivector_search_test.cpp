/*
 * Checks the search that scores a document by its patch matrix instead of its single vector. One
 * test upserts documents together with their payloads, then queries the index directly and
 * compares order, score and the number of documents considered. It also covers what is refused: a
 * payload with a partial patch at upsert, and a bad top_k or query shape at search.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mirldb-core/src/engine/multivector_search.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

using namespace testing;

// float32 patches of one document as payload bytes.
MultiVecRecord patches(std::vector<float> values) {
  // The division rounds down, so the four floats of half_patch become 16 bytes that claim 0
  // patches, which the upsert must refuse.
  MultiVecRecord record{"float32", values.size() / 8, {}};
  record.bytes.resize(values.size() * 4);
  // An empty vector's data() may be null, which memcpy does not admit.
  if (!values.empty()) std::memcpy(record.bytes.data(), values.data(), record.bytes.size());
  return record;
}

// Best MaxSim first, ties by document id; documents
// without a whole patch are not considered; the filter admits documents.
TEST(MultivectorSearch, RanksByMaxSimTiesByIdAndFilters) {
  CoreEngine engine;
  expect_ok(engine.create_index_with_options(create_options("docs")));
  std::vector<float> low_patch(8, 0.0f);
  low_patch[0] = -1.0f;
  std::vector<float> half_patch(4, 1.0f);
  // Against the query axis(0) the scores are b 2, a 2, c 3 and n -1. The tied pair is stored with
  // "b" first, so insertion order cannot pass for the tie rule.
  const std::vector<std::pair<CoreVectorDocument, std::optional<MultiVecRecord>>> docs{
      {vector_doc("b", axis(0), {{"k", "x"}}), patches(axis(0, 8, 2.0f))},
      {vector_doc("a", axis(1), {{"k", "x"}}), patches(axis(0, 8, 2.0f))},
      {vector_doc("c", axis(2), {{"k", "y"}}), patches(axis(0, 8, 3.0f))},
      {vector_doc("n", axis(3), {{"k", "x"}}), patches(low_patch)},
      {vector_doc("p", axis(4), {{"k", "x"}}), patches({})},  // no patch at all
      {vector_doc("z", axis(5), {{"k", "x"}}), std::nullopt},
  };
  std::vector<CoreVectorDocument> documents;
  std::vector<std::optional<MultiVecRecord>> payloads;
  for (const auto& [doc, payload] : docs) {
    documents.push_back(doc);
    payloads.push_back(payload);
  }
  // A payload that is not whole patches is refused before anything is written.
  const std::vector<CoreVectorDocument> partial{vector_doc("p", axis(4), {{"k", "x"}})};
  const std::vector<std::optional<MultiVecRecord>> half{patches(half_patch)};
  EXPECT_EQ(engine.upsert_vectors("docs", partial, half).error(),
            CoreError::invalid_argument("multi-vector payload of 16 bytes does not hold 0 "
                                        "float32 patches of dimension 8"));
  // Must run before the full upsert below, while an empty index still proves that the refusal
  // wrote nothing.
  EXPECT_TRUE(engine.indexes.at("docs").documents.empty());
  expect_ok(engine.upsert_vectors("docs", documents, payloads));
  const VectorOnlyIndex& index = engine.indexes.at("docs");
  const std::vector<float> query = axis(0);

  const auto all = expect_ok(search_multivector(index, query.data(), 1, 8, 10, nullptr));
  std::vector<std::string> order;
  for (const auto& hit : all.hits) order.push_back(hit.document_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "n"}));
  EXPECT_EQ(all.total_considered, 4u);
  // 1 * 3 from the first coordinate: patch length counts, as normalized vectors would give 1.
  EXPECT_FLOAT_EQ(all.hits[0].score, 3.0f);

  const json::Value filter(json::Object{{"k", json::Value("x")}});
  // The filter has to act before the cut to one hit: "c" scores highest overall, so cutting first
  // would leave nothing.
  const auto filtered = expect_ok(search_multivector(index, query.data(), 1, 8, 1, &filter));
  ASSERT_EQ(filtered.hits.size(), 1u);
  EXPECT_EQ(filtered.hits[0].document_id, "a");

  EXPECT_EQ(search_multivector(index, query.data(), 1, 8, 0, nullptr).error().message,
            "top_k must be positive");
  EXPECT_EQ(search_multivector(index, query.data(), 1, 4, 1, nullptr).error().message,
            "query dimension does not match index");
  EXPECT_EQ(search_multivector(index, query.data(), 0, 8, 1, nullptr).error().message,
            "query dimension does not match index");
}

}  // namespace
}  // namespace mirldb::engine
