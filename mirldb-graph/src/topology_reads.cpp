/*
 * Runs the topology store's SELECTs and maps rows to records with the row_to_ functions. Lookups
 * by a single id share one template, while reads over id lists split the list into chunks of at
 * most kIdsPerStatement and merge the results. For fact searches the time scope is first turned
 * into an SQL condition plus the values for its placeholders, and that pair is reused for each
 * chunk. A prepare, bind, step or mapping error ends the read at once, and rows gathered so far
 * are dropped.
 */
#include <map>
#include <set>

#include "mirldb-graph/src/topology.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {
namespace {

// The visibility rule of `visible_in_scope` on the columns of `facts f`.
struct ScopeClause {
  std::string_view sql;
  // One value per `?` in `sql`, in the order the marks appear; the binding loop relies on nothing
  // else.
  std::vector<TimeMs> params;
};

ScopeClause scope_clause(const TimeScope& scope) {
  struct Visitor {
    // The unary plus keeps these terms off the index on expired_at: nearly
    // every fact is live, and the planner chose it over the ones on src and
    // dst, reading the whole graph for a one-hop step.
    ScopeClause operator()(const scope::Current&) const {
      return {"(+f.expired_at IS NULL AND +f.invalid_at IS NULL)", {}};
    }
    ScopeClause operator()(const scope::StrictNow& s) const {
      // Both time spans are half-open: a fact with valid_at 100 and invalid_at 200 shows at t =
      // 100 and t = 199 but not at t = 200. A null bound leaves that side open.
      return {"(f.valid_at IS NULL OR f.valid_at <= ?) AND (f.invalid_at IS NULL OR "
              "f.invalid_at > ?) AND f.created_at <= ? AND (f.expired_at IS NULL OR "
              "f.expired_at > ?)",
              {s.t, s.t, s.t, s.t}};
    }
    ScopeClause operator()(const scope::EventTime& s) const {
      // Record times play no part here, so an expired row still matches if its event span covers
      // `a`.
      return {"(f.valid_at IS NULL OR f.valid_at <= ?) AND (f.invalid_at IS NULL OR "
              "f.invalid_at > ?)",
              {s.a, s.a}};
    }
    // The invalidation counts only while the row is current: a row that
    // expired after k was closed, and given its invalid_at, after k.
    ScopeClause operator()(const scope::BiTemporal& s) const {
      // With invalid_at 100, expired_at 60 and a = 150, k = 50 shows the row, since 60 > 50 sets
      // the invalidation aside; k = 60 hides it as expired. For a null expired_at the comparison
      // yields NULL, so the invalid_at terms decide.
      return {"(f.valid_at IS NULL OR f.valid_at <= ?) AND f.created_at <= ? AND "
              "(f.expired_at IS NULL OR f.expired_at > ?) AND (f.expired_at > ? OR "
              "f.invalid_at IS NULL OR f.invalid_at > ?)",
              {s.a, s.k, s.k, s.k, s.a}};
    }
    ScopeClause operator()(const scope::AllTime&) const { return {"1=1", {}}; }
  };
  return std::visit(Visitor{}, scope);
}

// `columns` and `table` are spliced into the SQL text, so pass only constants; the id is bound. No
// matching row is a success holding an empty optional, distinct from a failed read.
template <typename Record, typename Map>
GraphResult<std::optional<Record>> get_one(sqlite::Connection& conn, std::string_view columns,
                                           std::string_view table, std::string_view id,
                                           Map map_row) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   conn.prepare("SELECT " + std::string(columns) + " FROM " + std::string(table) +
                                " WHERE id = ?"));
  RETURN_IF_ERROR(stmt.bind_text(1, id));
  ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<Record>();
  ASSIGN_OR_RETURN(Record record, map_row(stmt));
  return std::optional<Record>(std::move(record));
}

}  // namespace

GraphResult<std::optional<Entity>> TopologyStore::get_entity(std::string_view id) {
  return get_one<Entity>(conn_, kEntityColumns, "entities", id, row_to_entity);
}

GraphResult<std::optional<Episode>> TopologyStore::get_episode(std::string_view id) {
  return get_one<Episode>(conn_, kEpisodeColumns, "episodes", id, row_to_episode);
}

GraphResult<std::optional<Fact>> TopologyStore::get_fact(std::string_view id) {
  return get_one<Fact>(conn_, kFactColumns, "facts", id, row_to_fact);
}

