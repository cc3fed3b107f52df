// Services on an epoch after it was written: keeping a resident reader
// current with the newest delta, and folding epoch E (base plus deltas) into
// the base of epoch E + 1 that holds every live id once. The fold leaves the
// files of epoch E in place; the engine removes them later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/spvf_error.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/spvf_writer.h"

namespace mirldb::storage::spvf_store {

// Loads the delta listed last in the manifest of (dir, key, epoch), checked
// with its whole-file digest, to be merged by SpvfReader::append_delta_segment.
SpvfResult<LoadedDeltaSegment> load_latest_delta_segment(const std::filesystem::path& store_dir,
                                                         std::string_view index_key,
                                                         std::uint64_t epoch,
                                                         const json::Value& manifest);

// The newest state the deltas give an id: deleted, or live at (delta, row).
struct LatestState {
  bool live = false;
  std::size_t delta = 0;  // index in manifest order
  std::uint32_t row = 0;
};
using Latest = std::unordered_map<std::uint64_t, LatestState>;

Latest build_latest(const SpvfReader& reader);

// Rows the folded base will hold; Invalid "spvf fold row count overflow".
SpvfResult<std::uint64_t> fold_count(const SpvfReader& reader, const Latest& latest);

// The fold's id and row sources: base rows no delta mentions, in base order,
// then each delta's rows that are the newest state of their id.
SpvfResult<void> visit_fold_ids(const SpvfReader& reader, const Latest& latest,
                                const IdVisitor& visit);
// Reads each source segment sequentially through two descriptors of its own
// and verifies every kept row's checksum.
SpvfResult<void> visit_fold_rows(const SpvfReader& reader, const Latest& latest,
                                 const RowVisitor& visit);

// Folds epoch E into E + 1 and returns the manifest document of E + 1.
SpvfResult<json::Value> fold_with_fsync(const std::filesystem::path& store_dir,
                                        std::string_view index_key, std::uint64_t epoch,
                                        bool fsync);

}  // namespace mirldb::storage::spvf_store
