// The encoder: full-precision vectors to the index's stored rows (bit-plane
// codes plus one scalar per row) after normalisation, rotation and the
// per-coordinate "TQ+" calibration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace spindrel::encode {

// The calibrated value of rotated coordinate i is (y(i) + shift(i)) * scale(i).
struct Calibration {
  std::vector<float> shift;
  std::vector<float> scale;

  static Calibration identity(std::size_t dim) {
    return Calibration{std::vector<float>(dim, 0.0f), std::vector<float>(dim, 1.0f)};
  }
};

struct Encoded {
  // n rows of bit_width * dim / 8 bytes: bit_width planes of dim / 8 bytes;
  // coordinate i's bit k is bit 7 - i % 8 of byte k * dim / 8 + i / 8.
  std::vector<std::uint8_t> codes;
  // One per row: norm / <rotated direction, dequantized direction>.
  std::vector<float> scalars;
  // The calibration used: the given one, the identity, or the one fitted here.
  Calibration calibration;
};

// Batches of at least this many rows fit a calibration when none is given.
inline constexpr std::size_t kMinRowsToFit = 1000;

// Encodes n rows of `dim` values (row-major). Requires: every value finite with
// magnitude below 1e16, dim a positive multiple of 8, `rotation` dim * dim
// (row-major), the codebook of (bit_width, dim), and a given calibration of
// length dim. Without a calibration it uses the identity, or fits one when
// n >= kMinRowsToFit. Runs on the worker pool; pure.
Encoded encode(std::span<const float> values, std::size_t n, std::size_t dim,
               std::span<const float> rotation, std::span<const float> boundaries,
               std::span<const float> centroids, std::size_t bit_width,
               const Calibration* calibration);

namespace detail {

// The lo_rank-th and hi_rank-th smallest values (0-based, lo_rank <= hi_rank <
// size) of `values`, whose order it may change. Exact; linear time.
std::pair<float, float> order_statistics(std::span<float> values, std::size_t lo_rank,
                                         std::size_t hi_rank);

}  // namespace detail

}  // namespace spindrel::encode
