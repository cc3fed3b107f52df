// Single-precision matrix products through OpenBLAS, kept single-threaded so
// that BLAS never competes with the worker pool for cores.
#pragma once

#include <cstddef>

namespace spindrel::dense {

// C (m x n) = A (m x k) * B^T, B being n x k; all row-major and contiguous.
// C is overwritten. Safe to call from several threads at once.
void multiply_transposed(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                         std::size_t k);

}  // namespace spindrel::dense
