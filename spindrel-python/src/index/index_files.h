// Loading `.sp` and `.spim` files for the Python classes. The framing (magic,
// version byte, id table) and its refusals are read here; the core body is
// read and checked by the index library.
//
// .sp:   "SPPI", version byte (2 or 3), core body. A file whose first byte is
//        2, 3 or 4 instead of the magic is a version-1 file (which had no
//        magic) and is refused with the legacy text.
// .spim: "SPIM", version byte (2 or 3; 1 is refused with the legacy text),
//        core body, then one little-endian u64 id per row in row order.
// Bytes after the body (or the id table) are ignored. Writing is the
// library's: magic, version 3, body (and ids) through an 8 KiB buffer.
#pragma once

#include <string>

#include "spindrel/src/error.h"
#include "spindrel/src/id_map.h"
#include "spindrel/src/lib.h"

namespace spindrel_py::index {

spindrel::IoResult<spindrel::RodirOzireIndex> load_sp(const std::string& path);
spindrel::IoResult<spindrel::id_map::IdMapIndex> load_spim(const std::string& path);

}  // namespace spindrel_py::index
