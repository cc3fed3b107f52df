#include "spindrel/src/encode.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>

#include "base/src/pool.h"
#include "spindrel/src/codebook.h"
#include "spindrel/src/error.h"
#include "spindrel/src/sgemm.h"

namespace spindrel::encode {
namespace {

// Rows per sgemm call; fixed so that results depend on n only, never on the pool.
constexpr std::size_t kChunkRows = 256;
// Coordinates gathered together when fitting: 16 floats are one cache line of a row.
constexpr std::size_t kFitTile = 16;
// Codes of a row fitted by its own calibration decode within a cosine of
// about 0.9 of it (2-bit) or closer; far below, they say little about it.
constexpr double kMinCodeCosine = 0.5;

struct Batch {
  std::span<const float> values;
  std::size_t n;
  std::size_t dim;
  std::span<const float> rotation;
  std::span<const float> boundaries;
  std::span<const float> centroids;
  std::size_t bit_width;
};

// Rotated directions of rows [begin, end) into y (row-major, (end - begin) x dim);
// the norms go to norms[begin..end).
void rotate_rows(const Batch& batch, std::size_t begin, std::size_t end, float* y, float* norms) {
  const std::size_t dim = batch.dim;
  const std::size_t rows = end - begin;
  std::vector<float> directions(rows * dim);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = batch.values.data() + (begin + r) * dim;
    float sum = -0.0f;
    for (std::size_t i = 0; i < dim; ++i) sum = sum + x[i] * x[i];
    float norm = std::sqrt(sum);
    float inv = norm > 1e-10f ? 1.0f / norm : 0.0f;
    float* u = directions.data() + r * dim;
    for (std::size_t i = 0; i < dim; ++i) u[i] = x[i] * inv;
    norms[begin + r] = norm;
  }
  // Y = U R^T, one single-threaded sgemm per chunk.
  dense::multiply_transposed(directions.data(), batch.rotation.data(), y, rows, dim, dim);
}

// Per-task scratch for encode_row.
struct RowScratch {
  explicit RowScratch(std::size_t dim) : calibrated(dim), codes(dim) {}
  std::vector<float> calibrated;
  std::vector<std::uint8_t> codes;
};

// Codes and scalar of one row from its rotated direction y. Written as simple
// loops over all coordinates so that the compiler vectorises them.
void encode_row(const Batch& batch, const Calibration& calibration,
                const std::vector<float>& inv_scale, const float* y, float norm,
                RowScratch& scratch, std::uint8_t* codes, float* scalar) {
  const std::size_t dim = batch.dim;
  const std::size_t plane_bytes = dim / 8;
  float* calibrated = scratch.calibrated.data();
  std::uint8_t* code = scratch.codes.data();
  const float* shift = calibration.shift.data();
  const float* scale = calibration.scale.data();
  for (std::size_t i = 0; i < dim; ++i) calibrated[i] = (y[i] + shift[i]) * scale[i];
  // code = number of boundaries strictly below the calibrated value.
  for (std::size_t i = 0; i < dim; ++i) code[i] = 0;
  for (float bound : batch.boundaries) {
    for (std::size_t i = 0; i < dim; ++i) code[i] += bound < calibrated[i] ? 1 : 0;
  }
  for (std::size_t k = 0; k < batch.bit_width; ++k) {
    std::uint8_t* plane = codes + k * plane_bytes;
    for (std::size_t byte = 0; byte < plane_bytes; ++byte) {
      const std::uint8_t* group = code + byte * 8;
      unsigned bits = 0;
      for (std::size_t t = 0; t < 8; ++t) bits |= (group[t] >> k & 1u) << (7 - t);
      plane[byte] = static_cast<std::uint8_t>(bits);
    }
  }
  const float* centroids = batch.centroids.data();
  double c = 0.0;
  double decoded_norm2 = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    const double decoded =
        static_cast<double>(inv_scale[i]) * static_cast<double>(centroids[code[i]]) -
        static_cast<double>(shift[i]);
    c = c + static_cast<double>(y[i]) * decoded;
    decoded_norm2 += decoded * decoded;
  }
  // A calibration fitted to other rows can leave a row's codes pointing
  // away from the row (c near or below 0): norm / c would then scale its
  // every estimate by up to 1e10 and put it first in every answer. Below a
  // cosine of kMinCodeCosine between the row and its decoded codes, the
  // scalar shrinks with that cosine instead, down to 0 for codes at right
  // angles or beyond; at the bound both rules give the same scalar.
  const double decoded_norm = std::sqrt(decoded_norm2);
  if (norm > 1e-10f && decoded_norm > 0.0 && c < kMinCodeCosine * decoded_norm) {
    const double cosine = std::max(c / decoded_norm, 0.0);
    *scalar = static_cast<float>(static_cast<double>(norm) * cosine /
                                 (kMinCodeCosine * kMinCodeCosine * decoded_norm));
    return;
  }
  *scalar = norm / static_cast<float>(std::max(c, 1e-10));
}

