// The `TemporalKnowledgeGraph` methods that change the graph (entities,
// facts, episodes, persist and reindex). Each takes the graph exclusively
// (`exclusive_args`); see graph_object.h for the shape of a method.
#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {

std::span<const PyMethodDef> graph_mutation_methods() { return {}; }

}  // namespace spindrel_py::graph
