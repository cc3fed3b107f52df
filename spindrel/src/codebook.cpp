/*
 * Computes scalar quantizer tables for a symmetric Beta law stretched onto [-1, 1], and quantiles
 * of the unstretched law. An iteration in double precision alternates between cell edges and cell
 * means, taking each cell's mass from the cdf and its first moment from adaptive integration; the
 * result is narrowed to float only at the end. A process-wide cache computes each pair of bit
 * width and dimension once and shares the table between threads.
 */
#include "spindrel/src/codebook.h"

#include <boost/math/distributions/beta.hpp>

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "spindrel/src/error.h"

namespace spindrel::codebook {
namespace {

// Errors come back as NaN values instead of exceptions: the library throws none.
using Policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::rounding_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;
using Beta = boost::math::beta_distribution<double, Policy>;

// The cast comes before the subtraction, so dim 0 gives -0.5 instead of wrapping around. Dim 1
// gives 0, and make_beta refuses both; dim 8 gives 3.5.
double alpha_for(std::size_t dim) { return (static_cast<double>(dim) + (-1.0)) * 0.5; }

Beta make_beta(std::size_t dim) {
  double alpha = alpha_for(dim);
  if (!(std::isfinite(alpha) && alpha > 0.0)) {
    invariant_failed("codebook: invalid Beta shape for dim " + std::to_string(dim));
  }
  return Beta(alpha, alpha);
}

class CoordinateLaw {
 public:
  explicit CoordinateLaw(std::size_t dim) : beta_(make_beta(dim)) {}

  double cdf(double x) const { return boost::math::cdf(beta_, (x + 1.0) * 0.5); }
  // x times the coordinate density p(x) = 0.5 f_B((x + 1) / 2).
  double weighted_density(double x) const {
    return (boost::math::pdf(beta_, (x + 1.0) * 0.5) * x) * 0.5;
  }

 private:
  Beta beta_;
};

// Compares one Simpson estimate with the sum over two halves and recurses where they disagree.
// Known endpoint and midpoint values are passed down, so each level evaluates g at just two new
// points.
template <typename F>
double simpson_rec(const F& g, double lo, double hi, double g_lo, double g_hi, double g_mid,
                   double whole, double tolerance, int depth) {
  double mid = (lo + hi) * 0.5;
  double left_mid = (lo + mid) * 0.5;
  double right_mid = (mid + hi) * 0.5;
  double g_left = g(left_mid);
  double g_right = g(right_mid);
  double left = ((4.0 * g_left + g_lo) + g_mid) * ((mid - lo) / 6.0);
  double right = ((4.0 * g_right + g_mid) + g_hi) * ((hi - mid) / 6.0);
  double total = left + right;
  double diff = total - whole;
  // Halving the step cuts Simpson's error about 16 times, so diff is near 15 times the error left
  // in total; adding diff / 15 removes its leading part.
  if (depth == 0 || std::fabs(diff) < 15.0 * tolerance) return total + diff / 15.0;
  return simpson_rec(g, lo, mid, g_lo, g_mid, g_left, left, tolerance / 2.0, depth - 1) +
         simpson_rec(g, mid, hi, g_mid, g_hi, g_right, right, tolerance / 2.0, depth - 1);
}

// Adaptive Simpson integral of g over [lo, hi] (depth limit 50, tolerance 1e-14).
template <typename F>
double adaptive_simpson(const F& g, double lo, double hi) {
  double mid = (lo + hi) * 0.5;
  double g_lo = g(lo), g_hi = g(hi), g_mid = g(mid);
  double whole = ((4.0 * g_mid + g_lo) + g_hi) * ((hi - lo) / 6.0);
  return simpson_rec(g, lo, hi, g_lo, g_hi, g_mid, whole, 1e-14, 50);
}

std::vector<double> lloyd_max(std::size_t levels, std::size_t dim) {
  CoordinateLaw law(dim);
  const double alpha = alpha_for(dim);
  // This reduces to 3 / sqrt(2 dim). For dim 8 it is 0.75, so four levels start at -0.75, -0.25,
  // 0.25 and 0.75.
  const double spread = 3.0 * std::sqrt(2.0 * alpha / (((1.0 + 2.0 * alpha) * 4.0) * alpha));
  std::vector<double> centroids(levels);
  const double denominator = static_cast<double>(levels - 1);
  for (std::size_t i = 0; i < levels; ++i) {
    centroids[i] = (static_cast<double>(i) * (2.0 * spread)) / denominator - spread;
  }
  auto g = [&law](double x) { return law.weighted_density(x); };
  std::vector<double> edges(levels + 1);
  std::vector<double> next(levels);
  for (int iteration = 1;; ++iteration) {
    // The outer edges are the ends of the law's support, so the cells together cover its whole
    // mass.
    edges[0] = -1.0;
    edges[levels] = 1.0;
    for (std::size_t i = 0; i + 1 < levels; ++i) {
      edges[i + 1] = (centroids[i] + centroids[i + 1]) * 0.5;
    }
    double delta = 0.0;
    for (std::size_t i = 0; i < levels; ++i) {
      double lo = edges[i], hi = edges[i + 1];
      // The first moment divided by this mass is the cell's mean, the point with the least squared
      // error for that cell.
      double mass = law.cdf(hi) - law.cdf(lo);
      // A vanishing cell keeps its centroid instead of dividing by ~0.
      next[i] = mass < 1e-15 ? centroids[i] : adaptive_simpson(g, lo, hi) / mass;
      double change = std::fabs(centroids[i] - next[i]);
      if (change > delta) delta = change;  // NaN never wins
    }
    // Swapping before the stop test means the newest centroids are returned.
    centroids.swap(next);
    if (delta < 1e-12 || iteration >= 200) break;
  }
  return centroids;
}

}  // namespace

Codebook codebook(std::size_t bit_width, std::size_t dim) {
  // Two bits give 4 centroids and 3 boundaries. A width of 0 would make the starting grid divide
  // by zero.
  const std::size_t levels = std::size_t{1} << bit_width;
  std::vector<double> centroids = lloyd_max(levels, dim);
  Codebook out;
  out.centroids.reserve(levels);
  out.boundaries.reserve(levels - 1);
  for (std::size_t i = 0; i < levels; ++i) out.centroids.push_back(static_cast<float>(centroids[i]));
  for (std::size_t i = 0; i + 1 < levels; ++i) {
    out.boundaries.push_back(static_cast<float>((centroids[i] + centroids[i + 1]) * 0.5));
  }
  return out;
}

std::shared_ptr<const Codebook> shared_codebook(std::size_t bit_width, std::size_t dim) {
  struct Entry {
    std::once_flag once;
    std::shared_ptr<const Codebook> value;
  };
  static std::mutex mutex;
  static std::map<std::pair<std::size_t, std::size_t>, std::shared_ptr<Entry>> cache;
  std::shared_ptr<Entry> entry;
  {
    // The lock covers only the map lookup, so a slow computation for one key does not hold up
    // callers of another.
    std::lock_guard lock(mutex);
    auto& slot = cache[{bit_width, dim}];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // Callers with the same key wait here for the first one. If an exception leaves the computation,
  // the flag stays unset and the next call tries again.
  std::call_once(entry->once, [&] {
    entry->value = std::make_shared<const Codebook>(codebook(bit_width, dim));
  });
  return entry->value;
}

// The result is on the [0, 1] scale, so callers map it to a coordinate with 2q - 1; p = 0.5 gives
// 0.5, which is coordinate 0.
double beta_quantile(std::size_t dim, double p) {
  return boost::math::quantile(make_beta(dim), p);
}

}  // namespace spindrel::codebook
