// Late-interaction search: a query matrix of token vectors against the patch
// matrices that documents carry as multi-vector payloads, scored by MaxSim.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// The `top_k` documents admitted by `filter` (null: every document) whose
// payload holds at least one whole patch, best MaxSim score first; a NaN
// score ranks below every number, equal scores by document id. `query` holds
// `n_query` rows of `width` values. Payloads are decoded on every call and
// scored in one parallel pass. Refuses a top_k of 0 ("top_k must be
// positive") and a query that is empty or not `vector_dim` wide ("query
// dimension does not match index").
CoreResult<CoreSearchResults> search_multivector(const VectorOnlyIndex& index, const float* query,
                                                 std::size_t n_query, std::size_t width,
                                                 std::uint64_t top_k, const json::Value* filter);

}  // namespace mirldb::engine
