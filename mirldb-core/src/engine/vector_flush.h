// Flushing an index's full-precision rows into its full-precision vector
// store inside `<key>.gen/` (layout in storage/spvf_format.h) before a delta
// or base commit, folding an epoch whose deltas grew large, and removing the
// epochs that the live commit no longer needs.
//
// A flush writes files but commits nothing: the store's manifest document it
// returns becomes the commit body's "spvf" block, and only the commit
// manifest written after it makes those files live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::engine {

// Whether the next flush gives up a store it cannot read: rows were written
// or removed since the index found it unreadable.
bool drops_full_precision_lineage(const VectorOnlyIndex& index);

// Writes the pending rows and removed stable ids of an index with rescore
// options: a base of epoch `generation` when the index has no store yet, else
// one delta segment, then a fold into the next epoch when the deltas reach a
// quarter of the base rows (upserts or tombstones) or number more than 64.
// Returns the store's manifest document (absent when the index has none).
// Changes the index's spvf block, reader, rescore options and spvf-dropped
// flag; leaves the pending rows and removed ids for persist to clear after
// its commit. On failure the spvf block is as before; a failure met because
// the committed files are gone or damaged also disables rescoring, so that
// the next commit drops the lineage.
CoreResult<std::optional<json::Value>> flush_spvf(VectorOnlyIndex& index,
                                                  const std::filesystem::path& store_dir,
                                                  bool fsync, std::uint64_t generation);

// Removes full-precision epochs more than one below the one the live commit
// names. Never fails: each removal is tried on its own and failures are
// passed over.
void gc_spvf_epochs(const std::filesystem::path& store_dir, std::string_view index_key);

}  // namespace mirldb::engine
