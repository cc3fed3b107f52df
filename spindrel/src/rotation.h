// The fixed pseudo-random orthogonal matrix R applied to every vector before
// quantization and to every query before scoring. R depends on the dimension
// alone and is not stored in index files: a reader rebuilds it, so its bytes
// must be the same on every machine, build, process and pool size.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace spindrel::rotation {

// R for `dim` (>= 1): dim * dim floats, row-major (R[i][j] at i * dim + j).
// Pure; cubic in dim. A vector x rotates as y(i) = sum_j R[i][j] x(j).
std::vector<float> make_rotation_matrix(std::size_t dim);

// The d * d standard normal samples R is made from, column-major (exposed for tests).
std::vector<double> gaussian_matrix(std::size_t dim);

// The process-wide R for `dim`, computed by the first caller (concurrent first
// callers wait for that one computation) and shared, immutable, afterwards.
std::shared_ptr<const std::vector<float>> shared_rotation(std::size_t dim);

}  // namespace spindrel::rotation
