#include "mirldb-graph/src/mutation_ops.h"

namespace mirldb::graph {

GraphResult<void> persist_graph(TemporalGraph& graph) {
  // A raised marker means the index may disagree with the topology (a failed
  // repair or rebuild): committing it as it stands and lowering the marker
  // would hide that from the next open, so it is rebuilt first.
  ASSIGN_OR_RETURN(const std::optional<std::string> marker,
                   graph.topology().meta_value("index_dirty"));
  if (marker == std::optional<std::string>("1")) RETURN_IF_ERROR(graph.reindex_internal());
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
