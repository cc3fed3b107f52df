#include "mirldb-graph/src/mutation_ops.h"

namespace mirldb::graph {

GraphResult<void> persist_graph(TemporalGraph& graph) {
  RETURN_IF_ERROR(graph.index().persist());
  return graph.topology().set_index_dirty(false);
}

GraphResult<ReindexCounts> reindex_graph(TemporalGraph& graph) {
  RETURN_IF_ERROR(graph.topology().set_index_dirty(true));
  ASSIGN_OR_RETURN(const ReindexCounts counts, graph.reindex_internal());
  RETURN_IF_ERROR(graph.index().persist());
  RETURN_IF_ERROR(graph.topology().set_index_dirty(false));
  return counts;
}

}  // namespace mirldb::graph
