/*
 * Writes and removes entities so that the topology rows and the semantic index change together. An
 * upsert validates its input first, then does its database and index work inside one transaction
 * run through the graph's indexed mutation, with the commit as the last step. A removal leaves the
 * transaction to the topology store and supplies the index work as a callback.
 */
#include <set>

#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-graph/src/graph.h"
#include "mirldb-graph/src/mutation_ops.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {

GraphResult<std::string> upsert_entity(TemporalGraph& graph, const EntityUpsert& request) {
  if (engine::is_blank_text(request.id)) {
    return base::fail(GraphError::invalid_argument("entity id is required"));
  }
  // Checked before anything is written, so a vector that does not fit the index fails without
  // opening a transaction.
  if (request.vector) {
    RETURN_IF_ERROR(check_record_vector(*request.vector, graph.index().dimension()));
  }
  // One clock reading serves both a new row's created_at and the property versions, so the two
  // agree.
  const TimeMs now = now_ms();
  TopologyStore& store = graph.topology();
  ASSIGN_OR_RETURN(const std::optional<Entity> existing, store.get_entity(request.id));
  // Refused only when a non-blank label would need embedding and nothing can embed it. A blank
  // label without a vector passes.
  if (!request.vector && graph.embedder() == nullptr && !engine::is_blank_text(request.label)) {
    return base::fail(GraphError::invalid_argument(
        "upsert_entity needs the graph's embedder; use upsert_entity_vec on a vector-in graph"));
  }

  Entity entity;
  entity.id = request.id;
  entity.type = request.type;
  entity.label = request.label;
  entity.properties = request.properties;
  entity.valid_at = request.valid_at;
  entity.invalid_at = request.invalid_at;
  // The statement below overwrites created_at on conflict, so the first creation time has to be
  // carried over here or each update would reset it.
  entity.created_at = existing ? existing->created_at : now;

  // Several properties may cite the same episode, so this list can hold duplicates.
  std::vector<std::string> source_episodes;
  for (const auto& [key, episode_id] : request.sources) source_episodes.push_back(episode_id);

  RETURN_IF_ERROR(graph.run_indexed_mutation([&]() -> GraphResult<void> {
    const std::string properties = props_to_text(request.properties);
    sqlite::Connection& conn = store.connection();
    // SQLite takes no lock at a deferred BEGIN, so a busy database may surface as an error from a
    // later statement instead. Any early return below leaves the transaction uncommitted.
    ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn));

    // The old properties must be read before the row is overwritten, as the version sync needs
    // them. No value means the entity is new.
    std::optional<std::string> previous;
    {
      ASSIGN_OR_RETURN(sqlite::Statement read,
                       conn.prepare("SELECT properties FROM entities WHERE id = ?"));
      RETURN_IF_ERROR(read.bind_text(1, request.id));
      ASSIGN_OR_RETURN(const bool row, read.step());
      if (row) {
        ASSIGN_OR_RETURN(previous, read.text(0));
      }
    }
    // One unknown source episode fails the whole upsert, before the entity row is touched.
    ASSIGN_OR_RETURN(const std::vector<std::string> missing,
                     missing_ids(conn, IdTable::kEpisodes, source_episodes));
    if (!missing.empty()) {
      return base::fail(GraphError::not_found("property source episodes do not exist: " +
                                              join_ids(missing)));
    }
    {
      // A conflict updates the existing row in place, and every listed column takes the new value.
      // An absent valid_at or invalid_at therefore replaces a stored one; nothing is merged.
      ASSIGN_OR_RETURN(
          sqlite::Statement put,
          conn.prepare("INSERT INTO entities (id, type, label, properties, valid_at, "
                       "invalid_at, created_at, expired_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET type=excluded.type, "
                       "label=excluded.label, properties=excluded.properties, "
                       "valid_at=excluded.valid_at, invalid_at=excluded.invalid_at, "
                       "created_at=excluded.created_at, expired_at=excluded.expired_at"));
      RETURN_IF_ERROR(put.bind_text(1, entity.id));
      RETURN_IF_ERROR(put.bind_text(2, entity.type));
      RETURN_IF_ERROR(put.bind_text(3, entity.label));
      RETURN_IF_ERROR(put.bind_text(4, properties));
      RETURN_IF_ERROR(put.bind_optional_int64(5, entity.valid_at));
      RETURN_IF_ERROR(put.bind_optional_int64(6, entity.invalid_at));
      RETURN_IF_ERROR(put.bind_int64(7, entity.created_at));
      // Writing NULL clears any earlier expiry, so upserting an expired entity makes it unexpired
      // again.
      RETURN_IF_ERROR(put.bind_null(8));
      RETURN_IF_ERROR(put.run());
    }
    // Receives both the old text and the new properties, in the same transaction as the row, so
    // history and current state cannot diverge on failure.
    RETURN_IF_ERROR(sync_property_versions(conn, request.id, previous, request.properties,
                                           request.sources, request.valid_at, now));
    RETURN_IF_ERROR(store_vector(conn, VectorTable::kEntityVectors, request.id, request.vector));
    // The embedder runs here, inside the open transaction: a failure rolls
    // the row back with everything else.
    const EntityIndexRecord record{entity, request.vector};
    // The embedder is passed only when the caller gave no vector; a supplied vector is indexed as
    // it is.
    RETURN_IF_ERROR(graph.index().index_entities(std::span<const EntityIndexRecord>(&record, 1),
                                                 request.vector ? nullptr : graph.embedder()));
    // Must stay after the index step: committing earlier would keep the row even if embedding or
    // indexing failed.
    RETURN_IF_ERROR(txn.commit());
    return {};
  }));
  return request.id;
}

// The store calls back with the entity id and the ids of facts, and the graph turns these into its
// index step. An error from the store or the mutation is returned as such, while the boolean only
// tells whether the entity existed.
GraphResult<bool> remove_entity(TemporalGraph& graph, std::string_view id) {
  ASSIGN_OR_RETURN(const EntityRemoval removal, graph.run_indexed_mutation([&] {
                     return graph.topology().remove_entity_before_commit(
                         id, [&](std::string_view entity_id,
                                 const std::vector<std::string>& fact_ids) {
                           return graph.entity_removal_index_step(entity_id, fact_ids);
                         });
                   }));
  return removal.entity_existed;
}

}  // namespace mirldb::graph
