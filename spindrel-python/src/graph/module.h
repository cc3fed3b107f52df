// The submodule `graph` of `_spindrel`.
#pragma once

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::graph {

// Builds the submodule (the class `TemporalKnowledgeGraph`, then the four
// ranking functions, each also listed in its `__all__`) and registers it in
// `parent` as "graph". Returns 0, or -1 with the first failure's exception
// set; what was registered before it stays.
int register_module(PyObject* parent);

}  // namespace spindrel_py::graph
