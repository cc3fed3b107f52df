/*
 * Exposes the native checkpointer to Python as a class whose instances come from the static `open`
 * and do their work through `checkpoint`. Each Python object points to a heap-allocated native
 * part that holds the checkpointer together with a borrow flag and a thread binding. A fold passes
 * the thread check, then takes the exclusive borrow, and only then reaches the core. Deallocation
 * asks the same thread binding whether the native part may be deleted.
 */
#include "spindrel-python/src/engine/checkpointer_class.h"

#include <memory>
#include <string_view>
#include <utility>

#include "mirldb-core/src/engine/checkpointer.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/instances.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py::engine {
namespace {

using mirldb::engine::CoreCheckpointer;

constexpr std::string_view kInternalTypeName = "_spindrel::PyCoreCheckpointer";

struct CheckpointerNative {
  BorrowFlag borrow;
  ThreadBinding thread;
  CoreCheckpointer checkpointer;

  // Only the checkpointer is passed in. The borrow flag and the thread binding start from their
  // defaults, so the binding is made on the thread that constructs this object.
  explicit CheckpointerNative(CoreCheckpointer&& c) : checkpointer(std::move(c)) {}
};

struct CoreCheckpointerObject {
  PyObject_HEAD
  CheckpointerNative* native;
};

PyObject* type_cell = nullptr;

void dealloc(PyObject* self) {
  CheckpointerNative* native = reinterpret_cast<CoreCheckpointerObject*>(self)->native;
  // Released on another thread, the checkpointer (its warm engine and its
  // lease) is left in memory and held until the process ends: it belongs to
  // the thread that opened it.
  if (native != nullptr && native->thread.may_drop(kInternalTypeName)) delete native;
  // Runs even when the native part is left in memory, so the Python object itself is freed on
  // whichever thread drops it.
  free_instance(self);
}

PyObject* open(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_instance<CoreCheckpointerObject, CheckpointerNative>(
      args, kwargs, core_checkpointer_type, CoreCheckpointer::open);
}

PyObject* checkpoint(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    CheckpointerNative& native = *reinterpret_cast<CoreCheckpointerObject*>(self)->native;
    // The thread check precedes the borrow, so a call from another thread returns before it
    // touches the borrow flag.
    auto bound_thread = native.thread.check(kInternalTypeName);
    if (!bound_thread) return nullptr;
    // Held until the lambda returns, so it covers the whole fold: a second call on this handle
    // cannot enter while the core is still working.
    auto access = ExclusiveBorrow::take(native.borrow);
    if (!access) return nullptr;
    auto folded = native.checkpointer.checkpoint();
    if (!folded) return failed(native_core_error_to_py(folded.error()));
    return PyLong_FromUnsignedLongLong(*folded);
  });
}

PyMethodDef kMethods[] = {
    {"open", with_keywords<open>(), kArgs | METH_STATIC, "open(options_json)\n--\n\n"},
    {"checkpoint", checkpoint, METH_NOARGS,
     "checkpoint($self)\n--\n\n"
     "Folds the appended WAL tail into a fresh committed generation under a brief hold of\n"
     "the exclusive writer lock and returns the number of records folded (zero when\n"
     "nothing was appended since the last fold; `open` folds what was appended before\n"
     "it). First reloads a stale warm base when a concurrent writer advanced the\n"
     "committed generation."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_alloc, reinterpret_cast<void*>(instance_alloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc,
     const_cast<char*>(
         "The single checkpointer lease holder of a store: folds the WAL of concurrent\n"
         "appenders into fresh generations, so appended records become durable and visible\n"
         "to a reader's refresh without reopening a writer. Needs a store in WAL commit\n"
         "mode opened writable; confined to the thread that opened it.")},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.CoreCheckpointer",
    sizeof(CoreCheckpointerObject),
    0,
    // Instances come only from `open`.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace

// Passes no method table function, unlike the engine class, because `kMethods` is complete at
// compile time and already sits in `slots`.
PyResult<PyObject*> core_checkpointer_type() { return class_type(type_cell, spec); }

}  // namespace spindrel_py::engine
