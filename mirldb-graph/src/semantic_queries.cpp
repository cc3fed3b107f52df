/*
 * Answers semantic queries in two stages: the index proposes scored ids, then the topology store
 * supplies the rows that are returned. Rows are tested again here, so a hit without a row, or one
 * whose row no longer fits, is dropped instead of returned. Results keep the engine's order. The
 * subgraph search builds on the entity and fact searches, using their hits as starting points for
 * a traversal and merging the hits into its result, while name resolution skips the time test. A
 * predicate travels in two forms: as given for the index filter, normalised for testing rows.
 */
#include "mirldb-graph/src/semantic_queries.h"

#include <algorithm>
#include <set>

#include "mirldb-graph/src/predicate.h"
#include "mirldb-graph/src/search.h"
#include "mirldb-graph/src/topology_rows.h"
#include "mirldb-graph/src/traversal.h"

namespace mirldb::graph {
namespace {

// Absent stays absent, which property_matches treats as a match; a refused predicate becomes an
// error before any search runs.
GraphResult<std::optional<json::Value>> normalised_predicate(
    const std::optional<json::Value>& predicate) {
  if (!predicate) return std::optional<json::Value>();
  ASSIGN_OR_RETURN(json::Value normalised, validate_property_predicate(*predicate));
  return std::optional<json::Value>(std::move(normalised));
}

std::vector<std::string> hit_ids(const std::vector<IndexHit>& hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const IndexHit& hit : hits) ids.push_back(hit.id);
  return ids;
}

// Takes the predicate as the caller gave it, since asof_filter validates and rewrites it itself.
// Without a key_value the type or relation is left unrestricted. The prefix is stripped from the
// hits, so their ids can be looked up directly in the topology store.
GraphResult<std::vector<IndexHit>> search_documents(
    TemporalGraph& graph, const SemanticQuery& query, std::uint64_t k, std::string_view kind,
    std::string_view key_name, const std::optional<std::string>& key_value,
    const TimeScope& scope, const std::optional<json::Value>& predicate,
    std::string_view prefix) {
  std::optional<std::pair<std::string, std::string>> key;
  if (key_value) key.emplace(std::string(key_name), *key_value);
  ASSIGN_OR_RETURN(json::Value filter,
                   asof_filter(kind, key, scope, predicate ? &*predicate : nullptr));
  return graph.index().search(query.text, query.embedding, graph.embedder(), k,
                              std::move(filter), prefix);
}

std::unordered_map<std::string, Entity> by_id(std::vector<Entity> rows) {
  std::unordered_map<std::string, Entity> map;
  map.reserve(rows.size());
  for (Entity& entity : rows) {
    // The key is copied first because the entity is moved into the map in the same call.
    std::string id = entity.id;
    map.insert_or_assign(std::move(id), std::move(entity));
  }
  return map;
}

// Fact rows by id in statements of at most kIdsPerStatement ids, whatever
// their times; ids without a row are absent from the map.
GraphResult<std::unordered_map<std::string, Fact>> facts_by_id(
    TopologyStore& store, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Fact> facts;
  facts.reserve(ids.size());
  sqlite::Connection& conn = store.connection();
  // Splits the ids into batches: 5 ids with a limit of 2 would give counts 2, 2 and 1. With no ids
  // the loop does not run, so no statement with an empty IN list is prepared. The rows arrive in
  // no promised order; callers restore it by walking their hits.
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, ids.size() - start);
    ASSIGN_OR_RETURN(sqlite::Statement stmt,
                     conn.prepare("SELECT " + std::string(kFactColumns) +
                                  " FROM facts WHERE id IN (" + placeholders(count) + ")"));
    for (std::size_t i = 0; i < count; ++i) {
      // SQLite numbers parameters from 1, while i counts from 0.
      RETURN_IF_ERROR(stmt.bind_text(static_cast<int>(i + 1), ids[start + i]));
    }
    for (;;) {
      ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      ASSIGN_OR_RETURN(Fact fact, row_to_fact(stmt));
      std::string id = fact.id;
      facts.insert_or_assign(std::move(id), std::move(fact));
    }
  }
  return facts;
}

