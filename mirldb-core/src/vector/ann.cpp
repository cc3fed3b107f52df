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
  const auto bring_up_to_date = [&](std::size_t e, std::vector<float>& scores) {
    const std::size_t from = seen[e];
    const std::size_t to = chosen_order.size();
    if (from == to) return;
    const std::size_t b0 = from / kLanes;
    const std::size_t b1 = block_count(to);
    scores.resize((b1 - b0) * kLanes);
    const float* row = rows + e * dim;
    score(&row, 1, transposed.data() + b0 * dim * kLanes, b1 - b0, dim, scores.data(), 0);
    float b = best[e];
    for (std::size_t c = from; c < to; ++c) {
      const float s = scores[c - b0 * kLanes];
      if (s > b) b = s;
    }
    best[e] = b;
    seen[e] = static_cast<std::uint32_t>(to);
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
    bring_up_to_date(lowest_bound.index, scores);
    const SeedKey bar{best[lowest_bound.index], lowest_bound.index};
    base::pool::parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
      std::vector<float> local;
      for (std::size_t b = begin; b < end; ++b) {
        BlockMinima m;
        for (std::size_t e = b * kSeedBlock; e < std::min(n, (b + 1) * kSeedBlock); ++e) {
          if (chosen[e]) continue;
          if (SeedKey{best[e], e} < bar) bring_up_to_date(e, local);
          m.offer(SeedKey{best[e], e});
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
void recompute_centres(std::span<const ClusterSourceEntry> entries,
                       std::span<const std::uint32_t> assignment, std::vector<float>& centres,
                       std::size_t count, std::size_t dim) {
  std::vector<std::uint64_t> members(count, 0);
  for (std::uint32_t c : assignment) ++members[c];
  std::vector<double> sums(count * dim, 0.0);
  // Split by component: every sum still adds its terms in entry order.
  constexpr std::size_t kComponents = 16;
  const std::size_t parts = (dim + kComponents - 1) / kComponents;
  base::pool::parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
    const std::size_t d0 = begin * kComponents;
    const std::size_t d1 = std::min(dim, end * kComponents);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      double* sum = sums.data() + static_cast<std::size_t>(assignment[e]) * dim;
      const std::span<const float> x = entries[e].vector;
      const std::size_t hi = std::min(d1, x.size());
      for (std::size_t i = d0; i < hi; ++i) sum[i] += static_cast<double>(x[i]);
    }
  });
  for (std::size_t c = 0; c < count; ++c) {
    if (members[c] == 0) continue;
    const double n = static_cast<double>(members[c]);
    for (std::size_t i = 0; i < dim; ++i) {
      centres[c * dim + i] = static_cast<float>(sums[c * dim + i] / n);
    }
  }
}

// The k-means assignment of a build, equal to assign_all, that skips the
// entries whose cluster cannot have changed.
//
// A computed score differs from the exact dot product of an entry x and a
// centre c by at most gamma |x| |c| plus a term for subnormal results, since
// it is a sum of `dim` rounded products (no overflow: every value is finite
// and the norms are bounded, or no bounds are kept). After scoring an entry
// against every centre it keeps `lo`, a lower bound of the exact score of
// its cluster a, and `hi`, an upper bound of the exact scores of the other
// centres; when centre c moves by d_c, x.c moves by at most |x| d_c. While
// lo less its rounding margin lies above hi plus its margin, the computed
// score of a is strictly above every other, so a is what scoring every
// centre would choose. Otherwise the score of a is computed (tightening lo)
// and, if that does not separate it from hi, every centre is scored.
class BoundedAssignment {
 public:
  BoundedAssignment(const float* rows, std::size_t n, std::size_t dim)
      : rows_(rows), n_(n), dim_(dim), norms_(n), lo_(n), hi_(n), assignment_(n, 0) {
    const double u = std::ldexp(1.0, -24);
    const double d = static_cast<double>(dim);
    gamma_ = 1.01 * d * u / (1.0 - d * u);
    tiny_ = (d + 1.0) * std::ldexp(1.0, -140);
    std::vector<std::uint8_t> bounded(n, 1);
    base::pool::parallel_for(n, 1024, [&](std::size_t begin, std::size_t end) {
      for (std::size_t e = begin; e < end; ++e) {
        const auto [norm, ok] = norm_of(rows_ + e * dim_);
        norms_[e] = norm;
        bounded[e] = ok;
      }
    });
    entries_bounded_ = std::all_of(bounded.begin(), bounded.end(), [](auto b) { return b != 0; });
  }

