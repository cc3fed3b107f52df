// The ANN clusters of one index: built on demand from the native index's
// dequantized rows, kept in the index's cluster slot until its rows change,
// and asked for the candidate rows of a query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/vector/ann.h"
#include "spindrel/src/search.h"

namespace mirldb::engine {

// The index's rows for clustering, chunk ids ascending, with the quantizer's
// rotation; nothing with fewer than two rows. Builds the native index when
// it is absent (and fails as that build does).
CoreResult<std::optional<vector::ClusterSource>> cluster_source_rows(const VectorOnlyIndex& index);

// Fills the cluster slot of an index with ANN options when it is empty and
// the index has at least two rows. Runs k-means on the worker pool.
CoreResult<void> ensure_cluster_index(const VectorOnlyIndex& index);

// The ANN warm-up: builds the index's clusters without a query when they
// would prune (ANN options, at least two rows and two clusters, fewer probes
// than clusters; the session override of nprobe is not consulted). Returns
// whether a cluster index is resident afterwards.
CoreResult<bool> warm_ann(const VectorOnlyIndex& index);

// Candidate stable ids for `query` (unrotated), at least `minimum` of them
// when the clusters hold that many; nothing when every row should be
// searched (no ANN options, too few rows or clusters, or clusters that would
// not prune).
CoreResult<std::optional<std::vector<std::uint64_t>>> ann_candidate_stable_ids(
    const VectorOnlyIndex& index, std::span<const float> query, std::size_t minimum);

// Where an ANN query finds the rows of each cluster. When every cluster's
// rows are consecutive slots of the native index (rows laid out in cluster
// order), a query scans those slot ranges in place; otherwise the rows are
// copied regrouped by cluster (postings order), so that a query still reads
// the codes of its clusters only. Tied to the clusters and the native index
// it was built from.
struct ClusterRuns {
  std::shared_ptr<const vector::ClusterIndex> clusters;
  const SpindrelNativeIndex* native = nullptr;
  std::size_t rows = 0;
  std::uint64_t rows_stamp = 0;
  // Slots [first, end) of each cluster, or empty when some cluster's rows
  // are not consecutive.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slot_ranges;
  spindrel::search::RowRuns runs;  // empty when slot_ranges is not
};

// The runs of the index's current clusters and rows, built on first use and
// kept in the index's runs slot; nothing without clusters.
CoreResult<std::shared_ptr<const ClusterRuns>> ensure_cluster_runs(const VectorOnlyIndex& index);

// The ANN search of a query: the hits that searching the rows of
// ann_candidate_stable_ids(index, query, fetch) gives, read from the runs of
// the chosen clusters; nothing when the clusters would not restrict the search.
CoreResult<std::optional<std::vector<VectorSearchHit>>> ann_search(const VectorOnlyIndex& index,
                                                                   std::span<const float> query,
                                                                   std::uint64_t fetch);

}  // namespace mirldb::engine
