#include <gtest/gtest.h>

#include <vector>

#include "mirldb-core/src/vector/math.h"

namespace mirldb::vector {
namespace {

TEST(UnrotateRows, MultipliesEachRowByTheRotationFromTheLeft) {
  // R maps x to (x1, -x0): rows are y = R x, and y R gives x back.
  const std::vector<float> rotation = {0.0f, 1.0f, -1.0f, 0.0f};
  const std::vector<float> rows = {3.0f, -2.0f, 0.5f, 4.0f};
  EXPECT_EQ(unrotate_rows(rows, rotation, 2), (std::vector<float>{2.0f, 3.0f, -4.0f, 0.5f}));
}

TEST(UnrotateRows, SumsInAscendingOrderInSinglePrecision) {
  // Only column 0 of R is non-zero, so x[0] = y0 + y1 + y2; added in that
  // order in single precision 1e8 + 1 - 1e8 is 0, not 1.
  const std::vector<float> rotation = {1, 0, 0, 1, 0, 0, 1, 0, 0};
  const std::vector<float> rows = {1e8f, 1.0f, -1e8f};
  EXPECT_EQ(unrotate_rows(rows, rotation, 3)[0], 0.0f);
}

}  // namespace
}  // namespace mirldb::vector
