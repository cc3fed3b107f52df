// K-hop expansion: what surrounds a set of entities, level by level, in one
// time scope and under one property predicate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/topology.h"

namespace mirldb::graph {

// Follows facts from `seeds` for up to `k` levels in `direction`.
//
// An entity is admitted when it is visible in `scope` and its properties
// match `predicate`; a fact when its own properties match and both its ends
// are admitted (its visibility comes from the store's scoped read). Seeds
// that are missing or not admitted are dropped; duplicates collapse. Both
// ends of a followed fact join the result, whatever the direction; each
// entity enters the frontier once, so cycles end.
//
// Each level costs one `facts_for` and one `get_entities` call (statements of
// at most 400 ids), plus one `get_entities` for the seeds and one for the
// result. A predicate refused by the filter validator fails with
// InvalidArgument before anything is read. Reads only; the result's seeds
// are empty, its facts in ascending id.
GraphResult<Subgraph> k_hop_filtered(TopologyStore& store, const std::vector<std::string>& seeds,
                                     std::uint64_t k, Direction direction,
                                     const TimeScope& scope,
                                     const std::optional<json::Value>& predicate);

}  // namespace mirldb::graph