// The two searches once the predicate is validated and normalised.
GraphResult<ScoredEntities> entity_search(TemporalGraph& graph, const SemanticQuery& query,
                                          std::uint64_t k,
                                          const std::optional<std::string>& entity_type,
                                          const TimeScope& scope,
                                          const std::optional<json::Value>& predicate,
                                          const std::optional<json::Value>& normalised) {
  // k limits the index hits, not the rows that survive the tests below. If 2 of 10 hits are
  // dropped, 8 are returned and no further hits are fetched.
  ASSIGN_OR_RETURN(const std::vector<IndexHit> hits,
                   search_documents(graph, query, k, "entity", "type", entity_type, scope,
                                    predicate, kEntityDocPrefix));
  ASSIGN_OR_RETURN(std::vector<Entity> rows, graph.topology().get_entities(hit_ids(hits)));
  const std::unordered_map<std::string, Entity> found = by_id(std::move(rows));
  ScoredEntities out;
  for (const IndexHit& hit : hits) {
    const auto row = found.find(hit.id);
    if (row == found.end()) continue;
    // The index filter already applied the scope and predicate, but to the indexed copy; these
    // tests apply them to the stored row, which decides.
    if (!visible_in_scope(row->second, scope)) continue;
    if (!property_matches(row->second.properties, normalised)) continue;
    out.emplace_back(hit.score, row->second);
  }
  return out;
}

GraphResult<ScoredFacts> fact_search(TemporalGraph& graph, const SemanticQuery& query,
                                     std::uint64_t k, const std::optional<std::string>& relation,
                                     const TimeScope& scope,
                                     const std::optional<json::Value>& predicate,
                                     const std::optional<json::Value>& normalised) {
  ASSIGN_OR_RETURN(const std::vector<IndexHit> hits,
                   search_documents(graph, query, k, "fact", "relation", relation, scope,
                                    predicate, kFactDocPrefix));
  ASSIGN_OR_RETURN(const auto found, facts_by_id(graph.topology(), hit_ids(hits)));
  ScoredFacts out;
  for (const IndexHit& hit : hits) {
    const auto row = found.find(hit.id);
    if (row == found.end()) continue;
    // facts_by_id reads rows whatever their times, so this test is what keeps a fact outside the
    // scope out of the result.
    if (!visible_in_scope(row->second, scope)) continue;
    if (!property_matches(row->second.properties, normalised)) continue;
    out.emplace_back(hit.score, row->second);
  }
  return out;
}

}  // namespace

GraphResult<ScoredEntities> semantic_entities_filtered(
    TemporalGraph& graph, const SemanticQuery& query, std::uint64_t k,
    const std::optional<std::string>& entity_type, const TimeScope& scope,
    const std::optional<json::Value>& predicate) {
  ASSIGN_OR_RETURN(const std::optional<json::Value> normalised, normalised_predicate(predicate));
  return entity_search(graph, query, k, entity_type, scope, predicate, normalised);
}

GraphResult<ScoredFacts> semantic_facts_filtered(TemporalGraph& graph, const SemanticQuery& query,
                                                 std::uint64_t k,
                                                 const std::optional<std::string>& relation,
                                                 const TimeScope& scope,
                                                 const std::optional<json::Value>& predicate) {
  ASSIGN_OR_RETURN(const std::optional<json::Value> normalised, normalised_predicate(predicate));
  return fact_search(graph, query, k, relation, scope, predicate, normalised);
}

