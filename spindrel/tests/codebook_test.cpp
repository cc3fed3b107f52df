/*
 * Checks the codebook's order, symmetry and midpoints at small and medium dimensions, its Gaussian
 * limit at large ones, repeated and shared construction, and the beta quantile. The limit tests
 * multiply by sqrt(d) to compare with tabulated N(0, 1) levels.
 */
#include "spindrel/src/codebook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace spindrel {
namespace {

TEST(Codebook, CentroidsAscendSymmetricallyAndBoundariesSitBetween) {
  for (std::size_t bits : {2u, 3u, 4u}) {
    for (std::size_t dim : {8u, 64u, 384u}) {
      codebook::Codebook cb = codebook::codebook(bits, dim);
      const std::size_t k = std::size_t{1} << bits;
      ASSERT_EQ(cb.centroids.size(), k);
      ASSERT_EQ(cb.boundaries.size(), k - 1);
      for (std::size_t i = 0; i < k; ++i) {
        EXPECT_NE(cb.centroids[i], 0.0f);
        // Centroid i mirrors centroid k - 1 - i: with 2 bits, 0 pairs with 3 and 1 with 2.
        EXPECT_NEAR(cb.centroids[i], -cb.centroids[k - 1 - i], 1e-6f) << bits << "/" << dim;
        if (i + 1 < k) {
          EXPECT_LT(cb.centroids[i], cb.boundaries[i]);
          EXPECT_LT(cb.boundaries[i], cb.centroids[i + 1]);
          float midpoint = static_cast<float>((double(cb.centroids[i]) + cb.centroids[i + 1]) * 0.5);
          EXPECT_NEAR(cb.boundaries[i], midpoint, 1e-7f);
        }
      }
    }
  }
}

TEST(Codebook, MatchesTheGaussianLimitForLargeDimensions) {
  // For large d the coordinate law tends to N(0, 1/d); the 2-level-per-side
  // Lloyd-Max quantizer of N(0, 1) has levels +-0.4528 and +-1.5104.
  const std::size_t dim = 4096;
  codebook::Codebook cb = codebook::codebook(2, dim);
  const double s = std::sqrt(double(dim));
  // Indices 2 and 3 are the positive half of four levels; boundary 2 is their midpoint, (0.4528 +
  // 1.5104) / 2 = 0.9816, and boundary 1 separates the mirrored pair, hence 0.
  EXPECT_NEAR(cb.centroids[2] * s, 0.4528, 2e-3);
  EXPECT_NEAR(cb.centroids[3] * s, 1.5104, 2e-3);
  EXPECT_NEAR(cb.boundaries[2] * s, 0.9816, 2e-3);
  EXPECT_NEAR(cb.boundaries[1], 0.0f, 1e-12f);
}

TEST(Codebook, IsDeterministicAndShared) {
  codebook::Codebook a = codebook::codebook(4, 128);
  codebook::Codebook b = codebook::codebook(4, 128);
  EXPECT_EQ(a.centroids, b.centroids);
  EXPECT_EQ(a.boundaries, b.boundaries);
  auto shared = codebook::shared_codebook(4, 128);
  // Compares addresses, not values: while `shared` holds the codebook, a second request must
  // return the same object.
  EXPECT_EQ(shared.get(), codebook::shared_codebook(4, 128).get());
  EXPECT_EQ(shared->centroids, a.centroids);
}

TEST(Codebook, LargestDimensionConvergesToTheGaussianQuantizer) {
  // Lloyd-Max levels of N(0, 1) with 16 levels (positive half); at d = 65536
  // the centroids are these divided by sqrt(d).
  const double gaussian[8] = {0.1284, 0.3881, 0.6568, 0.9424, 1.2562, 1.6181, 2.0690, 2.7326};
  codebook::Codebook cb = codebook::codebook(4, 65536);
  for (std::size_t i = 0; i < 8; ++i) {
    // 256 is sqrt(65536), and the positive half of the 16 centroids starts at index 8.
    EXPECT_NEAR(cb.centroids[8 + i] * 256.0, gaussian[i], 2e-3) << i;
  }
}

TEST(Codebook, BetaQuantileIsSymmetric) {
  // Quantiles at p and 1 - p of a law symmetric about 0.5 sum to 1.
  double q05 = codebook::beta_quantile(384, 0.05);
  double q95 = codebook::beta_quantile(384, 0.95);
  EXPECT_NEAR(q05 + q95, 1.0, 1e-12);
  EXPECT_LT(q05, 0.5);
}

}  // namespace
}  // namespace spindrel
