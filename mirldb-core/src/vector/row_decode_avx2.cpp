// Compiled with AVX2; the binary16 kernel also needs F16C, enabled for it
// alone and checked at run time. The build forbids contraction, so the int8
// multiply and divide round apart as the portable kernel's do.
#include <immintrin.h>

#include "mirldb-core/src/vector/row_decode.h"

namespace mirldb::vector::row_decode {
namespace {

// Halves with an all-ones exponent and a non-zero fraction: NaNs, whose
// payload the hardware keeps and the portable kernel drops.
bool any_nan(__m128i halves) {
  const __m128i magnitude = _mm_and_si128(halves, _mm_set1_epi16(0x7FFF));
  return _mm_movemask_epi8(_mm_cmpgt_epi16(magnitude, _mm_set1_epi16(0x7C00))) != 0;
}

}  // namespace

__attribute__((target("f16c"))) void float16_avx2(const std::uint8_t* bytes, std::size_t n,
                                                   float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    if (any_nan(halves)) {
      float16_portable(bytes + 2 * i, 8, out + i);
      continue;
    }
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
  }
  float16_portable(bytes + 2 * i, n - i, out + i);
}

void int8_avx2(const std::int8_t* codes, std::size_t n, float scale, float* out) {
  const __m256 scales = _mm256_set1_ps(scale);
  const __m256 divisor = _mm256_set1_ps(127.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(eight));
    _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_mul_ps(values, scales), divisor));
  }
  int8_portable(codes + i, n - i, scale, out + i);
}

}  // namespace mirldb::vector::row_decode
