// The Python class `CoreAppender`: a shared-lock WAL appender over one store.
// Not bound to a thread (it holds no lock or descriptor between calls); every
// method keeps the interpreter lock for its whole span but the pauses of its
// lock waits, in which other threads run.
#pragma once

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::engine {

// The class's type object, created on first use and kept for the process.
PyResult<PyObject*> core_appender_type();

}  // namespace spindrel_py::engine
