#include "spindrel/src/householder_qr.h"

#include <cassert>
#include <cmath>

#include "base/src/pool.h"

namespace spindrel::linalg {
namespace {

// Fixed-order dot product: four interleaved partial sums, combined as
// (s0 + s1) + (s2 + s3), then the remainder in order.
double dot(const double* a, const double* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 = s0 + a[i] * b[i];
    s1 = s1 + a[i + 1] * b[i + 1];
    s2 = s2 + a[i + 2] * b[i + 2];
    s3 = s3 + a[i + 3] * b[i + 3];
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// column -= (beta * (v . column)) * v over `len` entries.
void reflect(const double* v, double beta, double* column, std::size_t len) {
  double f = beta * dot(v, column, len);
  if (f == 0.0) return;
  for (std::size_t i = 0; i < len; ++i) column[i] = column[i] - f * v[i];
}

// Applies body(j) to columns [begin, end), on the pool when the work is large.
// Splitting never changes a result: each column is computed by one call.
template <typename Body>
void for_columns(std::size_t begin, std::size_t end, std::size_t column_len, Body body) {
  std::size_t count = end - begin;
  if (count * column_len < 32768) {
    for (std::size_t j = begin; j < end; ++j) body(j);
    return;
  }
  std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(column_len, 1));
  base::pool::parallel_for(count, grain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = begin + lo; j < begin + hi; ++j) body(j);
  });
}

}  // namespace

QrFactors householder_qr(std::vector<double> a, std::size_t n) {
  assert(a.size() == n * n);
  // Reflector k is I - beta[k] v v^T with v stored in a[k..n-1] of column k.
  std::vector<double> beta(n, 0.0);
  std::vector<double> diagonal(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    double* x = a.data() + k * n + k;
    std::size_t len = n - k;
    double norm = std::sqrt(dot(x, x, len));
    if (norm == 0.0) {
      diagonal[k] = 0.0;
      beta[k] = 0.0;
      continue;
    }
    // alpha takes the sign opposite to x0 so that v0 = x0 - alpha never cancels.
    double alpha = x[0] >= 0.0 ? -norm : norm;
    x[0] = x[0] - alpha;
    double vv = dot(x, x, len);
    beta[k] = vv > 0.0 ? 2.0 / vv : 0.0;
    diagonal[k] = alpha;
    const double b = beta[k];
    for_columns(k + 1, n, len, [&](std::size_t j) { reflect(x, b, a.data() + j * n + k, len); });
  }

  // Q = H_0 H_1 ... H_{n-1}, accumulated from the last reflector on; H_k only
  // touches rows and columns from k on, where the partial product differs from I.
  std::vector<double> q(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
  for (std::size_t step = n; step-- > 0;) {
    const std::size_t k = step;
    if (beta[k] == 0.0) continue;
    const double* v = a.data() + k * n + k;
    const double b = beta[k];
    const std::size_t len = n - k;
    for_columns(k, n, len, [&](std::size_t j) { reflect(v, b, q.data() + j * n + k, len); });
  }
  return QrFactors{std::move(q), std::move(diagonal)};
}

}  // namespace spindrel::linalg
