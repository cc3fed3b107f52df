// Vector arithmetic of the vector layer, in single precision and a fixed
// order of summation so that results do not depend on the build.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace mirldb::vector {

// Undoes the quantizer's rotation of `rows` (row-major, `dim` values each):
// x[j] = sum over i ascending of y[i] * R[i * dim + j], every product and sum
// rounded to single precision. `rotation` is dim x dim, row-major. Requires
// rows.size() to be a multiple of dim and rotation.size() == dim * dim.
std::vector<float> unrotate_rows(std::span<const float> rows, std::span<const float> rotation,
                                 std::size_t dim);

}  // namespace mirldb::vector
