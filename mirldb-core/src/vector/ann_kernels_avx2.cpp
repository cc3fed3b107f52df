// Compiled with AVX2 and FMA enabled; the build forbids contraction, so the
// multiplies and adds below stay separate and round as the portable kernel's.
#include <immintrin.h>

#include "mirldb-core/src/vector/ann_kernels.h"

namespace mirldb::vector::ann_kernels {

void score_four_avx2(const float* const rows[kRows], const float* transposed,
                     std::size_t blocks, std::size_t dim, float* scores) {
  static_assert(kLanes == 8 && kRows == 4);
  const std::size_t stride = blocks * kLanes;
  const __m256 negative_zero = _mm256_set1_ps(-0.0f);
  std::size_t b = 0;
  // Two blocks at a time: eight independent accumulators hide the latency of
  // the additions.
  for (; b + 2 <= blocks; b += 2) {
    __m256 a0 = negative_zero, a1 = negative_zero, a2 = negative_zero, a3 = negative_zero;
    __m256 b0 = negative_zero, b1 = negative_zero, b2 = negative_zero, b3 = negative_zero;
    const float* first = transposed + b * dim * kLanes;
    const float* second = first + dim * kLanes;
    for (std::size_t i = 0; i < dim; ++i) {
      const __m256 c = _mm256_loadu_ps(first + i * kLanes);
      const __m256 d = _mm256_loadu_ps(second + i * kLanes);
      const __m256 x0 = _mm256_set1_ps(rows[0][i]);
      const __m256 x1 = _mm256_set1_ps(rows[1][i]);
      const __m256 x2 = _mm256_set1_ps(rows[2][i]);
      const __m256 x3 = _mm256_set1_ps(rows[3][i]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(x0, c));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(x1, c));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(x2, c));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(x3, c));
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(x0, d));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(x1, d));
      b2 = _mm256_add_ps(b2, _mm256_mul_ps(x2, d));
      b3 = _mm256_add_ps(b3, _mm256_mul_ps(x3, d));
    }
    float* out = scores + b * kLanes;
    _mm256_storeu_ps(out, a0);
    _mm256_storeu_ps(out + stride, a1);
    _mm256_storeu_ps(out + 2 * stride, a2);
    _mm256_storeu_ps(out + 3 * stride, a3);
    _mm256_storeu_ps(out + kLanes, b0);
    _mm256_storeu_ps(out + stride + kLanes, b1);
    _mm256_storeu_ps(out + 2 * stride + kLanes, b2);
    _mm256_storeu_ps(out + 3 * stride + kLanes, b3);
  }
  for (; b < blocks; ++b) {
    __m256 a0 = negative_zero, a1 = negative_zero, a2 = negative_zero, a3 = negative_zero;
    const float* column = transposed + b * dim * kLanes;
    for (std::size_t i = 0; i < dim; ++i) {
      const __m256 c = _mm256_loadu_ps(column + i * kLanes);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_set1_ps(rows[0][i]), c));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_set1_ps(rows[1][i]), c));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_set1_ps(rows[2][i]), c));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_set1_ps(rows[3][i]), c));
    }
    float* out = scores + b * kLanes;
    _mm256_storeu_ps(out, a0);
    _mm256_storeu_ps(out + stride, a1);
    _mm256_storeu_ps(out + 2 * stride, a2);
    _mm256_storeu_ps(out + 3 * stride, a3);
  }
}

}  // namespace mirldb::vector::ann_kernels
