#include "mirldb-core/src/vector/ann.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <immintrin.h>

#include "base/src/pool.h"
#include "mirldb-core/src/vector/ann_kernels.h"
#include "spindrel/src/sgemm.h"

namespace mirldb::vector {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();

// Centres are scored sixteen at a time from a transposed copy (the layout of
// ann_kernels.h): one pass over a row's components feeds sixteen independent
// sums, each adding its own terms in component order, so every score equals
// dot_f32 bit for bit.
using ann_kernels::kLanes;

// Rows per kernel call of the assignment.
constexpr std::size_t kRows = 4;

std::size_t block_count(std::size_t count) { return (count + kLanes - 1) / kLanes; }

std::vector<float> transpose_centres(std::span<const float> centres, std::size_t count,
                                     std::size_t dim) {
  std::vector<float> out(block_count(count) * dim * kLanes, 0.0f);
  for (std::size_t c = 0; c < count; ++c) {
    float* lane = out.data() + (c / kLanes) * dim * kLanes + (c % kLanes);
    const float* centre = centres.data() + c * dim;
    for (std::size_t i = 0; i < dim; ++i) lane[i * kLanes] = centre[i];
  }
  return out;
}

// The first of `count` scores that is strictly largest (NaN never wins);
// 0 when none exceeds -inf.
inline std::uint32_t first_best(const float* scores, std::size_t count) {
  float best = kNegInf;
  std::uint32_t best_index = 0;
  for (std::size_t c = 0; c < count; ++c) {
    if (scores[c] > best) {
      best = scores[c];
      best_index = static_cast<std::uint32_t>(c);
    }
  }
  return best_index;
}

// An entry whose length is not `dim` (never one of a ClusterSource), scored
// the plain way.
std::uint32_t best_centre_plain(std::span<const float> x, std::span<const float> centres,
                                std::size_t count, std::size_t dim) {
  float best = kNegInf;
  std::uint32_t best_index = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const float s = dot_f32(x, centres.subspan(c * dim, dim));
    if (s > best) {
      best = s;
      best_index = static_cast<std::uint32_t>(c);
    }
  }
  return best_index;
}

// Entries per task of the seeding passes; fixed so that the per-block minima,
// merged in block order, never depend on the pool.
constexpr std::size_t kSeedBlock = 1024;

// Seeding order of entries: the smaller best similarity first, the earlier
// entry on ties (equal values, -0.0 and +0.0 alike).
struct SeedKey {
  float value = std::numeric_limits<float>::infinity();
  std::size_t index = std::numeric_limits<std::size_t>::max();

  bool none() const { return index == std::numeric_limits<std::size_t>::max(); }
  friend bool operator<(const SeedKey& a, const SeedKey& b) {
    if (b.none()) return !a.none();
    if (a.none()) return false;
    if (a.value < b.value) return true;
    if (b.value < a.value) return false;
    return a.index < b.index;
  }
};

struct BlockMinima {
  SeedKey first, second;
  void offer(SeedKey key) {
    if (key < first) {
      second = first;
      first = key;
    } else if (key < second) {
      second = key;
    }
  }
};

