/*
 * Checks late-interaction scoring, where a document's score is the sum, over the query vectors, of
 * the best dot product with one of its patches. Documents arrive as one flat float buffer, which
 * the counts split into runs of patches, and one score per document comes back in the same order.
 * Valid inputs go through a small unwrapping helper, while the length errors call the scorer
 * directly to read the message.
 */
#include "spindrel/src/maxsim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace spindrel::maxsim {
namespace {

// A failed call is recorded and yields an empty vector, so the caller's comparison still runs
// without touching a missing value.
std::vector<float> scores_of(const std::vector<float>& query, std::size_t n_query, std::size_t dim,
                             const std::vector<float>& docs, const std::vector<std::size_t>& counts) {
  auto result = maxsim_scores(query, n_query, dim, docs, counts);
  EXPECT_TRUE(result.has_value());
  return result ? *result : std::vector<float>{};
}

TEST(MaxSim, WorkedCases) {
  // dim 2; query vectors (1, 0) and (0, 1).
  const std::vector<float> query = {1, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<float> docs;
    std::vector<std::size_t> counts;
    std::vector<float> want;
  };
  // In the first case document 0 scores -1 + -2 = -3 and document 2 scores -3 + -1 = -4, while the
  // empty one gets 0 and so ranks above both. In the fourth, the patches (4, 0), (0, 1), (1, 2)
  // give maxima 4 and 2, hence 6.
  const Case cases[] = {
      {"empty document scores 0 among negatives", {-1, -2, -3, -1}, {1, 0, 1}, {-3, 0, -4}},
      {"single patch is the sum of dot products", {2, 5}, {1}, {7}},
      {"one patch may serve every query vector", {3, 3, 1, 0, 0, 1}, {3}, {6}},
      {"best patch per query vector", {4, 0, 0, 1, 1, 2}, {3}, {6}},
      {"document order kept", {0, 1, 1, 0, 5, 5}, {1, 1, 1}, {1, 1, 10}},
      {"all empty", {}, {0, 0}, {0, 0}},
      {"no documents", {}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scores_of(query, 2, 2, c.docs, c.counts), c.want) << c.name;
}

TEST(MaxSim, EmptyQueryScoresZero) {
  EXPECT_EQ(scores_of({}, 0, 2, {1, 2, 3, 4}, {2}), std::vector<float>{0});
}

TEST(MaxSim, NaNIsNeverTheMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One query vector (1, 0): patch products NaN and 2.
  EXPECT_EQ(scores_of({1, 0}, 1, 2, {nan, 0, 2, 0}, {2}), std::vector<float>{2});
}

TEST(MaxSim, ManyDocumentsInOrder) {
  // Document d holds d patches (d, 0), ..., enough documents to use the pool.
  std::vector<float> docs;
  std::vector<std::size_t> counts;
  for (std::size_t d = 0; d < 300; ++d) {
    counts.push_back(d % 4);
    for (std::size_t p = 0; p < d % 4; ++p) {
      docs.push_back(static_cast<float>(d));
      docs.push_back(static_cast<float>(p));
    }
  }
  const auto scores = scores_of({1, 0, 0, 1}, 2, 2, docs, counts);
  ASSERT_EQ(scores.size(), 300u);
  for (std::size_t d = 0; d < 300; ++d) {
    // The best patch is the last, (d, d % 4 - 1): document 7 has (7, 0), (7, 1), (7, 2) and scores
    // 7 + 2 = 9. The zero case is split off because the unsigned subtraction would wrap.
    const float want = d % 4 == 0 ? 0.0f : static_cast<float>(d) + static_cast<float>(d % 4 - 1);
    EXPECT_EQ(scores[d], want) << d;
  }
}

TEST(MaxSim, LengthMismatchesAreErrors) {
  // Two patches of dim 2 need 4 floats but 3 are given. In the second call the docs length is
  // right, so the error must come from the query.
  auto docs = maxsim_scores(std::vector<float>{1, 0}, 1, 2, std::vector<float>{1, 2, 3},
                            std::vector<std::size_t>{2});
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().message, "docs length mismatch");
  auto query = maxsim_scores(std::vector<float>{1, 0, 1}, 1, 2, std::vector<float>{1, 2},
                             std::vector<std::size_t>{1});
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().message, "query length mismatch");
}

}  // namespace
}  // namespace spindrel::maxsim
