// Plain reads of the topology: entity listings in a time scope, the facts
// that ever touched an entity, property histories and row counts. None of
// them writes, and none opens a transaction of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "mirldb-graph/src/topology.h"

namespace mirldb::graph {

// The versions of one property (`key` given) oldest first, or of every
// property in ascending key order, each oldest first; versions of one
// millisecond in insertion order. An id without versions gives none.
GraphResult<std::vector<EntityPropertyVersion>> entity_property_history(
    TopologyStore& store, std::string_view entity_id, const std::optional<std::string>& key);

// Entities of `type` (any when absent) visible in `scope`, in the order the
// database returns them.
GraphResult<std::vector<Entity>> list_entities(TopologyStore& store,
                                               const std::optional<std::string>& type,
                                               const TimeScope& scope);

// Every fact with the entity at either end, in any state, by ascending
// `created_at` (ties in the database's order).
GraphResult<std::vector<Fact>> entity_fact_history(TopologyStore& store,
                                                   std::string_view entity_id);

struct GraphStats {
  std::uint64_t entities = 0;  // rows, whatever their times
  std::uint64_t facts = 0;
  std::uint64_t indexed_documents = 0;  // documents of the semantic index
  friend bool operator==(const GraphStats&, const GraphStats&) = default;
};

GraphResult<GraphStats> graph_stats(TemporalGraph& graph);

}  // namespace mirldb::graph