// Farthest-point seeding: entry 0 first, then repeatedly the unchosen entry
// whose best similarity to the chosen centres is smallest (first on ties).
//
// Bests are raised lazily: an entry's best only grows as centres are added,
// so a best that has not seen the latest centres is a lower bound of its
// value. A step brings up to date the entry with the smallest such bound,
// then every entry whose bound is below that entry's value; entries left
// alone cannot come first. Each entry takes the centres it has not seen in
// the order they were chosen, as the eager loop would, and its (entry,
// centre) scores are computed at most once, many centres per kernel call.
std::vector<std::size_t> seed_centres(const float* rows, std::size_t n, std::size_t dim,
                                      std::size_t k) {
  k = std::min(k, n);
  const ann_kernels::ScoreFn score = ann_kernels::score();
  std::vector<std::size_t> chosen_order;
  chosen_order.reserve(k);
  std::vector<float> best(n, kNegInf);
  std::vector<std::uint32_t> seen(n, 0);  // centres each best has taken
  std::vector<std::uint8_t> chosen(n, 0);
  std::vector<float> transposed(block_count(k) * dim * kLanes, 0.0f);
  const std::size_t blocks = (n + kSeedBlock - 1) / kSeedBlock;
  std::vector<BlockMinima> minima(blocks);

  const auto choose = [&](std::size_t e) {
    const std::size_t c = chosen_order.size();
    chosen_order.push_back(e);
    chosen[e] = 1;
    float* lane = transposed.data() + (c / kLanes) * dim * kLanes + (c % kLanes);
    for (std::size_t i = 0; i < dim; ++i) lane[i * kLanes] = rows[e * dim + i];
  };
  // Raises the bests of `stale` (entries ordered by how many centres they
  // have seen, fewest first) with the centres each has not seen, in the order
  // the centres were chosen; a few entries per kernel call.
  const auto bring_up_to_date = [&](std::span<const std::size_t> stale,
                                    std::vector<float>& scores) {
    const std::size_t to = chosen_order.size();
    const std::size_t b1 = block_count(to);
    for (std::size_t g = 0; g < stale.size(); g += kRows) {
      const std::size_t together = std::min(kRows, stale.size() - g);
      const std::size_t b0 = seen[stale[g]] / kLanes;
      const std::size_t stride = (b1 - b0) * kLanes;
      scores.resize(together * stride);
      const float* xs[kRows];
      for (std::size_t q = 0; q < together; ++q) xs[q] = rows + stale[g + q] * dim;
      score(xs, together, transposed.data() + b0 * dim * kLanes, b1 - b0, dim, scores.data(),
            stride);
      for (std::size_t q = 0; q < together; ++q) {
        const std::size_t e = stale[g + q];
        float b = best[e];
        for (std::size_t c = seen[e]; c < to; ++c) {
          const float s = scores[q * stride + c - b0 * kLanes];
          if (s > b) b = s;
        }
        best[e] = b;
        seen[e] = static_cast<std::uint32_t>(to);
      }
    }
  };
  const auto merged = [&] {
    SeedKey overall;
    for (const BlockMinima& m : minima) {
      if (m.first < overall) overall = m.first;
    }
    return overall;
  };

  choose(0);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t e = b * kSeedBlock; e < std::min(n, (b + 1) * kSeedBlock); ++e) {
      if (!chosen[e]) minima[b].offer(SeedKey{best[e], e});
    }
  }
  std::vector<float> scores;
  while (chosen_order.size() < k && chosen_order.size() < n) {
    const SeedKey lowest_bound = merged();
    if (lowest_bound.none()) break;
    const std::size_t t = chosen_order.size();
    if (seen[lowest_bound.index] < t) {
      const std::size_t one[1] = {lowest_bound.index};
      bring_up_to_date(one, scores);
    }
    const SeedKey bar{best[lowest_bound.index], lowest_bound.index};
    base::pool::parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
      thread_local std::vector<float> local;
      thread_local std::vector<std::size_t> stale;
      for (std::size_t b = begin; b < end; ++b) {
        const std::size_t lo = b * kSeedBlock;
        const std::size_t hi = std::min(n, lo + kSeedBlock);
        stale.clear();
        for (std::size_t e = lo; e < hi; ++e) {
          if (!chosen[e] && seen[e] < t && SeedKey{best[e], e} < bar) stale.push_back(e);
        }
        std::stable_sort(stale.begin(), stale.end(),
                         [&](std::size_t x, std::size_t y) { return seen[x] < seen[y]; });
        bring_up_to_date(stale, local);
        BlockMinima m;
        for (std::size_t e = lo; e < hi; ++e) {
          if (!chosen[e]) m.offer(SeedKey{best[e], e});
        }
        minima[b] = m;
      }
    });
    const SeedKey next = merged();
    if (next.none()) break;
    choose(next.index);
    BlockMinima& holder = minima[next.index / kSeedBlock];
    holder.first = holder.second;
    holder.second = SeedKey{};
  }
  return chosen_order;
}

