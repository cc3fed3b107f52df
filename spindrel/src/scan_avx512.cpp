// AVX-512BW scan kernel: two code bytes of a 32-row block per register. Its
// estimates equal the AVX2 kernel's bit for bit (the same exact 16-bit sums,
// the same fused multiply-add per chunk), and like it, it counts each block
// the mask rules out once.
// GCC 12 reports the deliberately undefined operands of its own AVX-512
// intrinsics (_mm512_undefined_*) as uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "spindrel/src/scan_simd.h"

namespace spindrel::search::kernels {

std::uint64_t search_multi_query_avx512bw(const ScanArgs& a) {
  return search_blocks<Avx512Lanes>(a);
}

std::size_t score_blocks_avx512bw(const ScanArgs& a, std::size_t block_begin,
                                  std::size_t block_end, float* out, std::size_t stride) {
  return score_blocks<Avx512Lanes>(a, block_begin, block_end, out, stride);
}

}  // namespace spindrel::search::kernels
