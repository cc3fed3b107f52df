// Exact resolution: the ids of the documents matching a normalised filter,
// from set algebra over the field indexes alone. The result equals the set of
// universe documents on which matches_metadata_filter holds.
#pragma once

#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter {

// `universe` holds every document id of the index, with or without
// metadata; complements ("$ne", "$nin", "$not", "$exists" false) are taken
// against it. Keys are intersected in ascending order and evaluation stops
// once nothing is left, so a malformed part after that point is not reported.
// May fill ordered caches of the field indexes (one thread per index).
CoreResult<IdSet> resolve_filter(const json::Value& filter, const FieldIndexes& field_indexes,
                                 const IdSet& universe);

// The documents satisfying one field's condition (a string or an
// operator map).
CoreResult<IdSet> resolve_field(std::string_view field, const json::Value& spec,
                                const FieldIndexes& field_indexes, const IdSet& universe);

}  // namespace mirldb::filter