// Centre of each cluster with members: the double-precision mean of its
// members' rows (summed in entry order), narrowed to single precision.
// Clusters are summed side by side, each from its own members' whole rows.
void recompute_centres(std::span<const ClusterSourceEntry> entries,
                       std::span<const std::uint32_t> assignment, std::vector<float>& centres,
                       std::size_t count, std::size_t dim) {
  // Members of each cluster in entry order.
  std::vector<std::size_t> first(count + 1, 0);
  for (std::uint32_t c : assignment) ++first[c + 1];
  for (std::size_t c = 0; c < count; ++c) first[c + 1] += first[c];
  std::vector<std::size_t> members(assignment.size());
  {
    std::vector<std::size_t> at(first.begin(), first.end() - 1);
    for (std::size_t e = 0; e < assignment.size(); ++e) members[at[assignment[e]]++] = e;
  }
  base::pool::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<double> sum(dim);
    for (std::size_t c = begin; c < end; ++c) {
      if (first[c] == first[c + 1]) continue;  // keeps its centre
      std::fill(sum.begin(), sum.end(), 0.0);
      for (std::size_t m = first[c]; m < first[c + 1]; ++m) {
        const std::span<const float> x = entries[members[m]].vector;
        const std::size_t len = std::min(dim, x.size());
        for (std::size_t i = 0; i < len; ++i) sum[i] += static_cast<double>(x[i]);
      }
      const double n = static_cast<double>(first[c + 1] - first[c]);
      for (std::size_t i = 0; i < dim; ++i) centres[c * dim + i] = static_cast<float>(sum[i] / n);
    }
  });
}

// Norm of each row (dim values), rounded up by far more than its
// double-precision error; +inf for a row with a value that is not finite or
// a norm large enough for a product to overflow.
constexpr double kNormInflation = 1.0 + 1e-9;
constexpr double kMaxScreenedNorm = 1e15;

double screening_norm(const float* v, std::size_t dim) {
  double sum = 0.0;
  bool finite = true;
  for (std::size_t i = 0; i < dim; ++i) {
    finite = finite && std::isfinite(v[i]);
    sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  }
  const double norm = std::sqrt(sum) * kNormInflation;
  return finite && norm < kMaxScreenedNorm ? norm : std::numeric_limits<double>::infinity();
}

std::vector<double> screening_norms(const float* rows, std::size_t n, std::size_t dim) {
  std::vector<double> norms(n);
  base::pool::parallel_for(n, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) norms[e] = screening_norm(rows + e * dim, dim);
  });
  return norms;
}

// out[p] = dot_f32 of xs[p] and cs[p] (dim values each), the sums side by
// side so that they do not wait for each other.
constexpr std::size_t kPairsTogether = 8;
void dot_pairs(const float* const* xs, const float* const* cs, std::size_t m, std::size_t dim,
               float* out) {
  float acc[kPairsTogether];
  for (float& a : acc) a = -0.0f;
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t p = 0; p < m; ++p) acc[p] = acc[p] + xs[p][i] * cs[p][i];
  }
  std::copy_n(acc, m, out);
}

