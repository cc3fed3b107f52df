// Compiled with AVX-512 and FMA enabled; the build forbids contraction, so the
// multiplies and adds stay separate and round as the portable kernel's.
#include <immintrin.h>

#include "mirldb-core/src/vector/ann_kernels.h"
#include "mirldb-core/src/vector/ann_kernels_body.h"

namespace mirldb::vector::ann_kernels {
namespace {

struct Avx512 {
  using Reg = __m512;
  static constexpr std::size_t kWidth = 16;
  static Reg set1(float x) { return _mm512_set1_ps(x); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg x) { _mm512_storeu_ps(p, x); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
};

}  // namespace

void score_avx512(const float* const* rows, std::size_t row_count, const float* transposed,
                  std::size_t blocks, std::size_t dim, float* scores, std::size_t stride) {
  body::score<Avx512, 4, 4, 8>(rows, row_count, transposed, blocks, dim, scores, stride);
}

}  // namespace mirldb::vector::ann_kernels
