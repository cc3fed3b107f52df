/*
 * Checks the steps around hybrid search that need no index: how many candidates to fetch for a
 * top_k, how a vector and a lexical ranking are fused by reciprocal rank, and how the results of a
 * batch are packed into flat arrays. The hits are made by hand, so the expected scores follow from
 * list positions alone. A hit at 1-based rank r adds 1/(60 + r), and its own score plays no part
 * in the fused one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/batch_results.h"
#include "mirldb-core/src/engine/hybrid.h"

namespace mirldb::engine {
namespace {

// The "from" metadata is filled only when a document id is passed, so a test can tell which of two
// hits with the same chunk id was kept.
CoreSearchHit hit(const std::string& chunk_id, const std::string& document_id = "",
                  float score = 0.5f) {
  return {document_id.empty() ? "doc-" + chunk_id : document_id, chunk_id, score,
          {{"from", document_id.empty() ? "" : document_id}}};
}

std::vector<std::string> chunk_ids(const std::vector<CoreSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const CoreSearchHit& h : hits) ids.push_back(h.chunk_id);
  return ids;
}

TEST(EngineTextHybrid, CandidateCountIsFiveTimesTopKWithAFloorOf50) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The floor holds up to top_k 10, and 11 is the first to pass it with 55. kMax is divisible by
  // 5, so kMax / 5 times five is still exact; one more would overflow, and the count stays at kMax
  // instead of wrapping to a small number.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 50},  {1, 50},   {3, 50},          {10, 50},  {11, 55},
      {20, 100}, {kMax / 5, kMax / 5 * 5}, {kMax / 5 + 1, kMax}, {kMax, kMax},
  };
  for (const auto& [top_k, expected] : cases) {
    EXPECT_EQ(hybrid_candidate_count(top_k), expected) << top_k;
  }
}

TEST(EngineTextHybrid, ReciprocalRanksAddAcrossLists) {
  // x: vector rank 1, lexical rank 3; y: lexical rank 1 only.
  std::vector<CoreSearchHit> vector_hits = {hit("x", "vec-doc"), hit("v2"), hit("v3")};
  CoreSearchResults lexical{{hit("y"), hit("l2"), hit("x", "lex-doc")}, 9};
  const auto fused = fuse_hybrid_hits(vector_hits, lexical, 10);
  ASSERT_EQ(fused.size(), 5u);
  EXPECT_EQ(fused[0].chunk_id, "x");
  // The sum is taken in double and narrowed once, about 0.0164 + 0.0159 = 0.0323; adding floats
  // could round differently and fail the exact comparison.
  EXPECT_EQ(fused[0].score, static_cast<float>(1.0 / 61.0 + 1.0 / 63.0));
  // The vector hit is the one kept.
  EXPECT_EQ(fused[0].document_id, "vec-doc");
  EXPECT_EQ(fused[0].metadata.at("from"), "vec-doc");
  // y (lexical 1) ties none: 1/61 exactly; v2 and l2 both 1/62, by chunk id.
  EXPECT_EQ(chunk_ids(fused), (std::vector<std::string>{"x", "y", "l2", "v2", "v3"}));
  EXPECT_EQ(fused[1].score, static_cast<float>(1.0 / 61.0));
  EXPECT_EQ(fused[2].score, static_cast<float>(1.0 / 62.0));
}

TEST(EngineTextHybrid, EqualFusedScoresOrderByChunkId) {
  // a and b both score 1/61, c and d both 1/62. The lexical a comes before the vector b, so the id
  // settles the tie and not the list a hit came from.
  std::vector<CoreSearchHit> vector_hits = {hit("b"), hit("d")};
  CoreSearchResults lexical{{hit("a"), hit("c")}, 0};
  EXPECT_EQ(chunk_ids(fuse_hybrid_hits(vector_hits, lexical, 10)),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(EngineTextHybrid, RepeatedChunkInOneListCountsOnceButKeepsItsPlace) {
  std::vector<CoreSearchHit> vector_hits = {hit("a"), hit("a"), hit("b")};
  CoreSearchResults lexical{{}, 0};
  const auto fused = fuse_hybrid_hits(vector_hits, lexical, 10);
  ASSERT_EQ(fused.size(), 2u);
  // The second a adds no 1/62, yet it still takes up rank 2, which leaves b at rank 3.
  EXPECT_EQ(fused[0].score, static_cast<float>(1.0 / 61.0));
  EXPECT_EQ(fused[1].chunk_id, "b");
  EXPECT_EQ(fused[1].score, static_cast<float>(1.0 / 63.0));
}

TEST(EngineTextHybrid, TopKCutsTheFusedList) {
  std::vector<CoreSearchHit> vector_hits = {hit("a"), hit("b"), hit("c")};
  CoreSearchResults lexical{{hit("c"), hit("d")}, 0};
  EXPECT_TRUE(fuse_hybrid_hits(vector_hits, lexical, 0).empty());
  // c is last in the vector list but scores 1/63 + 1/61, more than the 1/61 of a. The cut must
  // therefore follow the fusion; cutting the inputs to one hit first would lose c.
  EXPECT_EQ(chunk_ids(fuse_hybrid_hits(vector_hits, lexical, 1)),
            (std::vector<std::string>{"c"}));
  EXPECT_EQ(fuse_hybrid_hits(vector_hits, lexical, std::numeric_limits<std::uint64_t>::max())
                .size(),
            4u);
  EXPECT_TRUE(fuse_hybrid_hits({}, CoreSearchResults{}, 10).empty());
}

TEST(EngineTextBatch, PackPadsEveryRowToTheLongestResult) {
  const std::vector<CoreSearchResults> results = {
      {{hit("a0", "d00", 0.9f), hit("a1", "d01", 0.8f)}, 5},
      {{}, 0},
      {{hit("c0", "d20", 0.7f), hit("c1", "d21", 0.6f), hit("c2", "d22", 0.5f)}, 3},
  };
  const VectorBatchArrays packed = pack_results_to_arrays(results, 3);
  EXPECT_EQ(packed.nq, 3u);
  EXPECT_EQ(packed.k, 3u);
  // Rows lie one after another, so hit j of result i sits at i * k + j. The first result fills 0
  // and 1, and slots 2 to 5 are padding with score 0, an empty id and empty metadata.
  EXPECT_EQ(packed.scores,
            (std::vector<float>{0.9f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f, 0.7f, 0.6f, 0.5f}));
  EXPECT_EQ(packed.document_ids, (std::vector<std::string>{"d00", "d01", "", "", "", "", "d20",
                                                           "d21", "d22"}));
  ASSERT_EQ(packed.metadata.size(), 9u);
  EXPECT_EQ(packed.metadata[1], (Metadata{{"from", "d01"}}));
  for (std::size_t i : {2, 3, 4, 5}) EXPECT_TRUE(packed.metadata[i].empty()) << i;
  EXPECT_EQ(packed.metadata[8], (Metadata{{"from", "d22"}}));
}

TEST(EngineTextBatch, PackOfEmptyResultsHasNoColumns) {
  const std::vector<CoreSearchResults> results(3);
  const VectorBatchArrays packed = pack_results_to_arrays(results, 3);
  // The row count survives even though no row has a column.
  EXPECT_EQ(packed.nq, 3u);
  EXPECT_EQ(packed.k, 0u);
  EXPECT_TRUE(packed.scores.empty());
  EXPECT_TRUE(packed.document_ids.empty());
  EXPECT_TRUE(packed.metadata.empty());
  EXPECT_EQ(pack_results_to_arrays({}, 0), VectorBatchArrays{});
}

}  // namespace
}  // namespace mirldb::engine
