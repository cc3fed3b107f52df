#include "spindrel/src/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/src/pool.h"
#include "spindrel/src/codebook.h"
#include "spindrel/src/rotation.h"
#include "spindrel/tests/test_util.h"

namespace spindrel {
namespace {

std::vector<float> identity_matrix(std::size_t dim) {
  std::vector<float> m(dim * dim, 0.0f);
  for (std::size_t i = 0; i < dim; ++i) m[i * dim + i] = 1.0f;
  return m;
}

using testing::gaussian_rows;

// Encoder with the identity rotation: rotated coordinates are the direction's own.
struct IdentityEncoder {
  explicit IdentityEncoder(std::size_t dim, std::size_t bits)
      : dim(dim), bits(bits), rotation(identity_matrix(dim)), cb(codebook::shared_codebook(bits, dim)) {}

  encode::Encoded operator()(const std::vector<float>& values,
                             const encode::Calibration* calibration = nullptr) const {
    return encode::encode(values, values.size() / dim, dim, rotation, cb->boundaries,
                          cb->centroids, bits, calibration);
  }

  std::size_t dim, bits;
  std::vector<float> rotation;
  std::shared_ptr<const codebook::Codebook> cb;
};

TEST(Encode, BitPlaneLayoutUnderTheIdentityRotation) {
  IdentityEncoder enc(8, 2);
  const std::vector<float>& c = enc.cb->centroids;
  // A zero coordinate's code: the middle boundary is 0 up to rounding.
  unsigned z = 0;
  for (float b : enc.cb->boundaries) z += b < 0.0f;
  ASSERT_TRUE(z == 1 || z == 2);
  const std::uint8_t zero0 = (z & 1) ? 0xff : 0x00, zero1 = (z & 2) ? 0xff : 0x00;
  struct Case {
    std::vector<float> row;
    std::uint8_t plane0, plane1;
    float scalar;
  };
  // Byte 0 holds bit 0 of the eight codes, byte 1 bit 1; coordinate 0 is the
  // most significant bit. Code 3 sets both, code 0 neither.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, std::uint8_t(0x80 | (zero0 & 0x7f)),
       std::uint8_t(0x80 | (zero1 & 0x7f)), 1.0f / static_cast<float>(double(c[3]))},
      {{0, 0, 0, 0, 0, 0, 0, -2}, std::uint8_t(zero0 & 0xfe), std::uint8_t(zero1 & 0xfe),
       2.0f / static_cast<float>(-double(c[0]))},
      // The zero vector: codes of the calibrated zero, scalar 0 / 1e-10 = 0.
      {{0, 0, 0, 0, 0, 0, 0, 0}, zero0, zero1, 0.0f},
      // A norm of at most 1e-10 encodes the zero direction with scalar norm / 1e-10.
      {{1e-11f, 0, 0, 0, 0, 0, 0, 0}, zero0, zero1, 1e-11f / static_cast<float>(1e-10)},
  };
  for (const Case& k : cases) {
    encode::Encoded out = enc(k.row);
    ASSERT_EQ(out.codes.size(), 2u);
    EXPECT_EQ(out.codes[0], k.plane0);
    EXPECT_EQ(out.codes[1], k.plane1);
    EXPECT_FLOAT_EQ(out.scalars[0], k.scalar);
  }
}

TEST(Encode, CodesCountBoundariesStrictlyBelowTheCalibratedValue) {
  IdentityEncoder enc(8, 4);
  std::vector<float> values = gaussian_rows(50, 8, 3);
  encode::Encoded out = enc(values);
  const auto& bounds = enc.cb->boundaries;
  for (std::size_t r = 0; r < 50; ++r) {
    double sum = 0;
    float s = -0.0f;
    for (std::size_t i = 0; i < 8; ++i) s = s + values[r * 8 + i] * values[r * 8 + i];
    float norm = std::sqrt(s), inv = 1.0f / norm;
    for (std::size_t i = 0; i < 8; ++i) {
      float y = values[r * 8 + i] * inv;
      unsigned expected = 0;
      for (float b : bounds) expected += b < y;
      unsigned code = 0;
      for (unsigned k = 0; k < 4; ++k) code |= (out.codes[r * 4 + k] >> (7 - i) & 1u) << k;
      EXPECT_EQ(code, expected) << r << " " << i;
      sum += double(y) * double(enc.cb->centroids[code]);
    }
    EXPECT_FLOAT_EQ(out.scalars[r], norm / static_cast<float>(sum));
  }
}

