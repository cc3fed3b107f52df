// Exact rescoring of one query's quantized candidates against the index's
// full-precision rows: the pending rows held in memory, then the rows of the
// opened full-precision store.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/vector/rescore.h"

namespace mirldb::engine {

// The full-precision rows of the index's opened store as rescoring reads
// them, or null when no store is open. It reads through the index's reader,
// which must outlive it.
std::unique_ptr<const vector::StoredRowSource> stored_row_source(const VectorOnlyIndex& index);

// The raw hits with exact scores where a row is available, ranked again and
// cut to `keep`. Requires rescore options on the index.
std::vector<VectorSearchHit> rescore_raw_hits(const VectorOnlyIndex& index,
                                              std::span<const float> query,
                                              std::vector<VectorSearchHit> hits,
                                              std::size_t keep);

}  // namespace mirldb::engine
