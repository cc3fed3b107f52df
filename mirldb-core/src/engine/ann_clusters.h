// The ANN clusters of one index: built on demand from the native index's
// dequantized rows, kept in the index's cluster slot until its rows change,
// and asked for the candidate rows of a query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/vector/ann.h"

namespace mirldb::engine {

// The index's rows for clustering, chunk ids ascending, with the quantizer's
// rotation; nothing with fewer than two rows. Builds the native index when
// it is absent (and fails as that build does).
CoreResult<std::optional<vector::ClusterSource>> cluster_source_rows(const VectorOnlyIndex& index);

// Fills the cluster slot of an index with ANN options when it is empty and
// the index has at least two rows. Runs k-means on the worker pool.
CoreResult<void> ensure_cluster_index(const VectorOnlyIndex& index);

// Candidate stable ids for `query` (unrotated), at least `minimum` of them
// when the clusters hold that many; nothing when every row should be
// searched (no ANN options, too few rows or clusters, or clusters that would
// not prune).
CoreResult<std::optional<std::vector<std::uint64_t>>> ann_candidate_stable_ids(
    const VectorOnlyIndex& index, std::span<const float> query, std::size_t minimum);

}  // namespace mirldb::engine
