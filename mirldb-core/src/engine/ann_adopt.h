// Adopting ANN postings persisted with a committed generation instead of
// running k-means again: accepted only when the posted chunk ids are exactly
// the chunk ids of the index's live rows; centres are recomputed as the
// means of the members' current rows.
#pragma once

#include <cstdint>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/storage/spann_store.h"

namespace mirldb::engine {

// Whether the load may offer `ann` to an index at all: the index has ANN
// options, the algorithm is byte for byte the options', the dimension is
// the index's and the fingerprint is the native index's current one.
bool loaded_ann_fits(const VectorOnlyIndex& index, const storage::LoadedAnn& ann,
                     std::uint64_t native_calibration_fingerprint);

// Replaces the index's clusters with the persisted ones when they describe
// the live rows exactly (every posted chunk id once, every live chunk
// posted, no cluster empty, dims agreeing); otherwise leaves the cluster slot
// as it was and the next ANN query builds clusters by k-means. Reports
// nothing. REQUIRES: no view into the index's cluster slot is held.
void adopt_persisted_ann(const VectorOnlyIndex& index, const storage::LoadedAnn& ann);

}  // namespace mirldb::engine
