#include "spindrel-python/src/binding/guard.h"

namespace spindrel_py {

void raise_panic(const char* what) {
  PyErr_Format(PyExc_RuntimeError, "internal error: %s", what);
}

}  // namespace spindrel_py
