// Loading a stored quantized index: its base `.spim` file plus the delta
// segments its manifest lists, replayed as encoded rows (nothing is
// re-encoded, so the rows are bit for bit those that were live when each
// delta was written).
#pragma once

#include <filesystem>
#include <span>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/vector/spindrel.h"
#include "spindrel/src/id_map.h"

namespace mirldb::vector {

// Reads the base and, when `manifest` is given (not null, not a JSON null),
// replays its "deltas" in list order: per segment the removals first, then
// the upserts. Refuses, with CorruptStore, a base or segment calibration
// fingerprint that differs from the index's, a removal of an absent id, a row
// count that differs from the segment's "rows_after" and falling "seq";
// base and segment read failures and rows the index refuses are Internal.
// Only reads files.
CoreResult<spindrel::id_map::IdMapIndex> load_id_map_with_manifest(
    const std::filesystem::path& base_path, const json::Value* manifest);

// What the chunks' vectors come from. A writable open takes them from the
// index's rows, so an index without the state's dimension fails first, as a
// state the rows cannot fill ("persisted Spindrel dimension does not match
// JSON state", InvalidArgument).
enum class ChunkVectors { kElsewhere, kFromRows };

// The quantized index of a committed state whose chunks are `names`, one per
// row: read as load_id_map_with_manifest reads it, then checked, in this
// order, for a positive dim and a bit width of 2 or 4 (InvalidArgument), the
// state's `dim`, as many rows as names and a row for the stable id
// (stable_ids.h) of every chunk id (CorruptStore). names[i] names the row of
// the i-th stable id.
CoreResult<SpindrelNativeIndex> load_native_index(const std::filesystem::path& base_path,
                                                  const json::Value* manifest,
                                                  std::span<const ChunkName> names,
                                                  std::uint64_t dim, ChunkVectors vectors);

// load_native_index for an index that load_id_map_with_manifest has read
// already (`read`, failures included).
CoreResult<SpindrelNativeIndex> name_native_index(CoreResult<spindrel::id_map::IdMapIndex> read,
                                                  std::span<const ChunkName> names,
                                                  std::uint64_t dim, ChunkVectors vectors);

}  // namespace mirldb::vector
