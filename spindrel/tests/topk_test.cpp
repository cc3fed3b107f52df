/*
 * Checks that a fixed-size buffer of the k best scores keeps the right rows, in the right slots,
 * and sorts them from highest to lowest score. Rows are offered one by one in ascending order,
 * which matters because a tie is settled by who already holds a slot. Small cases compare the
 * finalized list with rows worked out by hand. Randomized ones run two implementations side by
 * side, either block updates against single offers or the buffer against a linear model, and
 * compare the raw slots.
 */
#include "spindrel/src/topk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace spindrel::search {
namespace {

// A row's id is its position in scores, so expected rows in the tests are indices into the input.
RankedRows select(std::size_t k, const std::vector<float>& scores) {
  QueryTopK state(k);
  for (std::size_t r = 0; r < scores.size(); ++r) offer(state, scores[r], static_cast<std::uint32_t>(r));
  return finalize(state);
}

TEST(TopK, TieExampleKeepsRowsTwoAndOne) {
  QueryTopK state(2);
  offer(state, 5, 0);
  offer(state, 5, 1);
  // Both slots hold 5 and the lower one counts as the minimum, so the 6 evicts row 0 and row 1
  // survives.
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
  // In the eviction case the slots hold rows 0, 1, 2; row 3 overwrites slot 0 and row 4 slot 1,
  // leaving 3, 4, 2, which is also the final order because ties keep slot order.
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
  // Row 7 moves to the front, so rows 0 to 6 each shift down one place while rows 8 to 19 stay
  // put.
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
  // The list size stands for no NaN seen yet; once a NaN lowers it, any later number fails the
  // check.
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
    // est spans three whole blocks even where n ends inside one, while row_scales stops at n.
    std::vector<float> est(96), row_scales(n);
    // Quarters times scales of 1 to 3 are exact in float, so both paths can be compared for
    // equality, and the few values produce many ties.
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
      // est is passed from the block's start, but row_scales and the bitmap from row 0, since they
      // are indexed by absolute row.
      avx2_post_flush_heap_update(est.data() + first, first, end, row_scales.data(), bits, blockwise);
      for (std::uint32_t r = first; r < end; ++r) {
        if (row_allowed(bits, r)) offer(rowwise, est[r] * row_scales[r], r);
      }
    }
    EXPECT_EQ(blockwise.scores, rowwise.scores) << "trial " << trial;
    EXPECT_EQ(blockwise.rows, rowwise.rows) << "trial " << trial;
  }
}

// The linear buffer every kernel's tie rule was defined by: a full buffer
// takes a row only above the minimum and overwrites the lowest slot holding it.
struct LinearTopK {
  std::vector<float> scores;
  std::vector<std::uint32_t> rows;
  std::size_t k;
  explicit LinearTopK(std::size_t slots) : k(slots) {}
  void offer(float score, std::uint32_t row) {
    if (scores.size() < k) {
      scores.push_back(score);
      rows.push_back(row);
      return;
    }
    std::size_t min_slot = 0;
    for (std::size_t s = 1; s < k; ++s) {
      // The strict comparison keeps the lowest slot among ties. A NaN in slot 0 stays the minimum
      // and blocks every later offer; in another slot it is never picked, so it stays for good.
      if (scores[min_slot] > scores[s]) min_slot = s;
    }
    if (score > scores[min_slot]) {
      scores[min_slot] = score;
      rows[min_slot] = row;
    }
  }
};

// Large buffers keep a heap; every slot must hold what the linear buffer
// holds after every offer, so that ties, evictions and the final order agree.
TEST(TopK, LargeBuffersMatchTheLinearRule) {
  struct Case {
    const char* name;
    std::size_t k;
    int distinct;  // score values drawn from 0 .. distinct - 1: few give many ties
    bool signed_zeros;
  };
  const Case cases[] = {
      {"heavy ties", 64, 3, false},
      {"some ties", 100, 40, false},
      {"distinct", 300, 1 << 20, false},
      {"zeros of both signs", 50, 2, true},
      {"just below the heap", 47, 4, false},
  };
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    std::uniform_int_distribution<int> value(0, c.distinct - 1);
    QueryTopK state(c.k);
    LinearTopK model(c.k);
    for (std::uint32_t row = 0; row < 20 * c.k; ++row) {
      // The added term grows by one every k rows, so later rows keep beating the minimum and
      // evictions go on.
      float score = static_cast<float>(value(rng)) + static_cast<float>(row / c.k);
      // Zeros of either sign compare equal, so once the buffer is full no row may enter.
      if (c.signed_zeros) score = (rng() & 1) ? 0.0f : -0.0f;
      offer(state, score, row);
      model.offer(score, row);
      ASSERT_EQ(std::vector<float>(state.scores.begin(), state.scores.begin() + state.filled),
                model.scores)
          << c.name << " row " << row;
      ASSERT_EQ(std::vector<std::uint32_t>(state.rows.begin(), state.rows.begin() + state.filled),
                model.rows)
          << c.name << " row " << row;
    }
  }
}

// A NaN in a full large buffer keeps the linear search's outcome.
TEST(TopK, LargeBufferWithNaNMatchesTheLinearRule) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(0, 9);
  // With 64 slots, these put the NaN in the first, a middle and the last slot, or offer it to a
  // full buffer.
  for (std::size_t nan_at : {std::size_t{0}, std::size_t{30}, std::size_t{63}, std::size_t{200}}) {
    QueryTopK state(64);
    LinearTopK model(64);
    for (std::uint32_t row = 0; row < 500; ++row) {
      const float score = row == nan_at ? std::nanf("") : static_cast<float>(value(rng));
      offer(state, score, row);
      model.offer(score, row);
    }
    // Only rows are compared, because a NaN never equals itself and would make matching scores
    // differ.
    EXPECT_EQ(state.rows, model.rows) << "NaN at " << nan_at;
  }
}

}  // namespace
}  // namespace spindrel::search