// Maps each coordinate's empirical 5th and 95th percentiles over the batch onto
// the 5% and 95% quantiles of the coordinate law.
Calibration fit(const Batch& batch, const std::vector<float>& y) {
  const std::size_t n = batch.n;
  const std::size_t dim = batch.dim;
  const float q05 = static_cast<float>(2.0 * codebook::beta_quantile(dim, 0.05) - 1.0);
  const float q95 = static_cast<float>(2.0 * codebook::beta_quantile(dim, 0.95) - 1.0);
  const float range = q95 - q05;
  const std::size_t lo_index = static_cast<std::size_t>(0.05 * static_cast<double>(n));
  const std::size_t hi_index =
      std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * 0.95));
  Calibration out = Calibration::identity(dim);
  const std::size_t tiles = (dim + kFitTile - 1) / kFitTile;
  base::pool::parallel_for(tiles, 1, [&](std::size_t tile_begin, std::size_t tile_end) {
    std::vector<float> columns;
    for (std::size_t tile = tile_begin; tile < tile_end; ++tile) {
      const std::size_t j0 = tile * kFitTile;
      const std::size_t width = std::min(kFitTile, dim - j0);
      columns.resize(width * n);
      for (std::size_t r = 0; r < n; ++r) {
        const float* row = y.data() + r * dim + j0;
        for (std::size_t t = 0; t < width; ++t) columns[t * n + r] = row[t];
      }
      for (std::size_t t = 0; t < width; ++t) {
        std::span<float> column(columns.data() + t * n, n);
        const auto [lo, hi] = detail::order_statistics(column, lo_index, hi_index);
        const float spread = hi - lo;
        if (spread > 1e-6f) {
          const float scale = range / spread;
          out.scale[j0 + t] = scale;
          out.shift[j0 + t] = q05 / scale - lo;
        }
      }
    }
  });
  return out;
}

// The rank-th smallest value, found among the values in [window_lo,
// window_hi] when `below` values lie under window_lo; nullopt when the window
// misses the rank.
std::optional<float> select_in_window(std::span<const float> values, std::size_t rank,
                                      float window_lo, float window_hi,
                                      std::vector<float>& scratch) {
  scratch.clear();
  std::size_t below = 0;
  for (float v : values) {
    if (v < window_lo) {
      ++below;
    } else if (!(window_hi < v)) {
      scratch.push_back(v);
    }
  }
  if (rank < below || rank >= below + scratch.size()) return std::nullopt;
  auto nth = scratch.begin() + static_cast<std::ptrdiff_t>(rank - below);
  std::nth_element(scratch.begin(), nth, scratch.end());
  return *nth;
}

}  // namespace

