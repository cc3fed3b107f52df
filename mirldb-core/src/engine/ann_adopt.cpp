/*
 * Turns cluster postings stored by chunk id into an in-memory ClusterIndex over the stable ids of
 * the live rows. A cheap gate compares options, dimension and fingerprint; the adoption then
 * checks the postings against the rows and writes the cluster slot only after the last check, so
 * an early return leaves the index's clusters and runs as they were.
 */
#include "mirldb-core/src/engine/ann_adopt.h"

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/vector/ann.h"

namespace mirldb::engine {

bool loaded_ann_fits(const VectorOnlyIndex& index, const storage::LoadedAnn& ann,
                     std::uint64_t native_calibration_fingerprint) {
  return index.ann().has_value() && ann.algorithm == index.ann()->algorithm &&
         ann.dim == index.vector_dim() &&
         ann.calibration_fingerprint == native_calibration_fingerprint;
}

void adopt_persisted_ann(const VectorOnlyIndex& index, const storage::LoadedAnn& ann) {
  // A failure to obtain the rows only means there is nothing to adopt.
  CoreResult<std::optional<vector::ClusterSource>> rows = cluster_source_rows(index);
  if (!rows || !rows->has_value()) return;
  const vector::ClusterSource& source = **rows;
  const std::vector<vector::ClusterSourceEntry> entries = source.entries();

  const std::size_t dim = static_cast<std::size_t>(ann.dim);
  if (dim == 0 || ann.postings.empty()) return;
  if (source.rotation && source.rotation->size() != dim * dim) return;
  std::size_t posted = 0;
  for (const auto& cluster : ann.postings) posted += cluster.size();
  // Equal totals, no chunk id posted twice and every row found below together make the posted ids
  // and the live rows the same set, given distinct live chunk ids.
  if (posted != entries.size()) return;

  // The keys are views into the strings of ann.postings, which outlive this map.
  std::unordered_map<std::string_view, std::size_t> cluster_of;
  cluster_of.reserve(posted);
  for (std::size_t c = 0; c < ann.postings.size(); ++c) {
    for (const std::string& chunk_id : ann.postings[c]) {
      if (!cluster_of.emplace(chunk_id, c).second) return;
    }
  }

  const std::size_t clusters = ann.postings.size();
  std::vector<std::vector<std::uint64_t>> postings(clusters);
  std::vector<double> sums(clusters * dim, 0.0);
  for (const vector::ClusterSourceEntry& entry : entries) {
    if (entry.vector.size() != dim) return;
    const auto found = cluster_of.find(entry.chunk_id);
    if (found == cluster_of.end()) return;
    const std::size_t c = found->second;
    postings[c].push_back(entry.stable_id);
    // Sums lie row by row: with dim 4, component 1 of cluster 2 is at 2 * 4 + 1 = 9.
    double* sum = sums.data() + c * dim;
    for (std::size_t i = 0; i < dim; ++i) sum[i] += static_cast<double>(entry.vector[i]);
  }
  std::vector<float> centres(clusters * dim);
  for (std::size_t c = 0; c < clusters; ++c) {
    // Also keeps the division below from dividing by zero.
    if (postings[c].empty()) return;
    const double members = static_cast<double>(postings[c].size());
    for (std::size_t i = 0; i < dim; ++i) {
      centres[c * dim + i] = static_cast<float>(sums[c * dim + i] / members);
    }
  }
  index.cluster_index = std::make_shared<const vector::ClusterIndex>(
      std::move(centres), std::move(postings), source.rotation, dim);
  // Runs built for earlier clusters describe other postings.
  index.cluster_runs.reset();
}

}  // namespace mirldb::engine
