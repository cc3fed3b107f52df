// AVX2 scan kernel: one code byte of a 32-row block per register.
#include "spindrel/src/scan_simd.h"

namespace spindrel::search::kernels {

std::uint64_t search_multi_query_avx2(const ScanArgs& a) { return search_blocks<Avx2Lanes>(a); }

std::size_t score_blocks_avx2(const ScanArgs& a, std::size_t block_begin, std::size_t block_end,
                              float* out, std::size_t stride) {
  return score_blocks<Avx2Lanes>(a, block_begin, block_end, out, stride);
}

}  // namespace spindrel::search::kernels
