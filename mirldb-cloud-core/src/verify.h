// Verify-open: a restored generation must open before any pointer names it.
// The candidate is opened from a private scratch copy inside the store
// directory, so a generation that fails to load never becomes the local one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

struct OpenedGeneration {
  std::string index_key;
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
  friend bool operator==(const OpenedGeneration&, const OpenedGeneration&) = default;
};

// "gtopo" when it holds a non-null value, else "gtopotext" likewise, else none.
std::optional<std::string> graph_kind(const json::Value& body);

// Opens the committed (or pre-generation) store of `key` in `dir`.
StoreResult<OpenedGeneration> verify_local_generation_opens(const std::filesystem::path& dir,
                                                            std::string_view key);

// Opens the body's artifacts, which must already lie in `dir`, from a scratch
// copy (links where possible); the scratch directory is gone on return.
// Called under the store's writer lock, so a scratch directory found in `dir`
// was left by a verification that was killed: it is removed first.
StoreResult<OpenedGeneration> verify_candidate_opens(const std::filesystem::path& dir,
                                                     std::string_view key,
                                                     const json::Value& body);

// Replaces the live topology file of a graph body with the pinned artifact.
// The working name must be a plain name ending in ".sqlite3"; the old copy's
// "-wal" and "-shm" files go before the new copy takes its place, so none of
// the old SQLite state can be replayed onto it. Refused, with nothing
// written, while a graph is open on `dir` (its engine holds the writer lock
// of `<dir>/index`); that lock is held while the copy is replaced.
StoreResult<void> materialize_graph_engine_copy(const std::filesystem::path& dir,
                                                std::string_view key, const json::Value& body);

}  // namespace mirldb::cloud
