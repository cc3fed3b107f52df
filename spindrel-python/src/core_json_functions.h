// `round_trip_core_json`: reads JSON text as one of the core records, named
// by the caller, and writes it back with the native writer, so that Python
// sees exactly how the core reads and writes each record.
#pragma once

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

PyMethodDef* round_trip_core_json_function();

}  // namespace spindrel_py
