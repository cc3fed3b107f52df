/*
 * Maps an instruction-set level to its pair of search and score functions, and reports whether
 * this file was built with optimisation.
 */
#include "spindrel/src/scan_kernels.h"

namespace spindrel::search::kernels {

Kernel kernel_for(base::cpu::KernelLevel level) {
  // Indexed by KernelLevel: portable, AVX2, AVX-512.
  static constexpr Kernel kTable[] = {
      {search_multi_query_scalar, score_blocks_scalar},
      {search_multi_query_avx2, score_blocks_avx2},
      {search_multi_query_avx512bw, score_blocks_avx512bw},
  };
  // The level is used unchecked, so its values must follow the row order.
  return kTable[static_cast<int>(level)];
}

Kernel active_kernel() { return kernel_for(base::cpu::active_level()); }

const char* build_profile() {
#if defined(__OPTIMIZE__)
  return "release";
#else
  return "debug";
#endif
}

}  // namespace spindrel::search::kernels
