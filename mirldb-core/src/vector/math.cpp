#include "mirldb-core/src/vector/math.h"

#include <cassert>

namespace mirldb::vector {

std::vector<float> unrotate_rows(std::span<const float> rows, std::span<const float> rotation,
                                 std::size_t dim) {
  assert(dim > 0 && rows.size() % dim == 0 && rotation.size() == dim * dim);
  std::vector<float> out(rows.size(), 0.0f);
  const std::size_t n = rows.size() / dim;
  for (std::size_t r = 0; r < n; ++r) {
    const float* y = rows.data() + r * dim;
    float* x = out.data() + r * dim;
    // Loop over i outside so that each x[j] still adds its terms in ascending
    // i, while R is read row by row.
    for (std::size_t i = 0; i < dim; ++i) {
      const float yi = y[i];
      const float* rotation_row = rotation.data() + i * dim;
      for (std::size_t j = 0; j < dim; ++j) {
        const float product = yi * rotation_row[j];
        x[j] = x[j] + product;
      }
    }
  }
  return out;
}

}  // namespace mirldb::vector
