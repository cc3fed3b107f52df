#include "mirldb-core/src/vector/ann_kernels.h"

#include <immintrin.h>

#include "base/src/cpu.h"

namespace mirldb::vector::ann_kernels {

void score_four_portable(const float* const rows[kRows], const float* transposed,
                         std::size_t blocks, std::size_t dim, float* scores) {
  static_assert(kLanes == 8 && kRows == 4);
  const std::size_t stride = blocks * kLanes;
  // SSE is part of the baseline; it has no fused multiply-add, so every lane
  // rounds exactly as the scalar loop does.
  const __m128 negative_zero = _mm_set1_ps(-0.0f);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m128 a0l = negative_zero, a0h = negative_zero, a1l = negative_zero, a1h = negative_zero;
    __m128 a2l = negative_zero, a2h = negative_zero, a3l = negative_zero, a3h = negative_zero;
    const float* column = transposed + b * dim * kLanes;
    for (std::size_t i = 0; i < dim; ++i, column += kLanes) {
      const __m128 cl = _mm_loadu_ps(column);
      const __m128 ch = _mm_loadu_ps(column + 4);
      const __m128 x0 = _mm_set1_ps(rows[0][i]);
      const __m128 x1 = _mm_set1_ps(rows[1][i]);
      const __m128 x2 = _mm_set1_ps(rows[2][i]);
      const __m128 x3 = _mm_set1_ps(rows[3][i]);
      a0l = _mm_add_ps(a0l, _mm_mul_ps(x0, cl));
      a0h = _mm_add_ps(a0h, _mm_mul_ps(x0, ch));
      a1l = _mm_add_ps(a1l, _mm_mul_ps(x1, cl));
      a1h = _mm_add_ps(a1h, _mm_mul_ps(x1, ch));
      a2l = _mm_add_ps(a2l, _mm_mul_ps(x2, cl));
      a2h = _mm_add_ps(a2h, _mm_mul_ps(x2, ch));
      a3l = _mm_add_ps(a3l, _mm_mul_ps(x3, cl));
      a3h = _mm_add_ps(a3h, _mm_mul_ps(x3, ch));
    }
    float* out = scores + b * kLanes;
    _mm_storeu_ps(out, a0l);
    _mm_storeu_ps(out + 4, a0h);
    _mm_storeu_ps(out + stride, a1l);
    _mm_storeu_ps(out + stride + 4, a1h);
    _mm_storeu_ps(out + 2 * stride, a2l);
    _mm_storeu_ps(out + 2 * stride + 4, a2h);
    _mm_storeu_ps(out + 3 * stride, a3l);
    _mm_storeu_ps(out + 3 * stride + 4, a3h);
  }
}

ScoreFourFn score_four_for_active_level() {
  switch (base::cpu::active_level()) {
    case base::cpu::KernelLevel::kAvx2:
    case base::cpu::KernelLevel::kAvx512:
      return &score_four_avx2;
    case base::cpu::KernelLevel::kPortable:
      break;
  }
  return &score_four_portable;
}

ScoreFourFn score_four() {
  static const ScoreFourFn chosen = score_four_for_active_level();
  return chosen;
}

}  // namespace mirldb::vector::ann_kernels
