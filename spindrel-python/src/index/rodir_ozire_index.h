// The Python class `RodirOzireIndex`: one quantized index whose rows are
// addressed by position, fed and searched with NumPy arrays, kept in `.sp`
// files. Any thread may use an object; every call holds the interpreter lock.
#pragma once

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::index {

// The class's type object, created on first use and kept for the process.
PyResult<PyObject*> rodir_ozire_index_type();

}  // namespace spindrel_py::index