// The k-means assignment of a build: assign_all over the source's rows, with
// most scores screened out by a matrix product.
//
// A dot product of x and c summed in any order, with or without fused
// multiply-adds, lies within gamma |x| |c| (plus a term for subnormal values)
// of the exact one; so does the sequential single-precision sum that decides,
// and the two lie within twice that of each other. From one matrix product,
// a centre whose score plus that margin stays below another centre's score
// less its margin has a sequential score strictly below that centre's: it
// can neither win nor tie. The sequential scores of the centres left decide,
// the first strictly largest winning, so the result is assign_all's. Rows or
// centres with values that are not finite, or norms that could overflow, are
// scored by the kernels as assign_all scores them.
std::vector<std::uint32_t> screened_assign(const float* rows, std::span<const double> norms,
                                           std::size_t dim, std::span<const float> centres,
                                           std::size_t count) {
  const std::size_t n = norms.size();
  std::vector<std::uint32_t> out(n, 0);
  double largest_centre_norm = 0.0;
  for (std::size_t c = 0; c < count; ++c) {
    largest_centre_norm =
        std::max(largest_centre_norm, screening_norm(centres.data() + c * dim, dim));
  }
  const bool centres_screened = std::isfinite(largest_centre_norm);
  const double u = std::ldexp(1.0, -24);
  const double terms = static_cast<double>(dim);
  const double twice_gamma = 2.0 * 1.01 * terms * u / (1.0 - terms * u);
  // Subnormal products, also when flushed to zero: at most 2^-126 times the
  // larger factor's magnitude per term.
  const double subnormal = terms * std::ldexp(1.0, -124);

  const std::vector<float> transposed = transpose_centres(centres, count, dim);
  const std::size_t blocks = block_count(count);
  const ann_kernels::ScoreFn score = ann_kernels::score();
  // Rows per matrix product: about a megabyte of scores.
  const std::size_t chunk = std::clamp<std::size_t>(262144 / count, 16, 256);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  base::pool::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    // Kept by each worker thread across calls: fresh pages for every task
    // would cost more than the scoring.
    thread_local std::vector<float> approx;
    thread_local std::vector<float> scores;
    thread_local std::vector<std::pair<std::size_t, std::uint32_t>> pairs;  // (row, candidate)
    thread_local std::vector<float> exact;
    thread_local std::vector<std::size_t> plain;
    approx.resize(chunk * count);
    scores.resize(kRows * blocks * kLanes);
    for (std::size_t h = begin; h < end; ++h) {
      const std::size_t first = h * chunk;
      const std::size_t m = std::min(chunk, n - first);
      pairs.clear();
      plain.clear();
      if (centres_screened) {
        spindrel::dense::multiply_transposed(rows + first * dim, centres.data(), approx.data(), m,
                                             count, dim);
      }
      for (std::size_t r = 0; r < m; ++r) {
        const std::size_t e = first + r;
        if (!centres_screened || !std::isfinite(norms[e])) {
          plain.push_back(e);
          continue;
        }
        // One margin for every centre of the row: that of the largest centre norm.
        const float* a = approx.data() + r * count;
        const double margin = twice_gamma * norms[e] * largest_centre_norm +
                              subnormal * (norms[e] + largest_centre_norm + 1.0);
        float top = a[0];
        for (std::size_t c = 1; c < count; ++c) top = std::max(top, a[c]);
        // Candidates: a[c] + margin >= top - margin, the bar rounded down.
        const float bar = std::nextafter(
            static_cast<float>(static_cast<double>(top) - 2.0 * margin),
            -std::numeric_limits<float>::infinity());
        const std::size_t before = pairs.size();
        for (std::size_t c = 0; c < count; ++c) {
          if (a[c] >= bar) pairs.emplace_back(e, static_cast<std::uint32_t>(c));
        }
        // A lone candidate is strictly above every other centre.
        if (pairs.size() - before == 1) {
          out[e] = pairs.back().second;
          pairs.pop_back();
        }
      }
      exact.resize(pairs.size());
      for (std::size_t p = 0; p < pairs.size(); p += kPairsTogether) {
        const std::size_t together = std::min(kPairsTogether, pairs.size() - p);
        const float* xs[kPairsTogether];
        const float* cs[kPairsTogether];
        for (std::size_t q = 0; q < together; ++q) {
          xs[q] = rows + pairs[p + q].first * dim;
          cs[q] = centres.data() + static_cast<std::size_t>(pairs[p + q].second) * dim;
        }
        dot_pairs(xs, cs, together, dim, exact.data() + p);
      }
      // Candidates of a row are side by side in centre order.
      for (std::size_t p = 0; p < pairs.size();) {
        const std::size_t e = pairs[p].first;
        float best = kNegInf;
        std::uint32_t best_index = pairs[p].second;
        for (; p < pairs.size() && pairs[p].first == e; ++p) {
          if (exact[p] > best) {
            best = exact[p];
            best_index = pairs[p].second;
          }
        }
        out[e] = best_index;
      }
      for (std::size_t g = 0; g < plain.size(); g += kRows) {
        const std::size_t together = std::min(kRows, plain.size() - g);
        const float* xs[kRows];
        for (std::size_t q = 0; q < together; ++q) xs[q] = rows + plain[g + q] * dim;
        score(xs, together, transposed.data(), blocks, dim, scores.data(), blocks * kLanes);
        for (std::size_t q = 0; q < together; ++q) {
          out[plain[g + q]] = first_best(scores.data() + q * blocks * kLanes, count);
        }
      }
    }
  });
  return out;
}

