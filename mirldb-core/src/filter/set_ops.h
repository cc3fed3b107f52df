// Set algebra over ordered id sets, each step linear in the sets it walks
// (or in the smaller set when one is much smaller).
#pragma once

#include "mirldb-core/src/filter/types.h"

namespace mirldb::filter {

// Keeps in `running` only the ids that `other` also holds.
void intersect_into(IdSet& running, const IdSet& other);

// Adds every id of `other` to `target`.
void union_into(IdSet& target, const IdSet& other);

// The ids of `all` that `removed` lacks, in one merge walk.
IdSet difference(const IdSet& all, const IdSet& removed);

}  // namespace mirldb::filter
