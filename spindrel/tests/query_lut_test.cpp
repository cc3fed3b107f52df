/*
 * Checks two steps that prepare a query for scanning. calibrate_queries divides each coordinate by
 * its scale and sums one term per query. build_query_lut turns a query and a centroid list into
 * 16-entry tables with one shared scale and a bias. The inputs are small enough to work out the
 * expected entries by hand, and several are chosen so that the scale is exactly 1.
 */
#include <gtest/gtest.h>

#include <vector>

#include "spindrel/src/search.h"

namespace spindrel::search {
namespace {

TEST(QueryLut, AllZeroQueryGivesZeroTablesAndTheTerm) {
  for (std::size_t b : {2u, 3u, 4u}) {
    const std::size_t dim = 16;
    std::vector<float> q(dim, 0.0f), centroids(std::size_t{1} << b, 0.25f);
    const std::vector<float> terms = {-1.5f};
    const QueryNeonLut lut = build_query_lut(0, q, dim, centroids, b, terms);
    // A code byte holds 8 / b codes and needs two 16-entry tables, one per nibble: 16 / 4 * 32 =
    // 128 entries for b = 2, and 256 for b = 3 and b = 4.
    EXPECT_EQ(lut.lut.size(), dim / (8 / b) * 32) << b;
    for (auto v : lut.lut) ASSERT_EQ(v, 0) << b;
    // A range of zero gives scale 1, not 0, and with every minimum at 0 the bias is the term
    // alone.
    EXPECT_EQ(lut.scale, 1.0f);
    EXPECT_EQ(lut.bias, -1.5f);
  }
}

TEST(QueryLut, ThreeBitTablesRepeatTheirFirstHalf) {
  const std::size_t dim = 16;
  std::vector<float> q(dim), centroids(8);
  for (std::size_t j = 0; j < dim; ++j) q[j] = 0.3f * static_cast<float>(j) - 2.0f;
  for (std::size_t c = 0; c < 8; ++c) centroids[c] = 0.2f * static_cast<float>(c) - 0.7f;
  const std::vector<float> terms = {0.0f};
  const QueryNeonLut lut = build_query_lut(0, q, dim, centroids, 3, terms);
  for (std::size_t t = 0; t < lut.lut.size() / 16; ++t) {
    for (std::size_t j = 0; j < 8; ++j) ASSERT_EQ(lut.lut[16 * t + j], lut.lut[16 * t + 8 + j]);
  }
}

TEST(QueryLut, HalvesRoundAwayFromZeroAndBiasSumsMinima) {
  // b = 4, every coordinate 1: each table is the centroid list. Minimum -1 and
  // maximum 126 give range 127, scale 1; -1 + 3.5 = 2.5 above the minimum -> 3.
  const std::size_t dim = 8;
  std::vector<float> q(dim, 1.0f), centroids(16, 0.0f);
  centroids[0] = -1.0f;
  centroids[1] = 1.5f;
  centroids[2] = 126.0f;
  centroids[3] = 0.25f;  // 1.25 above the minimum -> 1
  const std::vector<float> terms = {0.5f};
  const QueryNeonLut lut = build_query_lut(0, q, dim, centroids, 4, terms);
  EXPECT_EQ(lut.scale, 1.0f);
  for (std::size_t t = 0; t < 8; ++t) {
    EXPECT_EQ(lut.lut[16 * t + 0], 0);
    EXPECT_EQ(lut.lut[16 * t + 1], 3);
    EXPECT_EQ(lut.lut[16 * t + 2], 127);
    EXPECT_EQ(lut.lut[16 * t + 3], 1);
    // Centroids 4 to 15 stay 0, which is 1 above the minimum.
    EXPECT_EQ(lut.lut[16 * t + 4], 1);
  }
  // Eight tables, each with minimum -1: bias = 4 * (-1 + -1) + term.
  EXPECT_EQ(lut.bias, -8.0f + 0.5f);
}

TEST(QueryLut, RoundingNearHalves) {
  // Minimum 0 and maximum 127: scale 1, so each entry is its centroid rounded.
  struct Case {
    float centroid;
    std::uint8_t entry;
  };
  // 0.49999997f catches rounding done by adding 0.5f and truncating, because that float sum is
  // already 1. The entries 0.5 and 126.5 catch rounding to even.
  const Case cases[] = {{0.49999997f, 0}, {0.5f, 1}, {1.5f, 2}, {2.4999998f, 2},
                        {126.49999f, 126}, {126.5f, 127}, {0.0f, 0}, {127.0f, 127}};
  std::vector<float> centroids(16, 0.0f);
  centroids[15] = 127.0f;
  for (std::size_t c = 0; c < std::size(cases); ++c) centroids[1 + c] = cases[c].centroid;
  const std::vector<float> q(8, 1.0f), terms = {0.0f};
  const QueryNeonLut lut = build_query_lut(0, q, 8, centroids, 4, terms);
  ASSERT_EQ(lut.scale, 1.0f);
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    EXPECT_EQ(lut.lut[1 + c], cases[c].entry) << cases[c].centroid;
  }
}

TEST(QueryLut, TwoBitNibblesPairCoordinates) {
  // Table 0 of byte 0 covers coordinates 0 and 1: value(j) = q0*c[j>>2] + q1*c[j&3].
  const std::size_t dim = 8;
  // Coordinates 2 to 7 are 0, so their tables are flat and table 0 alone sets the shared scale.
  std::vector<float> q = {1, 10, 0, 0, 0, 0, 0, 0};
  std::vector<float> centroids = {0, 1, 2, 3};
  const std::vector<float> terms = {0.0f};
  const QueryNeonLut lut = build_query_lut(0, q, dim, centroids, 2, terms);
  // Values 0..33 (j>>2 + 10*(j&3)); range 33, scale 33/127.
  EXPECT_FLOAT_EQ(lut.scale, 33.0f / 127.0f);
  EXPECT_EQ(lut.lut[0], 0);
  EXPECT_EQ(lut.lut[15], 127);  // 3 + 30
  // Index 4 is binary 0100: coordinate 0 takes code 1 from the high bits and coordinate 1 takes
  // code 0.
  EXPECT_EQ(lut.lut[4], 4);     // 1 * 127/33 = 3.85 -> 4
  EXPECT_EQ(lut.lut[1], 38);    // 10 * 127/33 = 38.48 -> 38
}

TEST(QueryLut, CalibrationDividesAndSumsTheTermInDouble) {
  const std::size_t dim = 8;
  const std::vector<float> rotated = {1, 1, 1, 1, 3, 0, 0, -2};
  const std::vector<float> scale = {3, 1, 1, 1, 1, 1, 1, 4};
  // A float running sum would lose the 1 between the two 1e8 terms.
  const std::vector<float> shift = {1e8f, 1, -1e8f, 0, 0.5f, 7, 7, 0};
  const CalibratedQueries out = calibrate_queries(rotated, dim, scale, shift);
  EXPECT_EQ(out.values[0], 1.0f / 3.0f);
  EXPECT_EQ(out.values[7], -0.5f);
  ASSERT_EQ(out.terms.size(), 1u);
  // The term is minus the dot product of the undivided query and the shift: -(1 + 3 * 0.5) = -2.5.
  EXPECT_EQ(out.terms[0], -1.0f - 1.5f);

  const CalibratedQueries plain = calibrate_queries(rotated, dim, {}, {});
  EXPECT_EQ(plain.values, rotated);
  EXPECT_EQ(plain.terms, std::vector<float>{0.0f});
}

}  // namespace
}  // namespace spindrel::search
