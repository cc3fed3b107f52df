/*
 * Adds, removes and lists episodes and finds the facts that cite one, through SQL on the topology
 * database. Adding first compares a caller's id with the row stored under it, then writes the
 * episode and its mentions in one transaction. Removing runs as an indexed mutation, because it
 * can delete facts that have index documents, and it updates the index before it commits the
 * database. Removal and lookup find the citing facts through the same join over fact_episodes.
 */
#include <set>

#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-graph/src/graph.h"
#include "mirldb-graph/src/mutation_ops.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {
namespace {

// The fact columns under their own names, for statements that join facts
// with their episode links.
constexpr std::string_view kAliasedFactColumns =
    "f.id AS id, f.src AS src, f.relation AS relation, f.dst AS dst, f.fact AS fact, "
    "f.properties AS properties, f.episodes AS episodes, f.valid_at AS valid_at, "
    "f.invalid_at AS invalid_at, f.created_at AS created_at, f.expired_at AS expired_at, "
    "f.reference_time AS reference_time";

// Finds facts by their rows in fact_episodes, not by searching the text of the episodes column.
// The id is bound, but `order` is pasted into the SQL as it stands, so it must be a fixed fragment
// and not a caller's text. An episode that no fact links to gives an empty vector.
GraphResult<std::vector<Fact>> facts_citing(sqlite::Connection& conn, std::string_view episode_id,
                                            std::string_view order) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   conn.prepare("SELECT " + std::string(kAliasedFactColumns) +
                                " FROM facts f INNER JOIN fact_episodes p ON p.fact_id = f.id "
                                "WHERE p.episode_id = ?" +
                                std::string(order)));
  RETURN_IF_ERROR(stmt.bind_text(1, episode_id));
  // Collecting the rows before returning lets remove_episode change facts and fact_episodes while
  // it walks the result.
  std::vector<Fact> facts;
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ASSIGN_OR_RETURN(Fact fact, row_to_fact(stmt));
    facts.push_back(std::move(fact));
  }
  return facts;
}

GraphResult<void> run_with_id(sqlite::Connection& conn, std::string_view sql,
                              std::string_view first, std::string_view second = {}) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.prepare(sql));
  RETURN_IF_ERROR(stmt.bind_text(1, first));
  // A statement with one placeholder ignores `second`, so deletes by a single id can leave it out.
  if (stmt.parameter_count() > 1) RETURN_IF_ERROR(stmt.bind_text(2, second));
  RETURN_IF_ERROR(stmt.run());
  return {};
}

}  // namespace

// Repeating a call with the same id and payload returns the id and writes nothing, so a caller may
// retry. The same id with another payload is an InvalidArgument, and a mention of an unknown
// entity is a NotFound that stores nothing.
GraphResult<std::string> add_episode(TemporalGraph& graph, const NewEpisode& request) {
  if (request.id && engine::is_blank_text(*request.id)) {
    return base::fail(GraphError::invalid_argument("episode id must not be blank"));
  }
  // Writes no index document, so the engine's own check of its lock never runs.
  RETURN_IF_ERROR(graph.index().check_owner());
  TopologyStore& store = graph.topology();
  // With no id in the request, ids are drawn until one is free, so `existing` can be set only for
  // an id the caller chose.
  ASSIGN_OR_RETURN(const auto named,
                   id_for_write(request.id, "ep",
                                [&](const std::string& id) { return store.get_episode(id); }));
  const auto& [id, existing] = named;
  if (existing) {
    // Stored and requested properties are compared in canonical form: key order does not matter,
    // and null equals an empty object. created_at is left out, since it differs on every call.
    if (existing->source == request.source && existing->body == request.body &&
        existing->occurred_at == request.occurred_at &&
        canonical_properties(existing->properties) == canonical_properties(request.properties)) {
      // Mentions count as a set, so {b, a, a} matches a stored {a, b}. The set yields ascending
      // ids without repeats, and the comparison relies on episode_mentions returning them in that
      // same form.
      const std::set<std::string> given(request.mentions.begin(), request.mentions.end());
      ASSIGN_OR_RETURN(const std::vector<std::string> stored, store.episode_mentions(id));
      if (std::vector<std::string>(given.begin(), given.end()) == stored) return id;
    }
    return base::fail(GraphError::invalid_argument(
        "episode id " + quoted_form(id) + " already exists with a different payload"));
  }

  const TimeMs now = now_ms();
  const std::string properties = props_to_text(request.properties);
  sqlite::Connection& conn = store.connection();
  ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn));
  // Checked inside the transaction and before the first insert, so the error can name every
  // missing entity at once and no episode row has been written yet.
  ASSIGN_OR_RETURN(const std::vector<std::string> missing,
                   missing_ids(conn, IdTable::kEntities, request.mentions));
  if (!missing.empty()) {
    return base::fail(
        GraphError::not_found("mentioned entities do not exist: " + join_ids(missing)));
  }
  {
    // A conflicting row is updated in place. INSERT OR REPLACE would delete the old row first and
    // could set off the cascades that hang on an episode.
    ASSIGN_OR_RETURN(
        sqlite::Statement put,
        conn.prepare("INSERT INTO episodes (id, source, body, occurred_at, created_at, "
                     "properties) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                     "source=excluded.source, body=excluded.body, "
                     "occurred_at=excluded.occurred_at, created_at=excluded.created_at, "
                     "properties=excluded.properties"));
    RETURN_IF_ERROR(put.bind_text(1, id));
    RETURN_IF_ERROR(put.bind_text(2, request.source));
    RETURN_IF_ERROR(put.bind_text(3, request.body));
    RETURN_IF_ERROR(put.bind_int64(4, request.occurred_at));
    RETURN_IF_ERROR(put.bind_int64(5, now));
    RETURN_IF_ERROR(put.bind_text(6, properties));
    RETURN_IF_ERROR(put.run());
  }
  // The request may name an entity twice; OR IGNORE turns a uniqueness conflict on the repeat into
  // no change instead of an error.
  for (const std::string& entity_id : request.mentions) {
    RETURN_IF_ERROR(run_with_id(
        conn, "INSERT OR IGNORE INTO episode_mentions (episode_id, entity_id) VALUES (?, ?)", id,
        entity_id));
  }
  RETURN_IF_ERROR(txn.commit());
  return id;
}

