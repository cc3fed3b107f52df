// The ranking functions of the graph submodule: `rrf`,
// `maximal_marginal_relevance`, `node_distance_reranker` and
// `episode_mentions_reranker`.
#pragma once

#include <array>

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::graph {

// Their definitions, in registration order; kept for the process.
std::array<PyMethodDef*, 4> ranking_functions();

}  // namespace spindrel_py::graph
