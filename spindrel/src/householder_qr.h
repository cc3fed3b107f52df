// Unblocked Householder QR of a square double-precision matrix, written out so
// that its result depends on nothing but the input: every column is updated by
// one task in a fixed order of operations, so the worker pool's size and
// scheduling never change a bit of the output.
#pragma once

#include <cstddef>
#include <vector>

namespace spindrel::linalg {

struct QrFactors {
  // Q explicitly, n x n, column-major (element (i, j) at j * n + i).
  std::vector<double> q;
  // The diagonal of the triangular factor T, n values.
  std::vector<double> t_diagonal;
};

// Factors the column-major n x n matrix `a` (consumed) as A = Q T.
QrFactors householder_qr(std::vector<double> a, std::size_t n);

}  // namespace spindrel::linalg
