// The engine handle builds on the vector-only index and the write-ahead log.
// The build defines MIRLDB_ENGINE_HANDLE_AVAILABLE once both are in the
// tree; until then the handle, its writes and their tests compile to
// nothing.
#pragma once

#ifndef MIRLDB_ENGINE_HANDLE_AVAILABLE
#define MIRLDB_ENGINE_HANDLE_AVAILABLE 0
#endif
