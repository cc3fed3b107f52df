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

// Centres are scored eight at a time from a transposed copy (the layout of
// ann_kernels.h): one pass over a row's components feeds eight independent
// accumulators, each adding its own terms in component order, so every
// score equals dot_f32 bit for bit.
using ann_kernels::kLanes;
using ann_kernels::kRows;

std::vector<float> transpose_centres(std::span<const float> centres, std::size_t count,
                                     std::size_t dim) {
  const std::size_t blocks = (count + kLanes - 1) / kLanes;
  std::vector<float> out(blocks * dim * kLanes, 0.0f);
  for (std::size_t c = 0; c < count; ++c) {
    float* lane = out.data() + (c / kLanes) * dim * kLanes + (c % kLanes);
    const float* centre = centres.data() + c * dim;
    for (std::size_t i = 0; i < dim; ++i) lane[i * kLanes] = centre[i];
  }
  return out;
}

// Keeps the first centre with the strictly largest score, in cluster order.
inline void take_better(const float* acc, std::size_t first_centre, std::size_t lanes,
                        float& best, std::uint32_t& best_index) {
  for (std::size_t l = 0; l < lanes; ++l) {
    if (acc[l] > best) {
      best = acc[l];
      best_index = static_cast<std::uint32_t>(first_centre + l);
    }
  }
}

std::uint32_t best_centre(std::span<const float> x, const float* transposed,
                          std::size_t count, std::size_t dim) {
  const std::size_t len = std::min(x.size(), dim);
  float best = kNegInf;
  std::uint32_t best_index = 0;
  const std::size_t blocks = (count + kLanes - 1) / kLanes;
  for (std::size_t b = 0; b < blocks; ++b) {
    float acc[kLanes];
    for (float& a : acc) a = -0.0f;
    const float* block = transposed + b * dim * kLanes;
    for (std::size_t i = 0; i < len; ++i) {
      const float xi = x[i];
      const float* column = block + i * kLanes;
      for (std::size_t l = 0; l < kLanes; ++l) acc[l] = acc[l] + xi * column[l];
    }
    take_better(acc, b * kLanes, std::min(kLanes, count - b * kLanes), best, best_index);
  }
  return best_index;
}

// Dot products of one vector with four rows at once. Four components of the
// four rows are loaded and transposed in registers, so lane r adds
// c[i] * row_r[i] for i in ascending order, exactly as dot_f32 does.
void dot_four(std::span<const float> c, const float* r0, const float* r1, const float* r2,
              const float* r3, std::size_t len, float out[4]) {
  __m128 acc = _mm_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    __m128 x0 = _mm_loadu_ps(r0 + i);
    __m128 x1 = _mm_loadu_ps(r1 + i);
    __m128 x2 = _mm_loadu_ps(r2 + i);
    __m128 x3 = _mm_loadu_ps(r3 + i);
    _MM_TRANSPOSE4_PS(x0, x1, x2, x3);  // x_j now holds component i + j of the four rows
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(c[i]), x0));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(c[i + 1]), x1));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(c[i + 2]), x2));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(c[i + 3]), x3));
  }
  _mm_storeu_ps(out, acc);
  for (; i < len; ++i) {
    const float ci = c[i];
    out[0] = out[0] + ci * r0[i];
    out[1] = out[1] + ci * r1[i];
    out[2] = out[2] + ci * r2[i];
    out[3] = out[3] + ci * r3[i];
  }
}

// Entries per task of the seeding loop; fixed so that the per-block minima,
// merged in block order, never depend on the pool.
constexpr std::size_t kSeedBlock = 1024;

struct BlockMinimum {
  float value = std::numeric_limits<float>::infinity();
  std::size_t index = std::numeric_limits<std::size_t>::max();
};