  // The cluster of every entry against `centres` (count x dim values).
  const std::vector<std::uint32_t>& assign(std::span<const float> centres, std::size_t count) {
    centre_norms_.resize(count);
    bool centres_bounded = entries_bounded_;
    double max_norm = 0.0;
    for (std::size_t c = 0; c < count; ++c) {
      const auto [norm, ok] = norm_of(centres.data() + c * dim_);
      centre_norms_[c] = norm;
      centres_bounded = centres_bounded && ok;
      max_norm = std::max(max_norm, norm);
    }
    const bool sound = centres_bounded;
    const bool skip = sound && have_bounds_;
    const std::vector<float> transposed = transpose_centres(centres, count, dim_);
    const std::size_t blocks = block_count(count);
    const ann_kernels::ScoreFn score = ann_kernels::score();

    base::pool::parallel_for(n_, kTaskEntries, [&](std::size_t begin, std::size_t end) {
      std::vector<std::size_t> tighten;
      std::vector<std::size_t> full;
      for (std::size_t e = begin; e < end; ++e) {
        if (!skip) {
          full.push_back(e);
          continue;
        }
        const std::uint32_t a = assignment_[e];
        if (separated(lo_[e] - margin(e, centre_norms_[a]), hi_[e] + margin(e, max_norm),
                      e, max_norm)) {
          continue;
        }
        tighten.push_back(e);
      }
      // The score of each entry's own centre, several entries at a time.
      constexpr std::size_t kTogether = 8;
      for (std::size_t t = 0; t < tighten.size(); t += kTogether) {
        const std::size_t m = std::min(kTogether, tighten.size() - t);
        const float* xs[kTogether];
        const float* cs[kTogether];
        for (std::size_t p = 0; p < m; ++p) {
          xs[p] = rows_ + tighten[t + p] * dim_;
          cs[p] = centres.data() + assignment_[tighten[t + p]] * dim_;
        }
        float own[kTogether];
        dot_pairs(xs, cs, m, own);
        for (std::size_t p = 0; p < m; ++p) {
          const std::size_t e = tighten[t + p];
          const double s = static_cast<double>(own[p]);
          lo_[e] = s - margin(e, centre_norms_[assignment_[e]]);
          if (!separated(s, hi_[e] + margin(e, max_norm), e, max_norm)) full.push_back(e);
        }
      }
      std::vector<float> scores(kRows * blocks * kLanes);
      for (std::size_t f = 0; f < full.size(); f += kRows) {
        const std::size_t m = std::min(kRows, full.size() - f);
        const float* xs[kRows];
        for (std::size_t r = 0; r < m; ++r) xs[r] = rows_ + full[f + r] * dim_;
        score(xs, m, transposed.data(), blocks, dim_, scores.data(), blocks * kLanes);
        for (std::size_t r = 0; r < m; ++r) {
          const std::size_t e = full[f + r];
          const float* row = scores.data() + r * blocks * kLanes;
          const std::uint32_t a = first_best(row, count);
          assignment_[e] = a;
          if (!sound) continue;
          double others = -std::numeric_limits<double>::infinity();
          for (std::size_t c = 0; c < count; ++c) {
            if (c != a) others = std::max(others, static_cast<double>(row[c]));
          }
          lo_[e] = static_cast<double>(row[a]) - margin(e, centre_norms_[a]);
          hi_[e] = others + margin(e, max_norm);
        }
      }
    });
    have_bounds_ = sound;
    return assignment_;
  }

