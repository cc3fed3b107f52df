// What every `TemporalKnowledgeGraph` method shares: the object layout, the
// way into the graph handle (thread check, then borrow), argument converters,
// the release of the interpreter lock around graph work, and the conversion
// of graph results and errors into Python values.
//
// Adding a method: write it in the file of its group (graph_mutations.cpp for
// methods that change the graph, graph_reads.cpp for the others), list it in
// that file's table, and nothing else. The shape of a method:
//
//   PyObject* get_entity(PyObject* self, PyObject* args, PyObject* kwargs) {
//     return guarded([&]() -> PyObject* {
//       static const Signature signature("get_entity", {{"id"}});
//       auto taken = shared_args(self, signature, args, kwargs, to_id);
//       if (!taken) return nullptr;
//       auto& [access, id] = *taken;
//       TemporalGraph& graph = graph_of(self);
//       auto found = without_gil([&] { return graph.topology().get_entity(id); });
//       if (!found) return failed(to_py_err(found.error()));
//       if (!*found) Py_RETURN_NONE;
//       return release_or_null(entity_dict(**found));
//     });
//   }
//
// with the table entry
//   {"get_entity", with_keywords<get_entity>(), kArgs, "get_entity($self, id)\n--\n\n"}
// Methods that change the graph use `exclusive_args` instead. Keep `access`
// alive until the graph is no longer touched; convert results only after the
// interpreter lock is back (`without_gil` returns with it held).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "mirldb-graph/src/topology.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/method_args.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/python.h"
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py::graph {

using mirldb::graph::Entity;
using mirldb::graph::EntityPropertyVersion;
using mirldb::graph::Episode;
using mirldb::graph::Fact;
using mirldb::graph::GraphError;
using mirldb::graph::GraphResult;
using mirldb::graph::Subgraph;
using mirldb::graph::TemporalGraph;
using mirldb::graph::TimeMs;
using mirldb::graph::TimeScope;

// The name that thread-binding failures report.
inline constexpr std::string_view kInternalTypeName = "_spindrel::graph::PyTemporalGraph";

// The native part of one Python `TemporalKnowledgeGraph`. Bound to the
// creating thread: the graph's SQLite connection and engine have no locks.
struct GraphNative {
  BorrowFlag borrow;
  ThreadBinding thread;
  TemporalGraph graph;
  // The embedder's Python object, shown to the cycle collector: an embedder
  // that refers back to its graph makes a cycle only the collector can free.
  // Borrowed: the graph's embedder holds the reference for the graph's life.
  PyObject* embedder_object = nullptr;
  // The process that opened the graph. A child made by fork() must not use
  // it: SQLite connections do not survive a fork, and the child would write
  // beside its parent under the parent's locks.
  pid_t owner_pid = ::getpid();
};

struct GraphObject {
  PyObject_HEAD
  GraphNative* native;
};

inline GraphNative& native_of(PyObject* self) {
  return *reinterpret_cast<GraphObject*>(self)->native;
}
inline TemporalGraph& graph_of(PyObject* self) { return native_of(self).graph; }

inline PyResult<void> check_graph_owner(const GraphNative& native) {
  if (::getpid() == native.owner_pid) return {};
  return base::fail(raise(PyExc_RuntimeError,
                          "the graph was opened by another process (a fork's parent); open it "
                          "again in this one"));
}

// The entry of a method that changes the graph: refuses another thread
// (the panic naming kInternalTypeName), then any other borrow ("Already
// borrowed").
inline PyResult<ExclusiveBorrow> enter_exclusive(PyObject* self) {
  RETURN_IF_ERROR(check_graph_owner(native_of(self)));
  return take_exclusive(native_of(self), kInternalTypeName);
}

// The entry of a method that only reads: refused while a writer holds the
// graph ("Already mutably borrowed"), e.g. when an embedder called from a
// mutation calls back into the same graph.
inline PyResult<SharedBorrow> enter_shared(PyObject* self) {
  RETURN_IF_ERROR(check_graph_owner(native_of(self)));
  return take_shared(native_of(self), kInternalTypeName);
}

// Binds the arguments, enters with `enter_exclusive`, converts the arguments
// in parameter order (see `take_args`). Result: (access, value_0, ...).
template <typename... Convert>
auto exclusive_args(PyObject* self, const Signature& signature, PyObject* args,
                    PyObject* kwargs, Convert... convert) {
  return take_args(signature, args, kwargs, [self] { return enter_exclusive(self); }, convert...);
}

// The same for a method that only reads the graph.
template <typename... Convert>
auto shared_args(PyObject* self, const Signature& signature, PyObject* args, PyObject* kwargs,
                 Convert... convert) {
  return take_args(signature, args, kwargs, [self] { return enter_shared(self); }, convert...);
}

// Runs `work` with the interpreter lock released and returns its result with
// the lock held again. `work` must touch no Python object; the embedder
// bridge takes the lock back by itself when the graph calls it.
template <typename Work>
auto without_gil(Work&& work) {
  ReleaseGil unlocked;
  return work();
}

// ---- errors ----

// Raises a graph error: InvalidArgument as ValueError and NotFound as
// KeyError with the bare message, the other kinds as RuntimeError with their
// display text ("semantic index error: ..." and so on).
Raised to_py_err(const GraphError& error);

// The value of a graph result, or the raised error.
template <typename T>
PyResult<T> graph_value(GraphResult<T>&& result) {
  if (!result) return base::fail(to_py_err(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// For `return release_or_null(fact_dict(f));` at the end of an entry point.
inline PyObject* release_or_null(PyResult<PyRef>&& built) {
  if (!built) return nullptr;
  return built->release();
}

// The tail of most methods: runs `work` (a graph call) without the
// interpreter lock, then raises its error or, with the lock back, returns
// `build(value)` (a PyResult<PyRef>) as a new reference.
template <typename Work, typename Build>
PyObject* graph_call(Work&& work, Build&& build) {
  auto result = without_gil(std::forward<Work>(work));
  if (!result) return failed(to_py_err(result.error()));
  return release_or_null(build(*result));
}

// `build` for a lookup that may find nothing: None when absent.
template <typename Build>
auto or_none(Build build) {
  return [build](const auto& found) -> PyResult<PyRef> {
    if (!found) return PyRef::borrow(Py_None);
    return build(*found);
  };
}

// ---- argument converters (the `to_str` shape, for `take_args`) ----
// Iterates `object` as a sequence that is not a str, calling `each(item)`
// (a borrowed item, valid during the call) until it fails. A str or a
// non-sequence is a TypeError naming `arg`, as is a TypeError of the
// iteration itself.
template <typename Each>
PyResult<void> for_each_item(PyObject* object, std::string_view arg, Each each) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    return base::fail(cast_error(arg, object, "Sequence"));
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return base::fail(name_argument_in_type_error(arg));
  while (PyRef item{PyIter_Next(iterator.get())}) {
    RETURN_IF_ERROR(each(item.get()));
  }
  if (PyErr_Occurred()) return base::fail(name_argument_in_type_error(arg));
  return {};
}


// An id or name: a str without NUL characters (ValueError "embedded null
// byte"; SQLite and the engine would see a different text).
PyResult<std::string> to_id(PyObject* object, std::string_view arg);
// None (or left out) is absent.
PyResult<std::optional<std::string>> to_optional_id(PyObject* object, std::string_view arg);
// A time in milliseconds: an int that fits signed 64 bits (OverflowError
// otherwise); None (or left out) is absent.
PyResult<std::optional<TimeMs>> to_optional_time(PyObject* object, std::string_view arg);
// A list of ids: a sequence, not a str, of str without NUL characters.
PyResult<std::vector<std::string>> to_id_list(PyObject* object, std::string_view arg);
// None (or left out) is an empty list.
PyResult<std::vector<std::string>> to_optional_id_list(PyObject* object, std::string_view arg);
// A vector: a sequence, not a str, of numbers, each read as a double and
// narrowed to single precision.
PyResult<std::vector<float>> to_f32_list(PyObject* object, std::string_view arg);
PyResult<std::optional<std::vector<float>>> to_optional_f32_list(PyObject* object,
                                                                 std::string_view arg);
// A flag left out keeps its default; given, it must be True or False.
inline auto flag_or(bool fallback) {
  return [fallback](PyObject* object, std::string_view arg) -> PyResult<bool> {
    if (object == nullptr) return fallback;
    return to_flag(object, arg);
  };
}
// An unsigned count left out keeps its default; given, an int of 0 to 2^64-1
// (OverflowError for a negative one).
inline auto u64_or(std::uint64_t fallback) {
  return [fallback](PyObject* object, std::string_view arg) -> PyResult<std::uint64_t> {
    if (object == nullptr) return fallback;
    return to_u64(object, arg);
  };
}
// Optional text (None or left out: absent), e.g. a JSON argument before it
// is parsed with the parsers below.
PyResult<std::optional<std::string>> to_optional_text(PyObject* object, std::string_view arg);

// ---- JSON arguments and the time scope ----

// Absent, empty or white-space-only text is JSON null; otherwise one JSON
// document, else ValueError "properties must be JSON: {}".
PyResult<mirldb::json::Value> parse_props(const std::optional<std::string>& text);
// Absent, empty or white-space-only text is no value; otherwise one JSON
// document, else ValueError "{name} must be JSON: {}".
PyResult<std::optional<mirldb::json::Value>> parse_optional_json(
    const std::optional<std::string>& text, std::string_view name);
// An object of property name to episode id; absent or blank is empty.
PyResult<mirldb::graph::PropertySources> parse_property_sources(
    const std::optional<std::string>& text);
// Compact JSON text, keys in ascending byte order.
std::string props_to_string(const mirldb::json::Value& value);

// The scope of a read from its four time arguments: all_time wins, then
// strict_now (alone), then as_of_ms with known_at_ms, then as_of_ms, else
// Current. Refusals are ValueError.
PyResult<TimeScope> resolve_as_of(std::optional<TimeMs> as_of_ms, bool all_time, bool strict_now,
                                  std::optional<TimeMs> known_at_ms);

// ---- result dictionaries ----

PyResult<PyRef> entity_dict(const Entity& entity);
PyResult<PyRef> episode_dict(const Episode& episode);
PyResult<PyRef> fact_dict(const Fact& fact);
PyResult<PyRef> property_version_dict(const EntityPropertyVersion& version);
PyResult<PyRef> subgraph_dict(const Subgraph& subgraph);
// Lists of the above, in the given order (the map in ascending id order).
PyResult<PyRef> entity_list(const std::map<std::string, Entity>& entities);
PyResult<PyRef> entity_list(const std::vector<Entity>& entities);
PyResult<PyRef> fact_list(const std::vector<Fact>& facts);
PyResult<PyRef> episode_list(const std::vector<Episode>& episodes);
PyResult<PyRef> property_version_list(const std::vector<EntityPropertyVersion>& versions);
// A str, or None for an absent value; an int, or None.
PyResult<PyRef> optional_str(const std::optional<std::string>& text);
PyResult<PyRef> optional_time(const std::optional<TimeMs>& time);

// ---- the method groups, one file each; a table ends before any sentinel ----

std::span<const PyMethodDef> graph_mutation_methods();
std::span<const PyMethodDef> graph_read_methods();

// The class's type object, created on first use and kept for the process.
PyResult<PyObject*> temporal_graph_type();

}  // namespace spindrel_py::graph
