/*
 * Fills a new `graph` module with the graph class and the ranking functions, then hands it to the
 * parent, giving up with -1 at the first failure.
 */
#include "spindrel-python/src/graph/module.h"

#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/graph/graph_object.h"
#include "spindrel-python/src/graph/rankers.h"

namespace spindrel_py::graph {

int register_module(PyObject* parent) {
  // Not entered in sys.modules: reachable only as `_spindrel.graph`.
  PyRef module(PyModule_New("graph"));
  if (!module) return -1;
  auto type = temporal_graph_type();
  if (!type) return -1;
  if (register_object(module.get(), "TemporalKnowledgeGraph", *type) < 0) return -1;
  for (PyMethodDef* def : ranking_functions()) {
    if (register_function(module.get(), def) < 0) return -1;
  }
  // Done last, so a failure above never leaves a half-filled module in the parent.
  return register_object(parent, "graph", module.get());
}

}  // namespace spindrel_py::graph
