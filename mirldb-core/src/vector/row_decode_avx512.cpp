// Compiled with AVX-512 (F, BW, VL, DQ); the conversion of binary16 is part
// of AVX-512F. The build forbids contraction, so the int8 multiply and
// divide round apart as the portable kernel's do.
#include <immintrin.h>

#include "mirldb-core/src/vector/row_decode.h"

// g++ 12's _mm512_cvtph_ps starts from an undefined vector, which that
// release reports as maybe uninitialized once inlined here.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace mirldb::vector::row_decode {

void float16_avx512(const std::uint8_t* bytes, std::size_t n, float* out) {
  const __m256i magnitude_mask = _mm256_set1_epi16(0x7FFF);
  const __m256i infinity = _mm256_set1_epi16(0x7C00);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i halves = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2 * i));
    // NaNs keep their payload in hardware; the portable kernel drops it.
    if (_mm256_cmpgt_epi16_mask(_mm256_and_si256(halves, magnitude_mask), infinity) != 0) {
      float16_portable(bytes + 2 * i, 16, out + i);
      continue;
    }
    _mm512_storeu_ps(out + i, _mm512_cvtph_ps(halves));
  }
  float16_portable(bytes + 2 * i, n - i, out + i);
}

void int8_avx512(const std::int8_t* codes, std::size_t n, float scale, float* out) {
  const __m512 scales = _mm512_set1_ps(scale);
  const __m512 divisor = _mm512_set1_ps(127.0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
    const __m512 values = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(sixteen));
    _mm512_storeu_ps(out + i, _mm512_div_ps(_mm512_mul_ps(values, scales), divisor));
  }
  int8_portable(codes + i, n - i, scale, out + i);
}

}  // namespace mirldb::vector::row_decode
