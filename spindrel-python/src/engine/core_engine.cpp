/*
 * Builds the Python class `CoreEngine` and implements its lifecycle methods: making or opening an
 * engine, closing, discarding, persisting, refreshing and folding WAL segments. Both openers and
 * the constructor hand a finished native engine to `wrap`, which places it in a Python object tied
 * to the current thread. Instance methods first enter the handle with a shared or exclusive
 * borrow, then call the engine and turn its result into a Python value or exception. The method
 * table is joined at run time from groups defined by several sources, so the type is made only
 * after that table exists. Two argument converters used by other method groups are defined here as
 * well.
 */
#include "spindrel-python/src/engine/core_engine.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/instances.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/engine/engine_object.h"
#include "spindrel-python/src/engine/query_methods.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreError;
using mirldb::CoreOpenOptions;
using mirldb::engine::CoreEngine;

PyObject* type_cell = nullptr;

// Wraps a finished engine in a new object of `type`, bound to this thread.
PyObject* wrap(PyTypeObject* type, CoreEngine&& engine) {
  // The unique_ptr owns the native part until `new_instance` takes it over, so an exception while
  // the engine is moved in does not leak it.
  auto native = std::make_unique<EngineNative>();
  native->engine = std::move(engine);
  return new_instance<CoreEngineObject>(type, std::move(native));
}

void dealloc(PyObject* self) {
  EngineNative* native = reinterpret_cast<CoreEngineObject*>(self)->native;
  // Dropped on another thread, the engine's memory is leaked on purpose: its
  // native part belongs to the thread that made it. Its writer lock is
  // released all the same, since no Python object can reach the engine any
  // more and a leaked lock would keep every other writer out of the store
  // until this process ends.
  if (native != nullptr) {
    if (native->thread.may_drop(kInternalTypeName)) {
      delete native;
    } else if (native->engine.persistence) {
      // An engine without `persistence` has no writer lock to give back, hence the test before
      // this branch. Only the lock is reset; the rest of the native part stays untouched.
      native->engine.persistence->writer_lock.reset();
    }
  }
  free_instance(self);
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("CoreEngine", {});
    // The signature has no parameters, so binding serves only to refuse arguments that were
    // passed; there is nothing to read from the result.
    if (!signature.bind(args, kwargs)) return nullptr;
    return wrap(type, CoreEngine());
  });
}

// `open` and `open_readonly` are static methods, which receive neither an instance nor a class, so
// they fetch the type object here instead of taking it from a parameter as `construct` does.
PyResult<PyTypeObject*> own_type() {
  ASSIGN_OR_RETURN(PyObject * type, core_engine_type());
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("open", {{"options_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto options = native_from_json<CoreOpenOptions>((*bound)[0], "options_json");
    if (!options) return nullptr;
    // Options and type are both obtained before the store is opened, so a failure in either
    // returns without having taken the store's writer lock.
    auto type = own_type();
    if (!type) return nullptr;
    // The open may wait up to the lock deadline for another writer: let the
    // other Python threads run meanwhile (the open touches no Python object).
    auto engine = [&] {
      ReleaseGil unlocked;
      return CoreEngine::open(*options);
    }();
    // The lambda has returned by now and the interpreter lock is held again, which raising a
    // Python exception requires.
    if (!engine) return failed(raise_core(engine.error()));
    return wrap(*type, std::move(*engine));
  });
}

// Converts the path before the options, so the path's error is the one reported when both are bad.
// Unlike `open`, it keeps the interpreter lock while the store is opened.
PyObject* open_readonly(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("open_readonly", {{"path"}, {"options_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto path = to_path((*bound)[0], "path");
    if (!path) return nullptr;
    auto options = native_from_json<CoreOpenOptions>((*bound)[1], "options_json");
    if (!options) return nullptr;
    auto type = own_type();
    if (!type) return nullptr;
    auto engine = CoreEngine::open_readonly(std::filesystem::path(*path), *options);
    if (!engine) return failed(raise_core(engine.error()));
    return wrap(*type, std::move(*engine));
  });
}

// Ends the engine's work but not the Python object: the native part remains in place until
// `dealloc` runs. A failure reported by the engine becomes an exception.
PyObject* close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto access = enter_exclusive(self);
    if (!access) return nullptr;
    return none_result(native_of(self).engine.close());
  });
}

