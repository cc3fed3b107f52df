// The Python class `IdMapIndex`: a quantized index whose rows carry
// caller-chosen 64-bit ids, fed and searched with NumPy arrays, kept in
// `.spim` files, with its encoded rows and their reconstruction. Any thread
// may use an object; every call holds the interpreter lock.
#pragma once

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::index {

// The class's type object, created on first use and kept for the process.
PyResult<PyObject*> id_map_index_type();

}  // namespace spindrel_py::index
