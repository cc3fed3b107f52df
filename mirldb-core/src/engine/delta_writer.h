// The delta generation of one index: only what changed since its last
// commit, appended as one segment per changed part beside the live base
// generation (storage/generation_delta.h), the commit manifest last.
//
// Upserted-document object (one per changed document the index still
// holds): {"chunk_ids", "chunks": [{"chunk_id", "content_hash",
// "document_id"}...] in chunk order, "document_hash", "document_id",
// "metadata"}.
#pragma once

#include <cstdint>
#include <filesystem>

#include "mirldb-core/src/engine/base_writer.h"
#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"

namespace mirldb::engine {

// Flushes the full-precision rows, then commits generation N as a delta on
// the index's base epoch and collects old full-precision epochs. Leaves the
// index's record of changes for persist to clear after success.
CoreResult<void> write_index_delta(VectorOnlyIndex& index, const std::filesystem::path& store_dir,
                                   const CommitSwitches& switches, std::uint64_t generation);

}  // namespace mirldb::engine
