// Set algebra over ordered id sets, each step linear in the sets it walks
// (or in the smaller set when one is much smaller).
#pragma once

#include <vector>

#include "mirldb-core/src/filter/types.h"

namespace mirldb::filter {

// Keeps in `running` only the ids that `other` also holds.
void intersect_into(IdSet& running, const IdSet& other);

// Adds every id of `other` to `target`.
void union_into(IdSet& target, const IdSet& other);

// The union of several sets in one k-way merge: each id is placed once, at
// the end of the result, so the cost is the total size times log(count).
IdSet union_of(const std::vector<const IdSet*>& sets);

// The ids of `all` that `removed` lacks, in one merge walk.
IdSet difference(const IdSet& all, const IdSet& removed);

}  // namespace mirldb::filter
