/*
 * Breadth-first expansion over stored facts, one level per pass. `visited` holds every admitted
 * entity and decides what may enter the next frontier, while `kept_facts` gathers the followed
 * facts by id. The entities of the result are read once at the end from `visited`, so the passes
 * carry ids only.
 */
#include "mirldb-graph/src/traversal.h"

#include <algorithm>
#include <map>
#include <set>

#include "mirldb-graph/src/predicate.h"

namespace mirldb::graph {

GraphResult<Subgraph> k_hop_filtered(TopologyStore& store, const std::vector<std::string>& seeds,
                                     std::uint64_t k, Direction direction,
                                     const TimeScope& scope,
                                     const std::optional<json::Value>& predicate) {
  // Matching needs the validator's normal form: it turns number and boolean
  // operands into the text that property values are compared as.
  std::optional<json::Value> normalised;
  if (predicate) {
    ASSIGN_OR_RETURN(normalised, validate_property_predicate(*predicate));
  }
  auto admitted = [&](const Entity& entity) {
    return visible_in_scope(entity, scope) && property_matches(entity.properties, normalised);
  };

  ASSIGN_OR_RETURN(const std::vector<Entity> seed_rows, store.get_entities(seeds));
  std::set<std::string> visited;
  // Going through the set drops repeated seeds. With k = 0 the loop below never runs, and these
  // entities are the whole result.
  for (const Entity& entity : seed_rows) {
    if (admitted(entity)) visited.insert(entity.id);
  }
  std::vector<std::string> frontier(visited.begin(), visited.end());

  std::map<std::string, Fact> kept_facts;
  for (std::uint64_t level = 0; level < k && !frontier.empty(); ++level) {
    ASSIGN_OR_RETURN(std::vector<Fact> facts,
                     store.facts_for(frontier, direction, std::nullopt, scope));
    // Refused facts go before the endpoint read, so entities reachable only through them are not
    // fetched.
    std::erase_if(facts, [&](const Fact& fact) {
      return !property_matches(fact.properties, normalised);
    });

    std::vector<std::string> endpoint_ids;
    endpoint_ids.reserve(2 * facts.size());
    for (const Fact& fact : facts) {
      endpoint_ids.push_back(fact.src);
      endpoint_ids.push_back(fact.dst);
    }
    // Ends already visited are tested again: they passed at their own level,
    // and testing them again costs nothing extra in this one read.
    ASSIGN_OR_RETURN(const std::vector<Entity> endpoints, store.get_entities(endpoint_ids));
    std::set<std::string> passing;
    for (const Entity& entity : endpoints) {
      if (admitted(entity)) passing.insert(entity.id);
    }

    std::vector<std::string> next;
    for (Fact& fact : facts) {  // ascending fact id, as facts_for returns them
      // An end with no entity row is absent from `passing` too, so a fact leading to it is
      // dropped.
      if (!passing.contains(fact.src) || !passing.contains(fact.dst)) continue;
      // insert().second is true on first sight only. From seed a with facts a->b and b->a, b
      // enters `next` once and a never does again.
      if (visited.insert(fact.src).second) next.push_back(fact.src);
      if (visited.insert(fact.dst).second) next.push_back(fact.dst);
      // The id is copied first because the fact is moved from in the same call. A fact met again
      // from its other end replaces itself under the same key.
      std::string id = fact.id;
      kept_facts.insert_or_assign(std::move(id), std::move(fact));
    }
    frontier = std::move(next);
  }

  Subgraph result;
  ASSIGN_OR_RETURN(std::vector<Entity> rows,
                   store.get_entities(std::vector<std::string>(visited.begin(), visited.end())));
  for (Entity& entity : rows) {
    std::string id = entity.id;
    result.entities.insert_or_assign(std::move(id), std::move(entity));
  }
  result.facts.reserve(kept_facts.size());
  for (auto& [id, fact] : kept_facts) result.facts.push_back(std::move(fact));
  return result;
}

}  // namespace mirldb::graph