// Farthest-point seeding: entry 0 first, then repeatedly the unchosen entry
// whose best similarity to the chosen centres is smallest (first on ties).
std::vector<std::size_t> seed_centres(std::span<const ClusterSourceEntry> entries,
                                      std::size_t k) {
  const std::size_t n = entries.size();
  std::vector<std::size_t> chosen_order;
  chosen_order.reserve(k);
  std::vector<float> best(n, kNegInf);
  std::vector<std::uint8_t> chosen(n, 0);
  const std::size_t blocks = (n + kSeedBlock - 1) / kSeedBlock;
  std::vector<BlockMinimum> minima(blocks);

  std::size_t next = 0;
  while (true) {
    chosen_order.push_back(next);
    chosen[next] = 1;
    if (chosen_order.size() >= k || chosen_order.size() >= n) break;
    const std::span<const float> centre = entries[next].vector;
    base::pool::parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        const std::size_t lo = b * kSeedBlock;
        const std::size_t hi = std::min(n, lo + kSeedBlock);
        std::size_t e = lo;
        for (; e + 4 <= hi; e += 4) {
          const std::size_t len = std::min(
              {centre.size(), entries[e].vector.size(), entries[e + 1].vector.size(),
               entries[e + 2].vector.size(), entries[e + 3].vector.size()});
          if (len == centre.size() && len == entries[e].vector.size() &&
              len == entries[e + 1].vector.size() && len == entries[e + 2].vector.size() &&
              len == entries[e + 3].vector.size()) {
            float s[4];
            dot_four(centre, entries[e].vector.data(), entries[e + 1].vector.data(),
                     entries[e + 2].vector.data(), entries[e + 3].vector.data(), len, s);
            for (int j = 0; j < 4; ++j) {
              if (s[j] > best[e + j]) best[e + j] = s[j];
            }
          } else {
            for (std::size_t j = e; j < e + 4; ++j) {
              const float s = dot_f32(centre, entries[j].vector);
              if (s > best[j]) best[j] = s;
            }
          }
        }
        for (; e < hi; ++e) {
          const float s = dot_f32(centre, entries[e].vector);
          if (s > best[e]) best[e] = s;
        }
        BlockMinimum m;
        for (std::size_t j = lo; j < hi; ++j) {
          if (!chosen[j] && (m.index == std::numeric_limits<std::size_t>::max() ||
                             best[j] < m.value)) {
            m.value = best[j];
            m.index = j;
          }
        }
        minima[b] = m;
      }
    });
    BlockMinimum overall;
    for (const BlockMinimum& m : minima) {
      if (m.index == std::numeric_limits<std::size_t>::max()) continue;
      if (overall.index == std::numeric_limits<std::size_t>::max() || m.value < overall.value) {
        overall = m;
      }
    }
    if (overall.index == std::numeric_limits<std::size_t>::max()) break;
    next = overall.index;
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
  const std::size_t blocks = (cluster_count + kLanes - 1) / kLanes;
  const ann_kernels::ScoreFourFn score_four = ann_kernels::score_four();
  const std::size_t groups = (entries.size() + kRows - 1) / kRows;
  base::pool::parallel_for(groups, 16, [&](std::size_t begin, std::size_t end) {
    std::vector<float> scores(kRows * blocks * kLanes);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t first = g * kRows;
      const std::size_t last = std::min(entries.size(), first + kRows);
      bool full = last - first == kRows;
      for (std::size_t e = first; full && e < last; ++e) full = entries[e].vector.size() == dim;
      if (!full) {
        for (std::size_t e = first; e < last; ++e) {
          out[e] = best_centre(entries[e].vector, transposed.data(), cluster_count, dim);
        }
        continue;
      }
      const float* rows[kRows];
      for (std::size_t r = 0; r < kRows; ++r) rows[r] = entries[first + r].vector.data();
      score_four(rows, transposed.data(), blocks, dim, scores.data());
      for (std::size_t r = 0; r < kRows; ++r) {
        float best = kNegInf;
        std::uint32_t best_index = 0;
        take_better(scores.data() + r * blocks * kLanes, 0, cluster_count, best, best_index);
        out[first + r] = best_index;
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

  const std::vector<std::size_t> seeds =
      seed_centres(entries, static_cast<std::size_t>(std::max<std::uint64_t>(k, 1)));
  const std::size_t count = seeds.size();
  std::vector<float> centres(count * dim, 0.0f);
  for (std::size_t c = 0; c < count; ++c) {
    const std::span<const float> v = entries[seeds[c]].vector;
    std::copy_n(v.begin(), std::min(v.size(), dim), centres.begin() + c * dim);
  }

  std::vector<std::uint32_t> assignment(entries.size(), kUnassigned);
  for (int r = 0; r < kMaxKmeansRecomputations; ++r) {
    std::vector<std::uint32_t> next = assign_all(entries, centres, count, dim);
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
  const std::size_t len = std::min(scoring.size(), dim_);
  const std::size_t blocks = (count + kLanes - 1) / kLanes;
  std::vector<std::pair<float, std::size_t>> scored(count);
  // Four blocks at a time: independent sums hide the latency of the additions.
  constexpr std::size_t kBlocksAtOnce = 4;
  for (std::size_t b0 = 0; b0 < blocks; b0 += kBlocksAtOnce) {
    const std::size_t together = std::min(kBlocksAtOnce, blocks - b0);
    float acc[kBlocksAtOnce][kLanes];
    for (auto& lanes : acc) {
      for (float& a : lanes) a = -0.0f;
    }
    const float* first = centres_t_.data() + b0 * dim_ * kLanes;
    if (together == kBlocksAtOnce) {
      for (std::size_t i = 0; i < len; ++i) {
        const float si = scoring[i];
        for (std::size_t j = 0; j < kBlocksAtOnce; ++j) {
          const float* column = first + j * dim_ * kLanes + i * kLanes;
          for (std::size_t l = 0; l < kLanes; ++l) acc[j][l] = acc[j][l] + si * column[l];
        }
      }
    } else {
      for (std::size_t j = 0; j < together; ++j) {
        for (std::size_t i = 0; i < len; ++i) {
          const float si = scoring[i];
          const float* column = first + j * dim_ * kLanes + i * kLanes;
          for (std::size_t l = 0; l < kLanes; ++l) acc[j][l] = acc[j][l] + si * column[l];
        }
      }
    }
    for (std::size_t j = 0; j < together; ++j) {
      const std::size_t b = b0 + j;
      for (std::size_t l = 0; l < kLanes && b * kLanes + l < count; ++l) {
        scored[b * kLanes + l] = {acc[j][l], b * kLanes + l};
      }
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
