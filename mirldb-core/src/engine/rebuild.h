// Rebuilding one index in memory from what the storage core loaded for one
// committed generation (or the pre-generation layout).
//
// The state payload is read leniently: a missing or mistyped key takes its
// default, and stored ANN or rescore options that fail to read or validate
// are dropped. Only the agreement between the quantized index and the
// committed chunks is enforced. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "spindrel/src/id_map.h"

namespace mirldb::engine {

// What one committed index key loaded into.
struct CommittedStore {
  storage::LoadedStore store;
  // The commit body's "spim" block, which lists the quantized index's deltas.
  std::optional<json::Value> spim_manifest;
  // The quantized index, when it was read beside the state; the rebuild
  // reads it otherwise.
  std::optional<CoreResult<spindrel::id_map::IdMapIndex>> quantized;
};

// The index of a loaded store, starting as if just committed: nothing
// pending, applied LSN and committed watermark the commit's applied LSN,
// generation max(generation, applied LSN).
//
// On a writable handle (read_only false) every chunk gets the vector rebuilt
// from its quantized row, in the caller's (unrotated) space, the space in
// which later writes hand their vectors over: rebuilt and newly written
// vectors are never compared in two different spaces. On a read-only handle
// the vectors stay on disk (lazy): chunk embeddings are empty and rescoring
// reads the full-precision store.
CoreResult<VectorOnlyIndex> index_from_loaded_store(CommittedStore committed,
                                                    std::uint64_t chunk_character_limit,
                                                    bool read_only);

}  // namespace mirldb::engine
