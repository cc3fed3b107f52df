/*
 * Answers read queries by building SQL text, binding its parameters and mapping each row to a
 * record. A time scope becomes a WHERE fragment paired with its parameter values, and
 * list_entities joins that to an optional type filter. The listings and histories share one loop
 * that steps a statement to its end, and the statistics combine row counts with the index engine's
 * document count.
 */
#include "mirldb-graph/src/entity_reads.h"

#include "mirldb-core/src/json/reader.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {
namespace {

constexpr std::string_view kVersionColumns =
    "entity_id, property_key, value, episode_id, valid_at, invalid_at, created_at, expired_at";

// Columns are read by name, so their order in the SELECT does not matter here. A value that is not
// valid JSON makes the row, and with it the whole history read, fail.
GraphResult<EntityPropertyVersion> row_to_version(const sqlite::Statement& row) {
  EntityPropertyVersion version;
  ASSIGN_OR_RETURN(version.entity_id, row.text("entity_id"));
  ASSIGN_OR_RETURN(version.property_key, row.text("property_key"));
  ASSIGN_OR_RETURN(const std::string value, row.text("value"));
  ASSIGN_OR_RETURN(version.value, json::parse(value));
  ASSIGN_OR_RETURN(const int episode_column, row.column_index("episode_id"));
  // A version without a source episode has NULL here and leaves episode_id unset, distinct from an
  // empty id.
  if (row.column_type(episode_column) != sqlite::ColumnType::kNull) {
    ASSIGN_OR_RETURN(version.episode_id, row.text(episode_column));
  }
  ASSIGN_OR_RETURN(version.valid_at, row.optional_int64("valid_at"));
  ASSIGN_OR_RETURN(version.invalid_at, row.optional_int64("invalid_at"));
  ASSIGN_OR_RETURN(version.created_at, row.int64("created_at"));
  ASSIGN_OR_RETURN(version.expired_at, row.optional_int64("expired_at"));
  return version;
}

// The visibility rule of `visible_in_scope` on the columns of `entities e`.
struct EntityScopeClause {
  std::string_view sql;  // empty: no restriction
  std::vector<TimeMs> params;
};

// Each "?" in the fragment needs one entry in params, in the same order; a change to one must be
// made in the other. The fragments also rely on the table alias "e".
EntityScopeClause entity_scope_clause(const TimeScope& scope) {
  struct Visitor {
    EntityScopeClause operator()(const scope::Current&) const {
      // No clock is consulted: an entity whose invalid_at lies in the future is already left out.
      return {"(e.expired_at IS NULL AND e.invalid_at IS NULL)", {}};
    }
    EntityScopeClause operator()(const scope::StrictNow& s) const {
      // Intervals include their start and exclude their end. With valid_at 100 and invalid_at 200,
      // the event-time half accepts t=100 and t=199 but rejects t=200. Recorded time, created_at
      // to expired_at, is tested in the same way at the same t.
      return {"((e.valid_at IS NULL OR e.valid_at <= ?) AND (e.invalid_at IS NULL OR "
              "e.invalid_at > ?) AND e.created_at <= ? AND (e.expired_at IS NULL OR "
              "e.expired_at > ?))",
              {s.t, s.t, s.t, s.t}};
    }
    EntityScopeClause operator()(const scope::EventTime& s) const {
      // Recorded time is ignored, so an expired row can still match.
      return {"((e.valid_at IS NULL OR e.valid_at <= ?) AND (e.invalid_at IS NULL OR "
              "e.invalid_at > ?))",
              {s.a, s.a}};
    }
    EntityScopeClause operator()(const scope::BiTemporal& s) const {
      // The row must be known at k, and its invalid_at counts only if it has no expiry later than
      // k. With valid_at 100, invalid_at 200, created_at 110 and expired_at 300, a=250 and k=290
      // match because 300 > 290 bypasses invalid_at; k=300 does not match. For a NULL expired_at
      // that comparison is not true, so invalid_at decides.
      return {"((e.valid_at IS NULL OR e.valid_at <= ?) AND e.created_at <= ? AND "
              "(e.expired_at IS NULL OR e.expired_at > ?) AND (e.expired_at > ? OR "
              "e.invalid_at IS NULL OR e.invalid_at > ?))",
              {s.a, s.k, s.k, s.k, s.a}};
    }
    EntityScopeClause operator()(const scope::AllTime&) const { return {"", {}}; }
  };
  // The visitor has no catch-all, so a new kind of scope fails to compile until it gets its own
  // clause.
  return std::visit(Visitor{}, scope);
}

// Takes a statement that is already bound. The first step or mapping error ends the loop and is
// returned in place of the rows gathered so far.
template <typename Record, typename Map>
GraphResult<std::vector<Record>> collect(sqlite::Statement& stmt, Map map_row) {
  std::vector<Record> records;
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ASSIGN_OR_RETURN(Record record, map_row(stmt));
    records.push_back(std::move(record));
  }
  return records;
}