// Seeds come from the entity search, the fact search or both, each with its own limit of k. The
// entity type restricts only the entity hits and the relation only the fact hits; neither is
// passed to the traversal, which gets the scope and the normalised predicate.
GraphResult<Subgraph> search_subgraph_filtered(
    TemporalGraph& graph, const SemanticQuery& query, std::uint64_t k, std::uint64_t hops,
    Direction direction, const std::optional<std::string>& entity_type,
    const std::optional<std::string>& relation, const TimeScope& scope,
    const std::optional<json::Value>& predicate, std::string_view seed_kind) {
  // Checked before anything else, so a wrong word costs no embedding or search.
  if (seed_kind != "entity" && seed_kind != "fact" && seed_kind != "both") {
    return base::fail(GraphError::invalid_argument("seed_kind must be entity|fact|both, got " +
                                                   quoted_form(seed_kind)));
  }
  ASSIGN_OR_RETURN(const std::optional<json::Value> normalised, normalised_predicate(predicate));
  TopologyStore& store = graph.topology();

  ScoredEntities entity_hits;
  if (seed_kind != "fact") {
    ASSIGN_OR_RETURN(entity_hits,
                     entity_search(graph, query, k, entity_type, scope, predicate, normalised));
  }
  ScoredFacts fact_hits;
  if (seed_kind != "entity") {
    ASSIGN_OR_RETURN(fact_hits,
                     fact_search(graph, query, k, relation, scope, predicate, normalised));
  }
  // A fact hit is kept only if both its ends have rows that are visible in the scope and satisfy
  // the predicate. The predicate therefore applies to the fact and to its ends alike: a fact whose
  // dst fails it is dropped even when the fact itself matches.
  if (!fact_hits.empty()) {
    std::vector<std::string> ends;
    ends.reserve(2 * fact_hits.size());
    for (const auto& [score, fact] : fact_hits) {
      ends.push_back(fact.src);
      ends.push_back(fact.dst);
    }
    ASSIGN_OR_RETURN(const std::vector<Entity> rows, store.get_entities(ends));
    std::set<std::string> admitted;
    for (const Entity& entity : rows) {
      if (visible_in_scope(entity, scope) && property_matches(entity.properties, normalised)) {
        admitted.insert(entity.id);
      }
    }
    std::erase_if(fact_hits, [&](const std::pair<float, Fact>& hit) {
      return !admitted.contains(hit.second.src) || !admitted.contains(hit.second.dst);
    });
  }

  std::vector<std::string> seeds;
  for (const auto& [score, entity] : entity_hits) seeds.push_back(entity.id);
  for (const auto& [score, fact] : fact_hits) {
    seeds.push_back(fact.src);
    seeds.push_back(fact.dst);
  }
  // Sorting brings repeats together for unique: an entity hit A and a fact from A to B give A, A,
  // B, which becomes A, B. The order of scores is lost here but kept in the hit lists.
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());

  ASSIGN_OR_RETURN(Subgraph result,
                   k_hop_filtered(store, seeds, hops, direction, scope, normalised));
  // Hits are added whether or not the traversal returned them. The score and id are recorded
  // first, because the entity is moved into the map at the end of the step.
  for (auto& [score, entity] : entity_hits) {
    result.seeds.emplace_back(entity.id, score);
    std::string id = entity.id;
    result.entities.insert_or_assign(std::move(id), std::move(entity));
  }
  // Collects the ids of facts the traversal returned, so a fact hit it already reached is not
  // listed twice.
  std::set<std::string> listed;
  for (const Fact& fact : result.facts) listed.insert(fact.id);
  for (auto& [score, fact] : fact_hits) {
    // Puts the ends of each fact hit into the result, so the fact does not point at a missing
    // entity. Visibility was settled by the admitted set above; only the predicate is tested
    // again.
    ASSIGN_OR_RETURN(std::vector<Entity> ends, store.get_entities({fact.src, fact.dst}));
    for (Entity& entity : ends) {
      if (!property_matches(entity.properties, normalised)) continue;
      std::string id = entity.id;
      result.entities.insert_or_assign(std::move(id), std::move(entity));
    }
    // Must come before the move below, which empties the fact. The seed is recorded even when the
    // fact is already listed.
    result.seeds.emplace_back("fact:" + fact.id, score);
    if (listed.insert(fact.id).second) result.facts.push_back(std::move(fact));
  }
  return result;
}

// Applies no visibility test, unlike entity_search, so expired and invalidated entities stay in.
// Hits without a row are skipped and the order of the hits is kept.
ScoredEntities resolution_hits(const std::vector<IndexHit>& hits,
                               const std::unordered_map<std::string, Entity>& rows,
                               const std::optional<json::Value>& predicate) {
  ScoredEntities out;
  for (const IndexHit& hit : hits) {
    const auto row = rows.find(hit.id);
    if (row == rows.end()) continue;
    if (!property_matches(row->second.properties, predicate)) continue;
    out.emplace_back(hit.score, row->second);
  }
  return out;
}

// Looks the name up across all times, so an entity that has been closed can still be found. Only
// text is supplied, so the search fails when the graph has no embedder.
GraphResult<ScoredEntities> resolve_entity(TemporalGraph& graph, std::string_view name,
                                           std::uint64_t k,
                                           const std::optional<json::Value>& predicate) {
  ASSIGN_OR_RETURN(const std::optional<json::Value> normalised, normalised_predicate(predicate));
  ASSIGN_OR_RETURN(const std::vector<IndexHit> hits,
                   search_documents(graph, SemanticQuery{name, std::nullopt}, k, "entity", "type",
                                    std::nullopt, scope::AllTime{}, predicate, kEntityDocPrefix));
  ASSIGN_OR_RETURN(std::vector<Entity> rows, graph.topology().get_entities(hit_ids(hits)));
  return resolution_hits(hits, by_id(std::move(rows)), normalised);
}

}  // namespace mirldb::graph