namespace detail {

std::pair<float, float> order_statistics(std::span<float> values, std::size_t lo_rank,
                                         std::size_t hi_rank) {
  const std::size_t n = values.size();
  constexpr std::size_t kSample = 4096;
  constexpr std::size_t kMargin = 256;
  if (n >= 8 * kSample) {
    // A strided sample brackets each rank; only values inside the bracket are
    // selected among. Exact whenever the bracket holds the rank; else fall back.
    std::vector<float> sample(kSample);
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = values[i * (n / kSample)];
    std::sort(sample.begin(), sample.end());
    auto window = [&](std::size_t rank) {
      const std::size_t at = rank * kSample / n;
      const std::size_t lo = at > kMargin ? at - kMargin : 0;
      const std::size_t hi = std::min(kSample - 1, at + kMargin);
      return std::pair<float, float>{sample[lo], sample[hi]};
    };
    std::vector<float> scratch;
    const auto [lo_a, lo_b] = window(lo_rank);
    const auto [hi_a, hi_b] = window(hi_rank);
    std::optional<float> lo = select_in_window(values, lo_rank, lo_a, lo_b, scratch);
    std::optional<float> hi = select_in_window(values, hi_rank, hi_a, hi_b, scratch);
    if (lo && hi) return {*lo, *hi};
  }
  float* begin = values.data();
  std::nth_element(begin, begin + hi_rank, begin + n);
  const float hi = begin[hi_rank];
  std::nth_element(begin, begin + lo_rank, begin + hi_rank);
  return {begin[lo_rank], hi};
}

}  // namespace detail

Encoded encode(std::span<const float> values, std::size_t n, std::size_t dim,
               std::span<const float> rotation, std::span<const float> boundaries,
               std::span<const float> centroids, std::size_t bit_width,
               const Calibration* calibration) {
  if (calibration != nullptr) {
    if (calibration->shift.size() != dim) invariant_failed("existing shift length must equal dim");
    if (calibration->scale.size() != dim) invariant_failed("existing scale_tq length must equal dim");
  }
  assert(values.size() == n * dim && dim % 8 == 0 && dim > 0);
  assert(rotation.size() == dim * dim);
  assert(centroids.size() == (std::size_t{1} << bit_width) && boundaries.size() + 1 == centroids.size());

  const Batch batch{values, n, dim, rotation, boundaries, centroids, bit_width};
  const std::size_t row_bytes = bit_width * dim / 8;
  Encoded out;
  out.codes.assign(n * row_bytes, 0);
  out.scalars.assign(n, 0.0f);
  const bool fitting = calibration == nullptr && n >= kMinRowsToFit;
  out.calibration = calibration != nullptr ? *calibration : Calibration::identity(dim);
  if (n == 0) return out;

  std::vector<float> norms(n);
  const std::size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  std::vector<float> inv_scale(dim);

  if (fitting) {
    // The fit needs every rotated row before any row can be coded.
    std::vector<float> y(n * dim);
    base::pool::parallel_for(chunks, 1, [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) {
        const std::size_t begin = c * kChunkRows, end = std::min(n, begin + kChunkRows);
        rotate_rows(batch, begin, end, y.data() + begin * dim, norms.data());
      }
    });
    out.calibration = fit(batch, y);
    for (std::size_t i = 0; i < dim; ++i) inv_scale[i] = 1.0f / out.calibration.scale[i];
    base::pool::parallel_for(n, 64, [&](std::size_t r0, std::size_t r1) {
      RowScratch scratch(dim);
      for (std::size_t r = r0; r < r1; ++r) {
        encode_row(batch, out.calibration, inv_scale, y.data() + r * dim, norms[r], scratch,
                   out.codes.data() + r * row_bytes, out.scalars.data() + r);
      }
    });
    return out;
  }

  for (std::size_t i = 0; i < dim; ++i) inv_scale[i] = 1.0f / out.calibration.scale[i];
  base::pool::parallel_for(chunks, 1, [&](std::size_t c0, std::size_t c1) {
    std::vector<float> y;
    RowScratch scratch(dim);
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t begin = c * kChunkRows, end = std::min(n, begin + kChunkRows);
      y.resize((end - begin) * dim);
      rotate_rows(batch, begin, end, y.data(), norms.data());
      for (std::size_t r = begin; r < end; ++r) {
        encode_row(batch, out.calibration, inv_scale, y.data() + (r - begin) * dim, norms[r],
                   scratch, out.codes.data() + r * row_bytes, out.scalars.data() + r);
      }
    }
  });
  return out;
}

}  // namespace spindrel::encode