GraphResult<std::uint64_t> count_rows(sqlite::Connection& conn, std::string_view sql) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.prepare(sql));
  ASSIGN_OR_RETURN(const bool row, stmt.step());
  // COUNT(*) without GROUP BY yields one row even for an empty table, so this branch reports a
  // broken read and not a count of zero.
  if (!row) return base::fail(GraphError::topology("COUNT(*) returned no row"));
  ASSIGN_OR_RETURN(const std::int64_t count, stmt.int64(0));
  return static_cast<std::uint64_t>(count);
}

}  // namespace

GraphResult<std::vector<EntityPropertyVersion>> entity_property_history(
    TopologyStore& store, std::string_view entity_id, const std::optional<std::string>& key) {
  const std::string select =
      "SELECT " + std::string(kVersionColumns) + " FROM entity_property_versions ";
  // version_id breaks ties within one millisecond. Without a key, property_key sorts first, which
  // keeps the versions of one property together.
  ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      store.connection().prepare(
          key ? select + "WHERE entity_id = ? AND property_key = ? ORDER BY created_at, "
                         "version_id"
              : select + "WHERE entity_id = ? ORDER BY property_key, created_at, version_id"));
  RETURN_IF_ERROR(stmt.bind_text(1, entity_id));
  // The second placeholder exists only in the keyed form of the query, so it must be bound under
  // the same condition.
  if (key) RETURN_IF_ERROR(stmt.bind_text(2, *key));
  return collect<EntityPropertyVersion>(stmt, row_to_version);
}

GraphResult<std::vector<Entity>> list_entities(TopologyStore& store,
                                               const std::optional<std::string>& type,
                                               const TimeScope& scope) {
  const EntityScopeClause clause = entity_scope_clause(scope);
  std::string where;
  if (type) where = "e.type = ?";
  if (!clause.sql.empty()) {
    if (!where.empty()) where += " AND ";
    where += clause.sql;
  }
  // Without a type and with the all-time scope nothing restricts the rows, yet the text after
  // WHERE cannot be empty.
  if (where.empty()) where = "1=1";
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   store.connection().prepare("SELECT " + std::string(kEntityColumns) +
                                              " FROM entities e WHERE " + where));
  // Numbering follows the order of the text. With a type and an event-time scope, the type is
  // parameter 1 and the times are 2 and 3; without a type the times are 1 and 2.
  int param = 1;
  if (type) RETURN_IF_ERROR(stmt.bind_text(param++, *type));
  for (const TimeMs value : clause.params) RETURN_IF_ERROR(stmt.bind_int64(param++, value));
  return collect<Entity>(stmt, row_to_entity);
}

GraphResult<std::vector<Fact>> entity_fact_history(TopologyStore& store,
                                                   std::string_view entity_id) {
  // One WHERE with OR returns a fact once even if the entity is both its src and its dst.
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   store.connection().prepare("SELECT " + std::string(kFactColumns) +
                                              " FROM facts WHERE src = ? OR dst = ? ORDER BY "
                                              "created_at"));
  RETURN_IF_ERROR(stmt.bind_text(1, entity_id));
  RETURN_IF_ERROR(stmt.bind_text(2, entity_id));
  return collect<Fact>(stmt, row_to_fact);
}

// The counts come from separate statements with no shared transaction, so a write between them can
// make the figures disagree.
GraphResult<GraphStats> graph_stats(TemporalGraph& graph) {
  GraphStats stats;
  sqlite::Connection& conn = graph.topology().connection();
  ASSIGN_OR_RETURN(stats.entities, count_rows(conn, "SELECT COUNT(*) FROM entities"));
  ASSIGN_OR_RETURN(stats.facts, count_rows(conn, "SELECT COUNT(*) FROM facts"));
  ASSIGN_OR_RETURN(const engine::CoreEngineStats engine_stats,
                   graph.index().engine().stats(graph.index().index_id()));
  stats.indexed_documents = engine_stats.document_count;
  return stats;
}

}  // namespace mirldb::graph