GraphResult<std::vector<std::string>> TopologyStore::episode_mentions(
    std::string_view episode_id) {
  // An episode without mentions and an unknown episode id both give an empty list.
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   conn_.prepare("SELECT entity_id FROM episode_mentions WHERE episode_id = ? "
                                 "ORDER BY entity_id"));
  RETURN_IF_ERROR(stmt.bind_text(1, episode_id));
  std::vector<std::string> ids;
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ASSIGN_OR_RETURN(std::string id, stmt.text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

GraphResult<std::vector<Entity>> TopologyStore::get_entities(
    const std::vector<std::string>& requested) {
  // Each id once, first occurrence first: a repeat in another chunk would
  // return its entity twice.
  std::vector<std::string> ids;
  ids.reserve(requested.size());
  // The views point into `requested`, which outlives the set and is not changed here.
  std::set<std::string_view> seen;
  for (const std::string& id : requested) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::vector<Entity> entities;
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, ids.size() - start);
    // Prepared anew for each chunk because the last one may need fewer placeholders.
    ASSIGN_OR_RETURN(sqlite::Statement stmt,
                     conn_.prepare("SELECT " + std::string(kEntityColumns) +
                                   " FROM entities WHERE id IN (" + placeholders(count) + ")"));
    for (std::size_t i = 0; i < count; ++i) {
      RETURN_IF_ERROR(stmt.bind_text(static_cast<int>(i + 1), ids[start + i]));
    }
    for (;;) {
      ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      ASSIGN_OR_RETURN(Entity entity, row_to_entity(stmt));
      entities.push_back(std::move(entity));
    }
  }
  return entities;
}

GraphResult<std::vector<Fact>> TopologyStore::facts_for(
    const std::vector<std::string>& entity_ids, Direction direction,
    const std::optional<std::string>& relation, const TimeScope& scope) {
  const ScopeClause clause = scope_clause(scope);
  // Keyed by id to drop repeats and sort the result. Under Both, a fact whose src falls in one
  // chunk and dst in another is read twice.
  std::map<std::string, Fact> found;
  for (std::size_t start = 0; start < entity_ids.size(); start += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, entity_ids.size() - start);
    const std::string p = placeholders(count);
    std::string sql = "SELECT " + std::string(kFactColumns) + " FROM facts f WHERE ";
    switch (direction) {
      case Direction::Out:
        sql += "f.src IN (" + p + ")";
        break;
      case Direction::In:
        sql += "f.dst IN (" + p + ")";
        break;
      case Direction::Both:
        // The outer parentheses matter: AND binds tighter than OR, so without them the relation
        // and scope would filter only the dst half.
        sql += "(f.src IN (" + p + ") OR f.dst IN (" + p + "))";
        break;
    }
    if (relation) sql += " AND f.relation = ?";
    sql += " AND (";
    sql += clause.sql;
    sql += ")";
    ASSIGN_OR_RETURN(sqlite::Statement stmt, conn_.prepare(sql));
    int param = 1;
    // Both writes the id list twice, so its ids are bound twice. With 3 ids, a relation and
    // StrictNow, parameters 1-3 are src, 4-6 dst, 7 the relation and 8-11 the times. Any change to
    // kIdsPerStatement must leave room for this doubling under SQLite's parameter limit.
    const int id_rounds = direction == Direction::Both ? 2 : 1;
    for (int round = 0; round < id_rounds; ++round) {
      for (std::size_t i = 0; i < count; ++i) {
        RETURN_IF_ERROR(stmt.bind_text(param++, entity_ids[start + i]));
      }
    }
    if (relation) RETURN_IF_ERROR(stmt.bind_text(param++, *relation));
    for (const TimeMs value : clause.params) RETURN_IF_ERROR(stmt.bind_int64(param++, value));
    for (;;) {
      ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      ASSIGN_OR_RETURN(Fact fact, row_to_fact(stmt));
      // Copied out first, because the same call moves `fact` into the map.
      std::string id = fact.id;
      found.insert_or_assign(std::move(id), std::move(fact));
    }
  }
  std::vector<Fact> facts;
  facts.reserve(found.size());
  for (auto& [id, fact] : found) facts.push_back(std::move(fact));
  return facts;
}

}  // namespace mirldb::graph
