/*
 * Closes or deletes a single fact and brings its index document into line. Both operations run as
 * indexed mutations with the same order: change the row, write the index, then commit, so an index
 * failure returns before the database commit.
 */
#include "mirldb-graph/src/graph.h"
#include "mirldb-graph/src/mutation_ops.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {

// Returns true only when this call closed the fact; an unknown or already expired id gives false
// and leaves the index alone.
GraphResult<bool> invalidate_fact(TemporalGraph& graph, std::string_view id,
                                  std::optional<TimeMs> invalid_at) {
  return graph.run_indexed_mutation([&]() -> GraphResult<bool> {
    const TimeMs now = now_ms();
    TopologyStore& store = graph.topology();
    sqlite::Connection& conn = store.connection();
    ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn));
    {
      // The expired_at condition keeps the first closing times when a fact is closed twice. An
      // absent `invalid_at` is written as NULL and replaces any earlier value.
      ASSIGN_OR_RETURN(sqlite::Statement close,
                       conn.prepare("UPDATE facts SET invalid_at = ?, expired_at = ? "
                                    "WHERE id = ? AND expired_at IS NULL"));
      RETURN_IF_ERROR(close.bind_optional_int64(1, invalid_at));
      RETURN_IF_ERROR(close.bind_int64(2, now));
      RETURN_IF_ERROR(close.bind_text(3, id));
      RETURN_IF_ERROR(close.run());
    }
    if (conn.changes() == 0) {
      RETURN_IF_ERROR(txn.commit());
      return false;
    }
    // Read again after the update so that the index document carries the new closing times.
    ASSIGN_OR_RETURN(std::optional<Fact> fact, store.get_fact(id));
    if (!fact) {
      RETURN_IF_ERROR(txn.commit());
      return true;
    }
    ASSIGN_OR_RETURN(std::optional<std::vector<float>> retained,
                     load_vector(conn, VectorTable::kFactVectors, id));
    // Only a fact without a retained vector needs its text embedded again.
    Embedder* embedder = retained ? nullptr : graph.embedder();
    const FactIndexRecord record{std::move(*fact), std::move(retained)};
    RETURN_IF_ERROR(
        graph.index().index_facts(std::span<const FactIndexRecord>(&record, 1), embedder));
    RETURN_IF_ERROR(txn.commit());
    return true;
  });
}

GraphResult<bool> remove_fact(TemporalGraph& graph, std::string_view id) {
  return graph.run_indexed_mutation([&]() -> GraphResult<bool> {
    sqlite::Connection& conn = graph.topology().connection();
    ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn));
    {
      // Links and the retained vector cascade.
      ASSIGN_OR_RETURN(sqlite::Statement remove, conn.prepare("DELETE FROM facts WHERE id = ?"));
      RETURN_IF_ERROR(remove.bind_text(1, id));
      RETURN_IF_ERROR(remove.run());
    }
    // Must be read before another statement changes rows on this connection, which would replace
    // the count.
    const bool deleted = conn.changes() != 0;
    const std::string fact_id(id);
    // Runs even when no row was deleted, so a document left behind without its fact is removed
    // too.
    RETURN_IF_ERROR(graph.index().remove_facts(std::span<const std::string>(&fact_id, 1)));
    RETURN_IF_ERROR(txn.commit());
    return deleted;
  });
}

}  // namespace mirldb::graph