PyObject* discard(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto access = enter_exclusive(self);
    if (!access) return nullptr;
    // Yields no result to map, so once the handle has been entered this method returns None.
    native_of(self).engine.discard();
    Py_RETURN_NONE;
  });
}

PyObject* persist(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto access = enter_exclusive(self);
    if (!access) return nullptr;
    CoreEngine& engine = native_of(self).engine;
    // Declared outside the unlocked block so that `none_result` can raise its error after the
    // interpreter lock is back.
    mirldb::CoreResult<void> result;
    {
      // The exclusive borrow stays held while other Python threads run, and those threads are
      // refused by the thread check, so none of them can enter this engine during the persist.
      ReleaseGil unlocked;
      // A read-only store is refused here with its own message. An engine without `persistence`
      // fails the first test and goes on to `persist`, which decides the outcome.
      if (engine.persistence && engine.persistence->read_only) {
        result = base::fail(CoreError::invalid_argument("read-only engine cannot persist"));
      } else {
        result = engine.persist();
      }
    }
    return none_result(result);
  });
}

PyObject* refresh(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Refreshing changes the engine that later reads use, so it needs the exclusive borrow
    // although it returns no data.
    auto access = enter_exclusive(self);
    if (!access) return nullptr;
    return none_result(native_of(self).engine.refresh());
  });
}

