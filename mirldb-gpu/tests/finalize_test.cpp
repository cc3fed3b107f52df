/*
 * Checks how finalize turns selected slots and scores into ids and a final order, using two
 * hand-built queries of eight entries.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "mirldb-gpu/src/kernels.h"
#include "mirldb-gpu/src/session.h"

namespace mirldb::gpu {
namespace {

// Comparing bits lets a NaN match itself and tells +0 from -0, which float equality cannot do.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(GpuFinalize, OrdersByTotalOrderThenStableId) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::uint64_t> slot_to_id = {500, 400, 300, 200, 100, 600, 700, 800};
  // Query 0: equal scores by id, +0 before -0, NaN by its sign.
  // Query 1: a slot past the rows gives id 0; the sentinel keeps slot 0's id.
  const std::vector<std::uint32_t> slots = {0, 1, 2, 3, 4, 5, 6, 7,  //
                                            0, 8, 3, 99, 1, 2, 6, 5};
  const std::vector<float> scores = {1.0f, 1.0f,  -0.0f, 0.0f, -nan, nan, -inf, 1.0f,  //
                                     kNegSentinel, 2.0f, 2.0f, 3.0f, -1.0f, -1.0f, inf, 0.5f};
  const TopK out = finalize(slots, scores, 2, 8, slot_to_id);
  // In query 0 the score 1.0 appears at slots 0, 1 and 7, so ids 500, 400 and 800 come out as 400,
  // 500, 800. In query 1, slots 99 and 8 both map to id 0, with scores 3 and 2.
  EXPECT_EQ(out.ids, (std::vector<std::uint64_t>{600, 400, 500, 800, 200, 300, 700, 100,  //
                                                 700, 0, 0, 200, 600, 300, 400, 500}));
  const std::vector<float> expected = {nan,  1.0f, 1.0f, 1.0f,  0.0f,  -0.0f, -inf, -nan,  //
                                       inf,  3.0f, 2.0f, 2.0f,  0.5f, -1.0f, -1.0f, kNegSentinel};
  ASSERT_EQ(out.scores.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(bits(out.scores[i]), bits(expected[i])) << i;
  }
}

}  // namespace
}  // namespace mirldb::gpu
