// Coarse ANN clusters over an index's quantized rows: a flat k-means
// partition in the rotated space of the quantizer, used to restrict a query
// to the rows of the few clusters whose centres score best against it.
//
// Every similarity is a dot product accumulated in single precision, one
// term at a time in component order, starting from negative zero, over the
// shorter of the two vectors. The build is deterministic: it gives the same
// clusters whatever the size of the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirldb::vector {

// Largest number of clusters a build makes.
inline constexpr std::uint64_t kMaxAnnClusters = 4096;
// Centre recomputations of one k-means build.
inline constexpr int kMaxKmeansRecomputations = 10;

// sum over i < min(|a|, |b|) of a[i] * b[i], every product and partial sum
// rounded to single precision, from -0.0.
float dot_f32(std::span<const float> a, std::span<const float> b);

// out[r] = sum over i < min(|v|, dim) of v[i] * matrix[r * dim + i], for r in
// [0, dim), in single precision from +0.0. `matrix` is dim x dim, row-major.
std::vector<float> rotate(std::span<const float> v, std::span<const float> matrix,
                          std::size_t dim);

// One row handed to clustering; borrows from its ClusterSource.
struct ClusterSourceEntry {
  std::string_view chunk_id;
  std::uint64_t stable_id = 0;
  std::span<const float> vector;
};

// The rows of an index for clustering: chunk ids ascending, each with its
// stable id and its dequantized row (dim values, rotated space).
struct ClusterSource {
  std::vector<std::string> chunk_ids;
  std::vector<std::uint64_t> stable_ids;
  std::vector<float> vectors;  // chunk_ids.size() x dim, row-major
  std::optional<std::vector<float>> rotation;  // dim x dim, row-major
  std::size_t dim = 0;

  // One entry per chunk id, in order. Valid while the source lives.
  std::vector<ClusterSourceEntry> entries() const;
};

// Cluster of every entry: the first centre with the strictly largest score
// (NaN scores never win); an entry no score lifts above -inf goes to cluster
// 0. `centres` holds cluster_count x dim values. Runs on the worker pool; each
// entry's result depends on that entry only.
std::vector<std::uint32_t> assign_all(std::span<const ClusterSourceEntry> entries,
                                      std::span<const float> centres, std::size_t cluster_count,
                                      std::size_t dim);

// The one sizing rule of the ANN clusters, shared by builds, queries and
// statistics.
//
// C, the requested clusters for n rows: `clusters` when set, else sqrt(n)
// rounded half away from zero.
std::uint64_t ann_requested_clusters(std::optional<std::uint64_t> clusters, std::size_t n);

// C_eff, the clusters a build makes: 1 when C is 0, otherwise
// min(C, max(n, 1), 4096); so at least 1, also for n = 0.
std::uint64_t ann_cluster_count(std::optional<std::uint64_t> clusters, std::size_t n);

// nprobe of a query over C clusters: the override, else the option, else
// ceil(sqrt(C)).
std::uint64_t ann_nprobe(std::optional<std::uint64_t> session_nprobe,
                         std::optional<std::uint64_t> option_nprobe, std::size_t cluster_count);

// nprobe_eff: 1 when nprobe is 0, otherwise min(nprobe, C_eff).
std::uint64_t ann_nprobe_effective(std::uint64_t nprobe, std::uint64_t cluster_count);

// Centres, one posting list of stable ids per cluster (none empty), and the
// quantizer's rotation that maps queries into the centres' space. Immutable
// once built; shared reads from several threads are safe.
class ClusterIndex {
 public:
  // `centres` holds postings.size() x dim values; `rotation`, when given,
  // dim x dim.
  ClusterIndex(std::vector<float> centres, std::vector<std::vector<std::uint64_t>> postings,
               std::optional<std::vector<float>> rotation, std::size_t dim);

  // k-means over the source with `k` clusters asked for (already resolved by
  // ann_cluster_count): farthest-point seeding, at most ten centre
  // recomputations, clusters left empty removed. Requires at least one row.
  static ClusterIndex build(const ClusterSource& source, std::uint64_t k);

  // The stable ids of the best-scoring clusters, whole posting lists in
  // posting order: clusters are taken best first (ties by cluster order)
  // until at least min(nprobe, C) clusters (nprobe 0 counts as 1) and at
  // least `minimum` ids are collected, or every cluster is taken.
  std::vector<std::uint64_t> candidate_stable_ids(std::span<const float> query,
                                                  std::uint64_t nprobe,
                                                  std::size_t minimum) const;

  // The clusters whose postings candidate_stable_ids returns, in the order taken.
  std::vector<std::size_t> candidate_clusters(std::span<const float> query, std::uint64_t nprobe,
                                              std::size_t minimum) const;
  // The postings of the clusters, concatenated in the order given.
  std::vector<std::uint64_t> stable_ids_of(std::span<const std::size_t> clusters) const;

  // The clusters behind restricting_candidates, under the same rules.
  std::optional<std::vector<std::size_t>> restricting_clusters(
      std::span<const float> query, std::optional<std::uint64_t> session_nprobe,
      std::optional<std::uint64_t> option_nprobe, std::size_t minimum) const;

  // Candidates for a query, or nothing when the clusters would not prune: fewer
  // than two clusters, nprobe (resolved by ann_nprobe; 0 counts as 1) not
  // below the cluster count, no candidates, or candidates covering at least
  // half of all posted ids.
  std::optional<std::vector<std::uint64_t>> restricting_candidates(
      std::span<const float> query, std::optional<std::uint64_t> session_nprobe,
      std::optional<std::uint64_t> option_nprobe, std::size_t minimum) const;

  std::size_t cluster_count() const { return postings_.size(); }
  std::size_t dim() const { return dim_; }
  const std::vector<float>& centres() const { return centres_; }
  const std::vector<std::vector<std::uint64_t>>& postings() const { return postings_; }
  const std::optional<std::vector<float>>& rotation() const { return rotation_; }
  std::size_t posted_id_count() const { return posted_id_count_; }

  friend bool operator==(const ClusterIndex&, const ClusterIndex&) = default;

 private:
  std::vector<float> centres_;
  std::vector<std::vector<std::uint64_t>> postings_;
  std::optional<std::vector<float>> rotation_;
  std::size_t dim_ = 0;
  std::size_t posted_id_count_ = 0;
  // Transposed copies that queries score from (the layout of ann_kernels.h;
  // the rotation's rows as its centres).
  std::vector<float> centres_t_;
  std::vector<float> rotation_t_;
};

}  // namespace mirldb::vector
