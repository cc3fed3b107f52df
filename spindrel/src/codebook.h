// Lloyd-Max scalar codebook for one rotated coordinate of a unit vector in
// dimension d, whose law is that of 2B - 1 with B ~ Beta((d-1)/2, (d-1)/2).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace spindrel::codebook {

struct Codebook {
  // K - 1 ascending decision thresholds, the midpoints of adjacent centroids.
  std::vector<float> boundaries;
  // K = 2^bit_width ascending reconstruction levels, symmetric about 0.
  std::vector<float> centroids;
};

// The minimum mean squared error quantizer with 2^bit_width levels. Pure and
// deterministic. Requires dim >= 2 (a valid Beta shape); the index never asks
// for less than 8.
Codebook codebook(std::size_t bit_width, std::size_t dim);

// Process-wide shared codebook for (bit_width, dim), computed once.
std::shared_ptr<const Codebook> shared_codebook(std::size_t bit_width, std::size_t dim);

// The Beta(alpha, alpha) quantile at p, with alpha = (dim - 1) / 2.
double beta_quantile(std::size_t dim, double p);

}  // namespace spindrel::codebook