  // Widens the bounds by how far each centre moved from `before` to `after`.
  void centres_moved(std::span<const float> before, std::span<const float> after,
                     std::size_t count) {
    if (!have_bounds_) return;
    std::vector<double> moved(count);
    std::size_t farthest = 0;
    for (std::size_t c = 0; c < count; ++c) {
      double sum = 0.0;
      for (std::size_t i = 0; i < dim_; ++i) {
        const double d = static_cast<double>(after[c * dim_ + i]) -
                         static_cast<double>(before[c * dim_ + i]);
        sum += d * d;
      }
      moved[c] = std::sqrt(sum) * kInflate;
      if (!std::isfinite(moved[c])) {
        have_bounds_ = false;
        return;
      }
      if (moved[c] > moved[farthest]) farthest = c;
    }
    double runner_up = 0.0;
    for (std::size_t c = 0; c < count; ++c) {
      if (c != farthest) runner_up = std::max(runner_up, moved[c]);
    }
    const double most = moved[farthest];
    base::pool::parallel_for(n_, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t e = begin; e < end; ++e) {
        const std::uint32_t a = assignment_[e];
        lo_[e] -= norms_[e] * moved[a];
        hi_[e] += norms_[e] * (a == farthest ? runner_up : most);
      }
    });
  }

 private:
  static constexpr std::size_t kTaskEntries = 256;
  // Norms are rounded up by far more than their double-precision error.
  static constexpr double kInflate = 1.0 + 1e-9;
  // Above this norm a product could overflow; no bounds are kept.
  static constexpr double kMaxNorm = 1e15;

  std::pair<double, bool> norm_of(const float* v) const {
    double sum = 0.0;
    bool finite = true;
    for (std::size_t i = 0; i < dim_; ++i) {
      finite = finite && std::isfinite(v[i]);
      sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    }
    const double norm = std::sqrt(sum) * kInflate;
    return {norm, finite && norm < kMaxNorm};
  }

  // Largest distance between a computed score of entry e and the exact one.
  double margin(std::size_t e, double centre_norm) const {
    return gamma_ * norms_[e] * centre_norm + tiny_;
  }

  // lower > upper with room for the rounding of the bounds themselves.
  bool separated(double lower, double upper, std::size_t e, double max_norm) const {
    return lower - upper > 1e-9 * (norms_[e] * max_norm + std::abs(lower) + std::abs(upper));
  }

  // out[p] = dot_f32 of xs[p] and cs[p] (dim values each), the m sums side by side.
  void dot_pairs(const float* const* xs, const float* const* cs, std::size_t m,
                 float* out) const {
    constexpr std::size_t kMax = 8;
    float acc[kMax];
    for (float& a : acc) a = -0.0f;
    for (std::size_t i = 0; i < dim_; ++i) {
      for (std::size_t p = 0; p < m; ++p) acc[p] = acc[p] + xs[p][i] * cs[p][i];
    }
    std::copy_n(acc, m, out);
  }

  const float* rows_;
  std::size_t n_;
  std::size_t dim_;
  double gamma_ = 0.0;
  double tiny_ = 0.0;
  bool entries_bounded_ = false;
  bool have_bounds_ = false;
  std::vector<double> norms_;
  std::vector<double> centre_norms_;
  std::vector<double> lo_;
  std::vector<double> hi_;
  std::vector<std::uint32_t> assignment_;
};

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
  if (rotation_) {
    rotation_t_.resize(dim_ * dim_);
    for (std::size_t r = 0; r < dim_; ++r) {
      for (std::size_t i = 0; i < dim_; ++i) rotation_t_[i * dim_ + r] = (*rotation_)[r * dim_ + i];
    }
  }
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

  BoundedAssignment kmeans(source.vectors.data(), entries.size(), dim);
  std::vector<std::uint32_t> assignment(entries.size(), kUnassigned);
  std::vector<float> before;
  for (int r = 0; r < kMaxKmeansRecomputations; ++r) {
    const std::vector<std::uint32_t>& next = kmeans.assign(centres, count);
    if (next == assignment) break;
    assignment = next;
    before = centres;
    recompute_centres(entries, assignment, centres, count, dim);
    kmeans.centres_moved(before, centres, count);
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
  // both from transposed copies so that the loops run across outputs while
  // each output still adds its terms in component order.
  std::vector<float> rotated;
  std::span<const float> scoring = query;
  if (rotation_) {
    rotated.assign(dim_, 0.0f);
    const std::size_t len = std::min(query.size(), dim_);
    for (std::size_t i = 0; i < len; ++i) {
      const float vi = query[i];
      const float* column = rotation_t_.data() + i * dim_;
      for (std::size_t r = 0; r < dim_; ++r) rotated[r] = rotated[r] + vi * column[r];
    }
    scoring = rotated;
  }
  std::vector<std::pair<float, std::size_t>> scored(count);
  if (scoring.size() == dim_) {
    const std::size_t blocks = block_count(count);
    std::vector<float> scores(blocks * kLanes);
    const float* row = scoring.data();
    ann_kernels::score()(&row, 1, centres_t_.data(), blocks, dim_, scores.data(), 0);
    for (std::size_t c = 0; c < count; ++c) scored[c] = {scores[c], c};
  } else {
    for (std::size_t c = 0; c < count; ++c) {
      scored[c] = {dot_f32(scoring, std::span<const float>(centres_).subspan(c * dim_, dim_)), c};
    }
  }
  // Stable on score alone: equal scores, and NaN scores that compare with
  // nothing, keep cluster order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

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
