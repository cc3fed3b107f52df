// The module's single exported initialiser.
//
// One module object per process: it is built once, kept for the life of the
// process and handed back on every later import, also after it was removed
// from sys.modules. The module keeps process-wide native state (the worker
// pool, caches, counters), so a second interpreter is refused.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/src/interrupt.h"
#include "mirldb-graph/src/sqlite.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/python.h"
#include "spindrel-python/src/module_body.h"

namespace spindrel_py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_spindrel",
    "",      // docstring
    0,       // no per-module state
    nullptr, // functions are added by the module body
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> recorded_interpreter{-1};
std::mutex build_mutex;
std::atomic<PyObject*> module_cell{nullptr};

PyObject* initialise() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!recorded_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_spindrel does not support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (PyObject* ready = module_cell.load()) return Py_NewRef(ready);

  // Wait for a concurrent build without holding the interpreter lock, which
  // the building thread needs.
  {
    ReleaseGil unlocked;
    build_mutex.lock();
  }
  std::lock_guard<std::mutex> hold(build_mutex, std::adopt_lock);
  if (PyObject* ready = module_cell.load()) return Py_NewRef(ready);

  // Before any thread of the process can fork with one of SQLite's mutexes
  // held: Python's own SQLite module shares them with the graph's.
  mirldb::graph::sqlite::guard_mutexes_across_fork();
  PyRef module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (module_body(module.get()) < 0) return nullptr;
  module_cell.store(module.get());
  base::interrupt::install(signal_handler_raised);
  base::interrupt::install_pause(pause_letting_threads_run);
  // Without a free slot (32 per process) the exit cannot wait for daemon
  // threads inside native work: the module still works.
  (void)Py_AtExit(+[] { NativeWork::wait_at_exit(); });
  ::pthread_atfork(nullptr, nullptr, +[] { NativeWork::after_fork_in_child(); });
  // The cell keeps its reference for the life of the process.
  return Py_NewRef(module.release());
}

}  // namespace
}  // namespace spindrel_py

PyMODINIT_FUNC PyInit__spindrel() {
  return spindrel_py::guarded([] { return spindrel_py::initialise(); });
}