std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;  // NaN and negatives
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

float dot_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float acc = -0.0f;
  for (std::size_t i = 0; i < n; ++i) acc = acc + a[i] * b[i];
  return acc;
}

std::vector<float> rotate(std::span<const float> v, std::span<const float> matrix,
                          std::size_t dim) {
  assert(matrix.size() >= dim * dim);
  const std::size_t len = std::min(v.size(), dim);
  std::vector<float> out(dim, 0.0f);
  for (std::size_t r = 0; r < dim; ++r) {
    const float* row = matrix.data() + r * dim;
    float acc = 0.0f;
    for (std::size_t i = 0; i < len; ++i) acc = acc + v[i] * row[i];
    out[r] = acc;
  }
  return out;
}

std::vector<ClusterSourceEntry> ClusterSource::entries() const {
  std::vector<ClusterSourceEntry> out;
  out.reserve(chunk_ids.size());
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    out.push_back(ClusterSourceEntry{
        chunk_ids[i], stable_ids[i],
        std::span<const float>(vectors.data() + i * dim, dim)});
  }
  return out;
}

std::vector<std::uint32_t> assign_all(std::span<const ClusterSourceEntry> entries,
                                      std::span<const float> centres, std::size_t cluster_count,
                                      std::size_t dim) {
  std::vector<std::uint32_t> out(entries.size(), 0);
  if (cluster_count == 0 || entries.empty()) return out;
  const std::vector<float> transposed = transpose_centres(centres, cluster_count, dim);
  const std::size_t blocks = block_count(cluster_count);
  const ann_kernels::ScoreFn score = ann_kernels::score();
  const std::size_t groups = (entries.size() + kRows - 1) / kRows;
  base::pool::parallel_for(groups, 16, [&](std::size_t begin, std::size_t end) {
    std::vector<float> scores(kRows * blocks * kLanes);
    for (std::size_t g = begin; g < end; ++g) {
      const float* rows[kRows];
      std::size_t at[kRows];
      std::size_t taken = 0;
      for (std::size_t e = g * kRows; e < std::min(entries.size(), (g + 1) * kRows); ++e) {
        if (entries[e].vector.size() != dim) {
          out[e] = best_centre_plain(entries[e].vector, centres, cluster_count, dim);
          continue;
        }
        rows[taken] = entries[e].vector.data();
        at[taken++] = e;
      }
      if (taken == 0) continue;
      score(rows, taken, transposed.data(), blocks, dim, scores.data(), blocks * kLanes);
      for (std::size_t r = 0; r < taken; ++r) {
        out[at[r]] = first_best(scores.data() + r * blocks * kLanes, cluster_count);
      }
    }
  });
  return out;
}

std::uint64_t ann_requested_clusters(std::optional<std::uint64_t> clusters, std::size_t n) {
  return clusters ? *clusters : saturating_u64(std::round(std::sqrt(static_cast<double>(n))));
}

std::uint64_t ann_cluster_count(std::optional<std::uint64_t> clusters, std::size_t n) {
  const std::uint64_t k = ann_requested_clusters(clusters, n);
  if (k == 0) return 1;
  const std::uint64_t rows = std::max<std::uint64_t>(n, 1);
  return std::min<std::uint64_t>({k, rows, kMaxAnnClusters});
}

