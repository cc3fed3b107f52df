// The engine handle is built on the vector-only index and the write-ahead
// log; until both are part of the tree, the handle, its writes and their
// tests compile to nothing.
#pragma once

#if __has_include("mirldb-core/src/engine/vector_only_index.h") && \
    __has_include("mirldb-core/src/storage/wal.h")
#define MIRLDB_ENGINE_HANDLE_AVAILABLE 1
#else
#define MIRLDB_ENGINE_HANDLE_AVAILABLE 0
#endif
