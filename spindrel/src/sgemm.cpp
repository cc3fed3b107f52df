/*
 * Computes one row-major product through cblas_sgemm, pinning OpenBLAS to one thread before the
 * first call and settling empty shapes without BLAS.
 */
#include "spindrel/src/sgemm.h"

#include <cblas.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <mutex>

namespace spindrel::dense {

void multiply_transposed(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                         std::size_t k) {
  static std::once_flag single_threaded;
  std::call_once(single_threaded, [] { openblas_set_num_threads(1); });
  if (m == 0 || n == 0) return;
  // With no inner terms each sum is 0, and the k passed below as leading dimension would be 0,
  // which BLAS rejects.
  if (k == 0) {
    std::fill(c, c + m * n, 0.0f);
    return;
  }
  assert(m <= INT_MAX && n <= INT_MAX && k <= INT_MAX);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0f, a, static_cast<int>(k), b, static_cast<int>(k), 0.0f, c,
              static_cast<int>(n));
}

}  // namespace spindrel::dense