// A calibration fitted to other rows can send a row's codes away from it.
// Its estimates must stay bounded: under the calibration below every
// coordinate lands on the top code, so rows along (1, ..., 1) decode
// opposite to themselves, and rows across it nearly at right angles.
TEST(Encode, RowsWhoseCodesPointAwayGetABoundedScalar) {
  IdentityEncoder enc(8, 2);
  encode::Calibration skewed = encode::Calibration::identity(8);
  std::fill(skewed.shift.begin(), skewed.shift.end(), 2.0f);
  std::vector<float> rows = {1, 1, 1, 1, 1, 1, 1, 1,           // opposite to its codes
                             -1, -1, -1, -1, -1, -1, -1, -1,   // along them
                             -0.3f, 1, -1, 0, 0, 0, 0, 0};     // almost across them
  const std::vector<float> gaussian = gaussian_rows(200, 8, 5);
  rows.insert(rows.end(), gaussian.begin(), gaussian.end());
  const encode::Encoded out = enc(rows, &skewed);
  const std::size_t n = rows.size() / 8;
  for (std::size_t r = 0; r < n; ++r) {
    SCOPED_TRACE(r);
    float s = -0.0f;
    for (std::size_t i = 0; i < 8; ++i) s = s + rows[r * 8 + i] * rows[r * 8 + i];
    const float norm = std::sqrt(s);
    double c = 0, decoded_norm2 = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      unsigned code = 0;
      for (unsigned k = 0; k < 2; ++k) code |= (out.codes[r * 2 + k] >> (7 - i) & 1u) << k;
      const double decoded = double(enc.cb->centroids[code]) - 2.0;
      c += double(rows[r * 8 + i] * (1.0f / norm)) * decoded;
      decoded_norm2 += decoded * decoded;
    }
    const double cosine = c / std::sqrt(decoded_norm2);
    // No estimate passes twice the largest inner product the row can have.
    EXPECT_TRUE(std::isfinite(out.scalars[r]));
    EXPECT_GE(out.scalars[r], 0.0f);
    EXPECT_LE(out.scalars[r] * std::sqrt(decoded_norm2), 2.0 * norm * (1 + 1e-6));
    // Codes that agree with the row keep the scalar that scores it at its
    // own squared norm.
    if (cosine >= 0.5) {
      EXPECT_FLOAT_EQ(out.scalars[r], norm / static_cast<float>(c));
    } else if (cosine <= 0) {
      EXPECT_EQ(out.scalars[r], 0.0f);
    }
  }
  EXPECT_EQ(out.scalars[0], 0.0f);  // was sqrt(8) / 1e-10
  EXPECT_GT(out.scalars[1], 0.0f);
  EXPECT_GT(out.scalars[2], 0.0f);
}

TEST(Encode, FitsACalibrationFromOneThousandRowsOn) {
  IdentityEncoder enc(16, 2);
  for (std::size_t n : {999u, 1000u}) {
    std::vector<float> values = gaussian_rows(n, 16, 7);
    // Coordinate 5 is always 0: its spread is 0, so it keeps the identity.
    for (std::size_t r = 0; r < n; ++r) values[r * 16 + 5] = 0.0f;
    encode::Encoded out = enc(values);
    if (n == 999) {
      EXPECT_EQ(out.calibration.shift, std::vector<float>(16, 0.0f));
      EXPECT_EQ(out.calibration.scale, std::vector<float>(16, 1.0f));
      continue;
    }
    EXPECT_EQ(out.calibration.shift[5], 0.0f);
    EXPECT_EQ(out.calibration.scale[5], 1.0f);
    for (std::size_t j : {0u, 4u, 6u, 15u}) {
      EXPECT_NE(out.calibration.scale[j], 1.0f) << j;
      // The fit maps the empirical 5% quantile of the coordinate onto the law's.
      std::vector<float> column;
      for (std::size_t r = 0; r < n; ++r) {
        float s = -0.0f;
        for (std::size_t i = 0; i < 16; ++i) s = s + values[r * 16 + i] * values[r * 16 + i];
        column.push_back(values[r * 16 + j] * (1.0f / std::sqrt(s)));
      }
      std::sort(column.begin(), column.end());
      const float q05 = static_cast<float>(2.0 * codebook::beta_quantile(16, 0.05) - 1.0);
      const float q95 = static_cast<float>(2.0 * codebook::beta_quantile(16, 0.95) - 1.0);
      EXPECT_EQ(out.calibration.scale[j], (q95 - q05) / (column[950] - column[50]));
      EXPECT_NEAR((column[50] + out.calibration.shift[j]) * out.calibration.scale[j], q05, 1e-6);
    }
    // Encoding again with the fitted calibration gives the same rows.
    encode::Encoded again = enc(values, &out.calibration);
    EXPECT_EQ(again.codes, out.codes);
    EXPECT_EQ(again.scalars, out.scalars);
  }
}

