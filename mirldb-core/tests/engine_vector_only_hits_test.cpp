/*
 * Checks how raw vector hits become CoreSearchHit results that carry document metadata. The
 * fixture writes four small documents, and the tests pass hand-made hits to assemble_vector_hits,
 * or to assemble_vector_hits_filtered with a predicate and a top_k. They pin down the order of
 * results, the dropping of hits whose document is gone, the early stop at top_k and what a failing
 * predicate does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "mirldb-core/src/filter/validate.h"

namespace mirldb::engine {
namespace {

using testing::parse_json;
using testing::unit;
using testing::write_document;

constexpr std::uint64_t kDim = 8;

class HitAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, color] : std::vector<std::pair<std::string, std::string>>{
             {"a", "red"}, {"b", "blue"}, {"c", "red"}, {"d", "red"}}) {
      // ASSERT works here because SetUp returns void; a fatal failure in it keeps the test body
      // from running.
      ASSERT_TRUE(write_document(index_, id, {{"color", color}},
                                 {{id + ":0", unit(kDim, 0)}, {id + ":1", unit(kDim, 1)}})
                      .has_value());
    }
  }
  // Builds chunk ids in the same "document:number" form as SetUp, so raw("a", 1, s) names the
  // stored chunk a:1.
  static VectorSearchHit raw(const std::string& document, int chunk, float score) {
    return {document + ":" + std::to_string(chunk), document, 0, score};
  }
  json::Value red_ = *filter::walk(parse_json(R"({"color": "red"})"), 0);
  // GoogleTest creates a new fixture object for each test, so deleting a document in one test does
  // not affect the others.
  VectorOnlyIndex index_{testing::index_options(kDim)};
};

TEST_F(HitAssembly, CopiesMetadataPerChunkAndDropsUnknownDocuments) {
  auto hits = index_.assemble_vector_hits(
      {raw("a", 0, 0.9f), raw("gone", 0, 0.8f), raw("a", 1, 0.7f), raw("b", 0, 0.5f)});
  // Four hits go in and "gone" is dropped. The others keep their order and scores, and document a
  // appears twice because hits are not merged per document.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (CoreSearchHit{"a", "a:0", 0.9f, {{"color", "red"}}}));
  EXPECT_EQ(hits[1], (CoreSearchHit{"a", "a:1", 0.7f, {{"color", "red"}}}));
  EXPECT_EQ(hits[2], (CoreSearchHit{"b", "b:0", 0.5f, {{"color", "blue"}}}));
  EXPECT_TRUE(index_.assemble_vector_hits({}).empty());
  EXPECT_TRUE(index_.assemble_vector_hits_filtered({}, red_, 3)->empty());
}

TEST_F(HitAssembly, HitsOfADocumentDeletedAfterTheSearchAreDropped) {
  std::vector<VectorSearchHit> raw_hits = {raw("c", 0, 0.9f), raw("a", 0, 0.8f)};
  testing::delete_document(index_, "c");
  EXPECT_EQ(index_.assemble_vector_hits(raw_hits).size(), 1u);
  // top_k is 5, so only the deletion of c can shorten the result.
  auto filtered = index_.assemble_vector_hits_filtered(raw_hits, red_, 5);
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].document_id, "a");
}

TEST_F(HitAssembly, FilteredAssemblyStopsAtTopK) {
  // pass, fail, pass, pass with top_k 2: the first and third.
  auto hits = index_.assemble_vector_hits_filtered(
      {raw("a", 0, 0.9f), raw("b", 0, 0.8f), raw("c", 1, 0.7f), raw("d", 0, 0.6f)}, red_, 2);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].chunk_id, "a:0");
  EXPECT_EQ((*hits)[1].chunk_id, "c:1");
}

TEST_F(HitAssembly, PredicateFailureEndsFilteredAssembly) {
  // Holds for blue documents without looking further; for red ones it
  // reaches a part that never came from the validator and fails to evaluate.
  const json::Value fragile = parse_json(R"({"$not": {"color": "red", "zz": 5}})");
  // For a blue document the color part already fails, so $not holds and "zz" is never reached. For
  // a red one the color part passes and evaluation goes on to "zz": 5.
  const std::vector<VectorSearchHit> blue_only = {raw("b", 0, 0.9f), raw("b", 1, 0.8f)};
  ASSERT_EQ(index_.assemble_vector_hits_filtered(blue_only, fragile, 5)->size(), 2u);
  // The failure on the second hit discards the first, accepted one.
  const std::vector<VectorSearchHit> blue_second = {raw("b", 0, 0.9f), raw("a", 0, 0.8f)};
  EXPECT_FALSE(index_.assemble_vector_hits_filtered(blue_second, fragile, 5).has_value());
  // Once top_k hits are accepted the rest are never tested.
  EXPECT_EQ(index_.assemble_vector_hits_filtered(blue_second, fragile, 1)->size(), 1u);
}

}  // namespace
}  // namespace mirldb::engine