std::uint64_t ann_nprobe(std::optional<std::uint64_t> session_nprobe,
                         std::optional<std::uint64_t> option_nprobe, std::size_t cluster_count) {
  if (session_nprobe) return *session_nprobe;
  if (option_nprobe) return *option_nprobe;
  return saturating_u64(std::ceil(std::sqrt(static_cast<double>(cluster_count))));
}

std::uint64_t ann_nprobe_effective(std::uint64_t nprobe, std::uint64_t cluster_count) {
  return nprobe == 0 ? 1 : std::min(nprobe, cluster_count);
}

ClusterIndex::ClusterIndex(std::vector<float> centres,
                           std::vector<std::vector<std::uint64_t>> postings,
                           std::optional<std::vector<float>> rotation, std::size_t dim)
    : centres_(std::move(centres)),
      postings_(std::move(postings)),
      rotation_(std::move(rotation)),
      dim_(dim) {
  assert(centres_.size() == postings_.size() * dim_);
  assert(!rotation_ || rotation_->size() == dim_ * dim_);
  for (const auto& list : postings_) posted_id_count_ += list.size();
  centres_t_ = transpose_centres(centres_, postings_.size(), dim_);
  if (rotation_) rotation_t_ = transpose_centres(*rotation_, dim_, dim_);
}

ClusterIndex ClusterIndex::build(const ClusterSource& source, std::uint64_t k) {
  const std::size_t dim = source.dim;
  const std::vector<ClusterSourceEntry> entries = source.entries();
  assert(!entries.empty());
  assert(source.vectors.size() == entries.size() * dim);

  const std::vector<std::size_t> seeds =
      seed_centres(source.vectors.data(), entries.size(), dim,
                   static_cast<std::size_t>(std::clamp<std::uint64_t>(k, 1, entries.size())));
  const std::size_t count = seeds.size();
  std::vector<float> centres(count * dim, 0.0f);
  for (std::size_t c = 0; c < count; ++c) {
    const std::span<const float> v = entries[seeds[c]].vector;
    std::copy_n(v.begin(), std::min(v.size(), dim), centres.begin() + c * dim);
  }

  const std::vector<double> norms = screening_norms(source.vectors.data(), entries.size(), dim);
  std::vector<std::uint32_t> assignment(entries.size(), kUnassigned);
  for (int r = 0; r < kMaxKmeansRecomputations; ++r) {
    std::vector<std::uint32_t> next =
        screened_assign(source.vectors.data(), norms, dim, centres, count);
    if (next == assignment) break;
    assignment = std::move(next);
    recompute_centres(entries, assignment, centres, count, dim);
  }

  std::vector<std::vector<std::uint64_t>> postings(count);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    postings[assignment[e]].push_back(entries[e].stable_id);
  }
  std::vector<float> kept_centres;
  std::vector<std::vector<std::uint64_t>> kept_postings;
  kept_centres.reserve(centres.size());
  for (std::size_t c = 0; c < count; ++c) {
    if (postings[c].empty()) continue;
    kept_centres.insert(kept_centres.end(), centres.begin() + c * dim,
                        centres.begin() + (c + 1) * dim);
    kept_postings.push_back(std::move(postings[c]));
  }
  return ClusterIndex(std::move(kept_centres), std::move(kept_postings), source.rotation, dim);
}