PyObject* applied_lsn(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("applied_lsn", {{"index_id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id] = *taken;
    const CoreEngine& engine = native_of(self).engine;
    const auto found = engine.indexes.find(index_id);
    // An unknown index raises an error instead of returning 0, so a caller can tell a missing
    // index from an applied LSN of 0.
    if (found == engine.indexes.end()) {
      return failed(raise_core(CoreError::invalid_argument("index not found")));
    }
    return PyLong_FromUnsignedLongLong(found->second.applied_lsn);
  });
}

// The segment is bytes (or a subclass); bytearray and memoryview are refused.
PyResult<std::string_view> to_segment_bytes(PyObject* object, std::string_view arg) {
  if (!PyBytes_Check(object)) return base::fail(cast_error(arg, object, "bytes"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size allows zero bytes inside the segment; with a null size pointer this call
  // would refuse them. On failure the Python error is already set, so `Raised` only passes it on.
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return base::fail(Raised{});
  // The view points into the bytes object and copies nothing. It stays valid for the call because
  // the caller's arguments keep that object alive, and it must not be stored beyond it.
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyObject* fold_wal_segment(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("fold_wal_segment",
                                     {{"index_id"}, {"segment"}, {"first_lsn"}});
    auto taken = exclusive_args(self, signature, args, kwargs, to_str, to_segment_bytes, to_u64);
    if (!taken) return nullptr;
    auto& [access, index_id, segment, first_lsn] = *taken;
    // The exclusive borrow is still held in `taken`, so no other call can read the index while the
    // segment is being applied.
    auto applied = native_of(self).engine.fold_wal_segment(index_id, segment, first_lsn);
    if (!applied) return failed(raise_core(applied.error()));
    return PyLong_FromUnsignedLongLong(*applied);
  });
}

const PyMethodDef kLifecycleMethods[] = {
    {"open", with_keywords<open>(), kArgs | METH_STATIC, "open(options_json)\n--\n\n"},
    {"open_readonly", with_keywords<open_readonly>(), kArgs | METH_STATIC,
     "open_readonly(path, options_json)\n--\n\n"},
    {"close", close, METH_NOARGS, "close($self)\n--\n\n"},
    {"discard", discard, METH_NOARGS,
     "discard($self)\n--\n\n"
     "Releases the store without persisting: un-persisted state is dropped from the\n"
     "store's point of view and the writer lock is released. This is the abort path after\n"
     "a failed fold, where a graceful close would persist partially applied state."},
    {"persist", persist, METH_NOARGS, "persist($self)\n--\n\n"},
    {"refresh", refresh, METH_NOARGS, "refresh($self)\n--\n\n"},
    {"applied_lsn", with_keywords<applied_lsn>(), kArgs, "applied_lsn($self, index_id)\n--\n\n"},
    {"fold_wal_segment", with_keywords<fold_wal_segment>(), kArgs,
     "fold_wal_segment($self, index_id, segment, first_lsn)\n--\n\n"},
};

// The class's whole method table, assembled once from the groups.
PyMethodDef* method_table() {
  // Static because the interpreter keeps pointers to these entries for as long as the type lives.
  // The vector must not be changed after this, since growth could move the entries. Growth during
  // assembly is harmless, as the address is taken only once the table is complete.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> all;
    for (auto group : {lifecycle_methods(), index_methods(), write_methods(), ingest_methods(),
                       vector_query_methods(), multivector_query_methods(), text_query_methods(),
                       read_methods()}) {
      all.insert(all.end(), group.begin(), group.end());
    }
    // The interpreter stops reading the table at the first null name, so this entry must come
    // last, after the final group.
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
    {Py_tp_doc,
     const_cast<char*>("CoreEngine()\n--\n\nPrivate Python-owned MirlDB native engine handle.")},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE`, Python code cannot subclass `CoreEngine`, so objects made by the
// constructor and by the openers have the same type.
PyType_Spec spec = {
    "builtins.CoreEngine",
    sizeof(CoreEngineObject),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

// The span covers the whole array, which therefore must not have a sentinel of its own: one here
// would end the joined table early and hide the groups that follow.
std::span<const PyMethodDef> lifecycle_methods() { return kLifecycleMethods; }

PyResult<bool> to_bool_flag(PyObject* object, std::string_view arg) {
  if (PyBool_Check(object)) return object == Py_True;
  // NumPy's boolean scalar is a flag too; it is looked up only when such an
  // argument can be one, so that plain calls never import NumPy.
  static PyObject* numpy_bool = nullptr;
  // A successful lookup is kept for the process. A failed one leaves the pointer null, so the next
  // argument that is not a plain bool tries the import again.
  if (numpy_bool == nullptr) {
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
      // Drops the import failure so that the caller sees a TypeError about the argument. Passing
      // the int 1 where NumPy is not installed ends here.
      PyErr_Clear();
      return base::fail(cast_error(arg, object, "bool"));
    }
    numpy_bool = PyObject_GetAttrString(numpy.get(), "bool_");
    if (numpy_bool == nullptr) {
      PyErr_Clear();
      return base::fail(cast_error(arg, object, "bool"));
    }
  }
  // By type: isinstance would take an object whose `__class__` claims to be
  // one, and run its `__bool__` in the middle of the call.
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(numpy_bool))) {
    return base::fail(cast_error(arg, object, "bool"));
  }
  // Gives 1 or 0 for the scalar's truth and -1 with a Python error set on failure, so the negative
  // case must be handled before the comparison with 1.
  int truth = PyObject_IsTrue(object);
  if (truth < 0) return base::fail(Raised{});
  return truth == 1;
}

PyResult<double> to_double(PyObject* object, std::string_view arg) {
  double value = PyFloat_AsDouble(object);
  // -1.0 is both a valid value and the error mark of `PyFloat_AsDouble`, so the pending error
  // decides: a Python -1.0 has none and passes through.
  if (value == -1.0 && PyErr_Occurred()) return base::fail(name_argument_in_type_error(arg));
  return value;
}

PyResult<PyObject*> core_engine_type() {
  // `method_table` is passed as a function because the methods slot is still null and has to be
  // filled before the type is made.
  return class_type(type_cell, spec, method_table);
}

}  // namespace spindrel_py::engine
