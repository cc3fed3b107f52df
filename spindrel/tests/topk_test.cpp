#include "spindrel/src/topk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace spindrel::search {
namespace {

RankedRows select(std::size_t k, const std::vector<float>& scores) {
  QueryTopK state(k);
  for (std::size_t r = 0; r < scores.size(); ++r) offer(state, scores[r], static_cast<std::uint32_t>(r));
  return finalize(state);
}

TEST(TopK, TieExampleKeepsRowsTwoAndOne) {
  QueryTopK state(2);
  offer(state, 5, 0);
  offer(state, 5, 1);
  EXPECT_EQ(state.min_slot, 0u);
  EXPECT_EQ(state.threshold, 5);
  offer(state, 6, 2);  // replaces slot 0
  EXPECT_EQ(state.rows[0], 2u);
  EXPECT_EQ(state.min_slot, 1u);
  offer(state, 5, 3);  // equal to the threshold: rejected
  const RankedRows out = finalize(state);
  EXPECT_EQ(out.rows, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(out.scores, (std::vector<float>{6, 5}));
}

TEST(TopK, SelectionCases) {
  struct Case {
    const char* name;
    std::size_t k;
    std::vector<float> scores;
    std::vector<std::int64_t> rows;
  };
  const Case cases[] = {
      {"k=1 keeps the first highest", 1, {1, 3, 2, 3}, {1}},
      {"k equals row count orders all", 4, {1, 3, 2, 0}, {1, 2, 0, 3}},
      {"equal to threshold never enters", 2, {4, 2, 2, 1}, {0, 1}},
      {"eviction takes lowest tied slot", 3, {1, 1, 1, 2, 2}, {3, 4, 2}},
      {"fewer rows than k", 5, {0.5f, -1}, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select(c.k, c.scores).rows, c.rows) << c.name;
  }
}

TEST(TopK, FinalizeKeepsSlotOrderForTwentyTies) {
  std::vector<float> scores(20, 1.0f);
  scores[7] = 2.0f;
  const RankedRows out = select(20, scores);
  ASSERT_EQ(out.rows.size(), 20u);
  EXPECT_EQ(out.rows[0], 7);
  for (std::size_t i = 1; i < 20; ++i) EXPECT_EQ(out.rows[i], static_cast<std::int64_t>(i <= 7 ? i - 1 : i));
}

TEST(TopK, FinalizeSortsLongListsAndNaNLast) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> value(0, 9);
  std::vector<float> scores(200);
  for (auto& s : scores) s = static_cast<float>(value(rng));
  for (std::size_t i = 0; i < scores.size(); i += 17) scores[i] = std::nanf("");
  const RankedRows out = select(100, scores);
  ASSERT_EQ(out.scores.size(), 100u);
  std::size_t first_nan = out.scores.size();
  for (std::size_t i = 0; i < out.scores.size(); ++i) {
    if (std::isnan(out.scores[i])) {
      first_nan = std::min(first_nan, i);
    } else {
      EXPECT_EQ(first_nan, out.scores.size()) << "number after a NaN at " << i;
      if (i > 0) {
        EXPECT_GE(out.scores[i - 1], out.scores[i]);
      }
    }
  }
}

// The block update must equal offering every allowed row in ascending order,
// whatever the state of the buffer when the block arrives.
TEST(TopK, BlockUpdateEqualsRowByRowOffers) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(-20, 20);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t k = 1 + static_cast<std::size_t>(trial % 9);
    // Two or three blocks, the last one partial unless n = 64.
    const std::uint32_t n = 40 + static_cast<std::uint32_t>(trial % 50);
    std::vector<float> est(96), row_scales(n);
    for (auto& e : est) e = static_cast<float>(value(rng)) / 4.0f;
    for (auto& s : row_scales) s = static_cast<float>(1 + rng() % 3);
    std::vector<std::uint64_t> allow(2, 0);
    for (std::uint32_t r = 0; r < n; ++r) {
      if (rng() % 3 != 0) allow[r >> 6] |= std::uint64_t{1} << (r & 63);
    }
    const std::uint64_t* bits = trial % 2 ? allow.data() : nullptr;
    QueryTopK blockwise(k), rowwise(k);
    for (std::uint32_t first = 0; first < n; first += 32) {
      const std::uint32_t end = std::min(n, first + 32);
      avx2_post_flush_heap_update(est.data() + first, first, end, row_scales.data(), bits, blockwise);
      for (std::uint32_t r = first; r < end; ++r) {
        if (row_allowed(bits, r)) offer(rowwise, est[r] * row_scales[r], r);
      }
    }
    EXPECT_EQ(blockwise.scores, rowwise.scores) << "trial " << trial;
    EXPECT_EQ(blockwise.rows, rowwise.rows) << "trial " << trial;
  }
}

}  // namespace
}  // namespace spindrel::search
