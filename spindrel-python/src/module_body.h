// What `_spindrel` holds: every class, function and submodule, registered in
// a fixed order that `__all__` reflects.
#pragma once

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Fills a new module object. Runs once per module object; stops at the first
// failed registration and returns -1 with its exception set.
int module_body(PyObject* module);

}  // namespace spindrel_py