TEST(Encode, OrderStatisticsAreExactOnLargeAndTiedColumns) {
  std::mt19937 rng(21);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> columns;
  std::vector<float> gaussian(200000);
  for (float& v : gaussian) v = normal(rng);
  columns.push_back(gaussian);
  std::vector<float> ascending(100000);
  for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = float(i) * 0.5f;
  columns.push_back(ascending);
  std::vector<float> ties(70001);
  for (std::size_t i = 0; i < ties.size(); ++i) ties[i] = float(i % 7);
  columns.push_back(ties);
  std::vector<float> small(999);
  for (float& v : small) v = normal(rng);
  columns.push_back(small);
  for (std::vector<float>& column : columns) {
    const std::size_t n = column.size();
    const std::size_t lo = static_cast<std::size_t>(0.05 * double(n));
    const std::size_t hi = std::min(n - 1, static_cast<std::size_t>(double(n) * 0.95));
    std::vector<float> sorted = column;
    std::sort(sorted.begin(), sorted.end());
    auto [got_lo, got_hi] = encode::detail::order_statistics(column, lo, hi);
    EXPECT_EQ(got_lo, sorted[lo]) << n;
    EXPECT_EQ(got_hi, sorted[hi]) << n;
  }
}

TEST(Encode, EmptyBatchReturnsTheCalibrationItWasGiven) {
  IdentityEncoder enc(8, 2);
  encode::Encoded none = enc({});
  EXPECT_TRUE(none.codes.empty());
  EXPECT_TRUE(none.scalars.empty());
  EXPECT_EQ(none.calibration.scale, std::vector<float>(8, 1.0f));
  encode::Calibration given{std::vector<float>(8, 0.5f), std::vector<float>(8, 2.0f)};
  encode::Encoded with = enc({}, &given);
  EXPECT_EQ(with.calibration.shift, given.shift);
  EXPECT_EQ(with.calibration.scale, given.scale);
}

// Statistics under the real rotation: the scalar makes a row score its own
// vector at exactly its squared norm, and other inner products closely.
TEST(Encode, RealRotationPreservesInnerProducts) {
  const std::size_t dim = 128, n = 1500;
  auto rotation = rotation::shared_rotation(dim);
  auto cb = codebook::shared_codebook(4, dim);
  std::vector<float> values = gaussian_rows(n, dim, 11);
  encode::Encoded out = encode::encode(values, n, dim, *rotation, cb->boundaries, cb->centroids, 4, nullptr);
  const auto& cal = out.calibration;
  double err2 = 0, ref2 = 0;
  for (std::size_t r = 0; r < 200; ++r) {
    // Dequantized direction in the rotated space.
    std::vector<double> decoded(dim);
    for (std::size_t i = 0; i < dim; ++i) {
      unsigned code = 0;
      for (unsigned k = 0; k < 4; ++k) {
        code |= (out.codes[r * 64 + k * 16 + i / 8] >> (7 - i % 8) & 1u) << k;
      }
      decoded[i] = out.scalars[r] * (double(cb->centroids[code]) / cal.scale[i] - cal.shift[i]);
    }
    auto score = [&](const float* q) {
      double s = 0;
      for (std::size_t i = 0; i < dim; ++i) {
        double qr = 0;
        for (std::size_t j = 0; j < dim; ++j) qr += double((*rotation)[i * dim + j]) * q[j];
        s += qr * decoded[i];
      }
      return s;
    };
    const float* x = values.data() + r * dim;
    double self = 0, cross = 0;
    for (std::size_t j = 0; j < dim; ++j) self += double(x[j]) * x[j];
    EXPECT_NEAR(score(x), self, 1e-3 * self);
    const float* other = values.data() + (r + 700) * dim;
    for (std::size_t j = 0; j < dim; ++j) cross += double(other[j]) * x[j];
    double est = score(other);
    err2 += (est - cross) * (est - cross);
    ref2 += self * self;
  }
  // 4-bit codes: the estimate's error is a few percent of the scale of the products.
  EXPECT_LT(std::sqrt(err2 / ref2), 0.05);
}

TEST(Encode, ResultDoesNotDependOnThePoolSize) {
  const std::size_t dim = 64, n = 3000;
  auto rotation = rotation::shared_rotation(dim);
  auto cb = codebook::shared_codebook(2, dim);
  std::vector<float> values = gaussian_rows(n, dim, 5);
  base::pool::set_size(1);
  encode::Encoded one = encode::encode(values, n, dim, *rotation, cb->boundaries, cb->centroids, 2, nullptr);
  base::pool::set_size(8);
  encode::Encoded eight = encode::encode(values, n, dim, *rotation, cb->boundaries, cb->centroids, 2, nullptr);
  base::pool::set_size(0);
  EXPECT_EQ(one.codes, eight.codes);
  EXPECT_EQ(one.scalars, eight.scalars);
  EXPECT_EQ(one.calibration.shift, eight.calibration.shift);
  EXPECT_EQ(one.calibration.scale, eight.calibration.scale);
}

}  // namespace
}  // namespace spindrel