std::vector<std::size_t> ClusterIndex::candidate_clusters(std::span<const float> query,
                                                         std::uint64_t nprobe,
                                                         std::size_t minimum) const {
  const std::size_t count = postings_.size();
  if (count == 0) return {};
  const std::uint64_t limit = std::min<std::uint64_t>(std::max<std::uint64_t>(nprobe, 1), count);

  // The query in the centres' space, then its score against every centre,
  // both by the kernels: each output adds its terms in component order.
  const ann_kernels::ScoreFn score = ann_kernels::score();
  std::vector<float> rotated;
  std::span<const float> scoring = query;
  if (rotation_) {
    if (query.size() == dim_) {
      rotated.resize(block_count(dim_) * kLanes);
      const float* row = query.data();
      score(&row, 1, rotation_t_.data(), block_count(dim_), dim_, rotated.data(), 0);
      rotated.resize(dim_);
      // rotate() sums from +0.0, the kernels from -0.0: the two differ only
      // when every product is -0.0, where rotate() gives +0.0.
      for (float& x : rotated) {
        if (x == 0.0f) x = 0.0f;
      }
    } else {
      rotated = rotate(query, *rotation_, dim_);
    }
    scoring = rotated;
  }
  std::vector<std::pair<float, std::size_t>> scored(count);
  bool comparable = true;
  if (scoring.size() == dim_) {
    const std::size_t blocks = block_count(count);
    std::vector<float> scores(blocks * kLanes);
    const float* row = scoring.data();
    score(&row, 1, centres_t_.data(), blocks, dim_, scores.data(), 0);
    for (std::size_t c = 0; c < count; ++c) scored[c] = {scores[c], c};
  } else {
    for (std::size_t c = 0; c < count; ++c) {
      scored[c] = {dot_f32(scoring, std::span<const float>(centres_).subspan(c * dim_, dim_)), c};
    }
  }
  for (const auto& [value, c] : scored) comparable = comparable && !std::isnan(value);
  if (comparable) {
    // Without NaN, the stable order on score is the order on (score, cluster):
    // only the clusters taken need sorting, the first `limit` of them unless
    // the minimum asks for more.
    const auto before = [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(limit),
                      scored.end(), before);
    std::size_t ids = 0;
    for (std::size_t j = 0; j < limit; ++j) ids += postings_[scored[j].second].size();
    if (ids < minimum) {
      std::sort(scored.begin() + static_cast<std::ptrdiff_t>(limit), scored.end(), before);
    }
  } else {
    // Stable on score alone: equal scores, and NaN scores that compare with
    // nothing, keep cluster order.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  }

  std::vector<std::size_t> out;
  std::size_t ids = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (j >= limit && ids >= minimum) break;
    out.push_back(scored[j].second);
    ids += postings_[scored[j].second].size();
  }
  return out;
}

std::vector<std::uint64_t> ClusterIndex::stable_ids_of(
    std::span<const std::size_t> clusters) const {
  std::vector<std::uint64_t> out;
  for (std::size_t c : clusters) out.insert(out.end(), postings_[c].begin(), postings_[c].end());
  return out;
}

std::vector<std::uint64_t> ClusterIndex::candidate_stable_ids(std::span<const float> query,
                                                              std::uint64_t nprobe,
                                                              std::size_t minimum) const {
  return stable_ids_of(candidate_clusters(query, nprobe, minimum));
}

std::optional<std::vector<std::size_t>> ClusterIndex::restricting_clusters(
    std::span<const float> query, std::optional<std::uint64_t> session_nprobe,
    std::optional<std::uint64_t> option_nprobe, std::size_t minimum) const {
  const std::size_t count = postings_.size();
  if (count < 2) return std::nullopt;
  const std::uint64_t nprobe =
      ann_nprobe_effective(ann_nprobe(session_nprobe, option_nprobe, count), count);
  if (nprobe >= count) return std::nullopt;
  std::vector<std::size_t> clusters = candidate_clusters(query, nprobe, minimum);
  std::size_t candidates = 0;
  for (std::size_t c : clusters) candidates += postings_[c].size();
  if (candidates == 0) return std::nullopt;
  // A restriction to half of the rows or more costs more than it saves.
  if (2 * candidates >= posted_id_count_) return std::nullopt;
  return clusters;
}

std::optional<std::vector<std::uint64_t>> ClusterIndex::restricting_candidates(
    std::span<const float> query, std::optional<std::uint64_t> session_nprobe,
    std::optional<std::uint64_t> option_nprobe, std::size_t minimum) const {
  const auto clusters = restricting_clusters(query, session_nprobe, option_nprobe, minimum);
  if (!clusters) return std::nullopt;
  return stable_ids_of(*clusters);
}

}  // namespace mirldb::vector
