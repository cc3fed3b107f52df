// The Python class `CoreEngine`: one store engine (in memory, writable or
// read-only) driven with JSON text and NumPy arrays. Bound to the thread
// that created it; most calls hold the interpreter lock, the long reads and
// persist release it around their core work.
#pragma once

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::engine {

// The class's type object, created on first use and kept for the process.
PyResult<PyObject*> core_engine_type();

}  // namespace spindrel_py::engine
