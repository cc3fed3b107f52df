// The Python class `CoreCheckpointer`: the one lease holder of a store that
// folds appended WAL records into new generations. Bound to the thread that
// opened it; every method keeps the interpreter lock for its whole span but
// the pauses of its lock waits, in which other threads run.
#pragma once

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::engine {

// The class's type object, created on first use and kept for the process.
PyResult<PyObject*> core_checkpointer_type();

}  // namespace spindrel_py::engine
