// Compiled with AVX2 and FMA enabled; the build forbids contraction, so the
// multiplies and adds stay separate and round as the portable kernel's.
#include <immintrin.h>

#include "mirldb-core/src/vector/ann_kernels.h"
#include "mirldb-core/src/vector/ann_kernels_body.h"

namespace mirldb::vector::ann_kernels {
namespace {

struct Avx2 {
  using Reg = __m256;
  static constexpr std::size_t kWidth = 8;
  static Reg set1(float x) { return _mm256_set1_ps(x); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg x) { _mm256_storeu_ps(p, x); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
};

}  // namespace

void score_avx2(const float* const* rows, std::size_t row_count, const float* transposed,
                std::size_t blocks, std::size_t dim, float* scores, std::size_t stride) {
  body::score<Avx2, 4, 1, 4>(rows, row_count, transposed, blocks, dim, scores, stride);
}

}  // namespace mirldb::vector::ann_kernels
