// Finding entities and facts by meaning. The semantic index ranks and
// filters on its mirrored metadata; every hit is then mapped back to its
// topology row and tested again, because the mirror can lag the row (a row
// removed or invalidated since its document was written). A hit that fails
// is dropped, never replaced: a search asks the engine for exactly k hits
// and returns at most k, in the engine's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/temporal_graph.h"

namespace mirldb::graph {

using ScoredEntities = std::vector<std::pair<float, Entity>>;
using ScoredFacts = std::vector<std::pair<float, Fact>>;

// What to search with: an embedding wins over a text; a text needs the
// graph's embedder.
struct SemanticQuery {
  std::optional<std::string_view> text;
  std::optional<std::span<const float>> embedding;
};

// Entity documents of `entity_type` (any when absent) visible in `scope` and
// matching `predicate`; (score, row) pairs in hit order.
GraphResult<ScoredEntities> semantic_entities_filtered(
    TemporalGraph& graph, const SemanticQuery& query, std::uint64_t k,
    const std::optional<std::string>& entity_type, const TimeScope& scope,
    const std::optional<json::Value>& predicate);

// The same over fact documents of `relation`.
GraphResult<ScoredFacts> semantic_facts_filtered(TemporalGraph& graph, const SemanticQuery& query,
                                                 std::uint64_t k,
                                                 const std::optional<std::string>& relation,
                                                 const TimeScope& scope,
                                                 const std::optional<json::Value>& predicate);

// Entity hits, fact hits or both ("entity", "fact", "both") as seeds of a
// `hops`-level expansion. The result's seeds list each entity hit (its id)
// and then each fact hit ("fact:" + id) with its score; every fact hit is in
// the facts, after the expansion's, and both its ends are in the entities.
// A fact hit with an end that is missing, not visible or not matching is
// dropped entirely.
GraphResult<Subgraph> search_subgraph_filtered(
    TemporalGraph& graph, const SemanticQuery& query, std::uint64_t k, std::uint64_t hops,
    Direction direction, const std::optional<std::string>& entity_type,
    const std::optional<std::string>& relation, const TimeScope& scope,
    const std::optional<json::Value>& predicate, std::string_view seed_kind);

// The name-resolution re-filter: in hit order, each hit whose row is in
// `rows` and whose properties match the normalised `predicate`. No time
// test: a name resolves to an entity whatever its times.
ScoredEntities resolution_hits(const std::vector<IndexHit>& hits,
                               const std::unordered_map<std::string, Entity>& rows,
                               const std::optional<json::Value>& predicate);

// Entities whose documents match `name` as a text query, in every time
// scope, filtered by `predicate` both on the mirrored and the stored
// properties.
GraphResult<ScoredEntities> resolve_entity(TemporalGraph& graph, std::string_view name,
                                           std::uint64_t k,
                                           const std::optional<json::Value>& predicate);

}  // namespace mirldb::graph
