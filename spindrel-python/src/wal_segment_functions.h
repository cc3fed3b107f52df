// `encode_wal_segment` and `decode_wal_segment`: standalone WAL segments
// built from and read back into JSON records, with the storage core's own
// frame encoding and strict decoding.
#pragma once

#include <array>

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// In registration order: encode_wal_segment, decode_wal_segment.
std::array<PyMethodDef*, 2> wal_segment_functions();

}  // namespace spindrel_py
