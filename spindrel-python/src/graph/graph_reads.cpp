// The `TemporalKnowledgeGraph` methods that only read the graph (entity and
// fact reads, traversals, semantic searches). Each takes the graph shared
// (`shared_args`); see graph_object.h for the shape of a method.
#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {

std::span<const PyMethodDef> graph_read_methods() { return {}; }

}  // namespace spindrel_py::graph