// A fact belongs to the first episode in its list: removing that episode deletes the fact, while
// removing a later one only drops the citation. With episodes [ep1, ep2], removing ep1 deletes the
// fact and removing ep2 leaves [ep1]. Returns false when no such episode exists.
GraphResult<bool> remove_episode(TemporalGraph& graph, std::string_view id) {
  return graph.run_indexed_mutation([&]() -> GraphResult<bool> {
    sqlite::Connection& conn = graph.topology().connection();
    ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn));
    {
      // The inner block ends this statement's life before the deletes below, so no read is left
      // open on the episodes table.
      ASSIGN_OR_RETURN(sqlite::Statement exists,
                       conn.prepare("SELECT 1 FROM episodes WHERE id = ?"));
      RETURN_IF_ERROR(exists.bind_text(1, id));
      ASSIGN_OR_RETURN(const bool row, exists.step());
      if (!row) {
        RETURN_IF_ERROR(txn.commit());
        return false;
      }
    }
    // Read before the episode row is deleted, while its links are still there to join on.
    ASSIGN_OR_RETURN(const std::vector<Fact> citing, facts_citing(conn, id, ""));
    std::vector<std::string> deleted;
    for (const Fact& fact : citing) {
      if (!fact.episodes.empty() && fact.episodes.front() == id) {
        // Its links to every episode and its retained vector cascade.
        RETURN_IF_ERROR(run_with_id(conn, "DELETE FROM facts WHERE id = ?", fact.id));
        deleted.push_back(fact.id);
        continue;
      }
      // Drops every occurrence of the id and keeps the order of the rest, so the fact's first
      // episode stays first.
      std::vector<std::string> kept;
      for (const std::string& episode_id : fact.episodes) {
        if (episode_id != id) kept.push_back(episode_id);
      }
      // The episode list is stored twice, as text in facts and as rows in fact_episodes. Both must
      // change together, or the join and the fact's own list would disagree.
      RETURN_IF_ERROR(run_with_id(conn, "UPDATE facts SET episodes = ? WHERE id = ?",
                                  episode_list_text(kept), fact.id));
      RETURN_IF_ERROR(run_with_id(
          conn, "DELETE FROM fact_episodes WHERE fact_id = ? AND episode_id = ?", fact.id, id));
    }
    // Mentions cascade; property versions it sourced keep their value and
    // lose the episode (ON DELETE SET NULL).
    RETURN_IF_ERROR(run_with_id(conn, "DELETE FROM episodes WHERE id = ?", id));
    // Only deleted facts need an index write: fact documents carry no episode list, so a dropped
    // citation changes nothing there. Running it before the commit means that a failing index
    // delete returns with the database change uncommitted.
    RETURN_IF_ERROR(graph.index().remove_facts(deleted));
    RETURN_IF_ERROR(txn.commit());
    return true;
  });
}

GraphResult<std::vector<Episode>> list_episodes(TopologyStore& store) {
  // The id breaks ties between episodes created in the same millisecond, which keeps the listing
  // order stable.
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   store.connection().prepare("SELECT " + std::string(kEpisodeColumns) +
                                              " FROM episodes ORDER BY created_at, id"));
  std::vector<Episode> episodes;
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ASSIGN_OR_RETURN(Episode episode, row_to_episode(stmt));
    episodes.push_back(std::move(episode));
  }
  return episodes;
}

GraphResult<std::vector<Fact>> facts_by_episode(TopologyStore& store, std::string_view id) {
  return facts_citing(store.connection(), id, " ORDER BY f.created_at, f.id");
}

}  // namespace mirldb::graph
