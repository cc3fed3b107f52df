// The Python class `TemporalKnowledgeGraph`: construction (in memory or in a
// directory), release, and the assembly of its method table from the groups.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spindrel-python/src/binding/instances.h"
#include "spindrel-python/src/graph/embedder.h"
#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {
namespace {

using mirldb::graph::GraphConfiguration;

PyObject* type_cell = nullptr;

PyResult<std::optional<std::string>> to_optional_path(PyObject* object, std::string_view arg) {
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string path, to_path(object, arg));
  return std::optional<std::string>(std::move(path));
}

// The embedder argument is any object; None (or left out) is none.
PyResult<PyObject*> any_object(PyObject* object, std::string_view) {
  return object == Py_None ? nullptr : object;
}

// The arguments are read with the interpreter lock held; the open lets the
// other Python threads run, as every graph method does: it may wait up to
// the lock deadline for a graph another thread holds, which that thread
// could never let go meanwhile. The embedder takes the lock for its calls.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    using Kind = Param::Kind;
    static const Signature signature(
        "TemporalKnowledgeGraph",
        {{"path", Kind::kOptional},
         {"vector_dim", Kind::kOptional},
         {"embedder", Kind::kOptional},
         {"index_facts", Kind::kOptional},
         {"index_text", Kind::kOptional}});
    auto taken = take_args(
        signature, args, kwargs, [] { return PyResult<bool>(true); }, to_optional_path,
        u64_or(384), any_object, flag_or(true), flag_or(true));
    if (!taken) return nullptr;
    auto& [entered, path, vector_dim, embedder_object, index_facts, index_text] = *taken;

    std::unique_ptr<PyEmbedder> embedder;
    if (embedder_object != nullptr) {
      auto wrapped = PyEmbedder::from_object(embedder_object);
      if (!wrapped) return nullptr;
      embedder = std::move(*wrapped);
      if (embedder->dimension() != vector_dim) {
        return failed(raise(PyExc_ValueError, "embedder dimension " +
                                                  std::to_string(embedder->dimension()) +
                                                  " does not match vector_dim " +
                                                  std::to_string(vector_dim)));
      }
    }
    if (vector_dim == 0) {
      return failed(raise(PyExc_ValueError, "vector_dim must be greater than zero"));
    }

    GraphConfiguration config;
    config.vector_dim = vector_dim;
    config.index_facts = index_facts;
    config.index_text = index_text;
    std::optional<std::filesystem::path> dir;
    if (path) dir = std::filesystem::path(*path);
    auto graph = [&] {
      ReleaseGil unlocked;
      return TemporalGraph::open(dir, config, std::move(embedder));
    }();
    if (!graph) return failed(to_py_err(graph.error()));

    auto native = std::unique_ptr<GraphNative>(
        new GraphNative{BorrowFlag{}, ThreadBinding{}, std::move(*graph), embedder_object});
    return new_instance<GraphObject>(type, std::move(native));
  });
}

// The references the graph holds: its type and its embedder's object. No
// tp_clear: the graph cannot drop its embedder while it lives; the other
// members of a cycle (the embedder's attributes, a closure) break it.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const GraphNative* native = reinterpret_cast<GraphObject*>(self)->native;
  if (native != nullptr) Py_VISIT(native->embedder_object);
  return 0;
}

void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  GraphNative* native = reinterpret_cast<GraphObject*>(self)->native;
  // Dropped on another thread, the graph is leaked on purpose: its SQLite
  // connection and engine belong to the thread that made them. The engine's
  // writer lock is released all the same: no Python object can reach the
  // graph any more, and a leaked lock would keep every later open of the
  // directory out until this process ends.
  if (native != nullptr) {
    if (::getpid() != native->owner_pid) {
      // A forked child's copy of its parent's graph: closing the copied SQLite
      // connection may act on the parent's database files. Left to the
      // child's exit.
    } else if (native->thread.may_drop(kInternalTypeName)) {
      delete native;
    } else if (auto& persistence = native->graph.index().engine().persistence) {
      persistence->writer_lock.reset();
    }
  }
  free_instance(self);
}

PyMethodDef* method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> all;
    for (auto group : {graph_mutation_methods(), graph_read_methods()}) {
      for (const PyMethodDef& def : group) {
        if (def.ml_name == nullptr) break;  // a group that kept its sentinel
        all.push_back(def);
      }
    }
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  return table.data();
}

PyType_Slot slots[] = {
    {Py_tp_new, new_slot<construct>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_alloc, reinterpret_cast<void*>(instance_alloc)},
    {Py_tp_methods, nullptr},  // filled in before the type is made
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_doc,
     const_cast<char*>("TemporalKnowledgeGraph(path=None, vector_dim=384, embedder=None, "
                       "index_facts=True, index_text=True)\n--\n\n"
                       "A bi-temporal knowledge graph kept in a directory (or in memory) with "
                       "a semantic index.")},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.TemporalKnowledgeGraph",
    sizeof(GraphObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyResult<PyObject*> temporal_graph_type() {
  return class_type(type_cell, spec, method_table);
}

}  // namespace spindrel_py::graph
