// The sync sidecar: the base both ends of a sync last agreed on, one file per
// index key beside its commit manifest.
//
// File `<key>.fennimar` in the store directory, UTF-8 JSON in the pretty
// form (two blanks per level, members in byte order of their names, no final
// newline), mode 0600:
//
//   {
//     "base": {
//       "generation": <u64>,
//       "lexical_id": <non-empty string or null>,
//       "logical_id": <non-empty string>,
//       "snapshot_id": <non-empty string>,
//       "text_id": <non-empty string or null>
//     },
//     "index_key": <string>,
//     "remote": <string>,
//     "schema_version": 1,
//     "sha256": <64 lower-case hex>,
//     "updated_unix": <u64>
//   }
//
// "sha256" is the SHA-256 of the compact form of the object without it,
// recomputed from the parsed values on read (so re-indenting and extra
// members are harmless, a changed value is not). Every content problem reads
// as corrupt, never as an error: the sidecar is advisory and the next
// recording overwrites it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/error.h"
#include "mirldb-cloud-core/src/sync_plan.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

inline constexpr std::uint64_t kSyncStateSchemaVersion = 1;
inline constexpr std::string_view kSyncStateSuffix = ".fennimar";

struct SyncState {
  std::string index_key;
  std::string remote;
  SnapRef base;
  std::uint64_t updated_unix = 0;
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

struct SyncStateRead {
  std::optional<SyncState> state;
  bool corrupt = false;
};

// Replaces the sidecar by rename of a fresh temporary file in its directory;
// nothing is fsynced.
StoreResult<void> write_sync_state(const std::filesystem::path& dir, const SyncState& state);

// No sidecar, a valid one, or a corrupt one; errors only for containment and
// for an existing file that cannot be read.
StoreResult<SyncStateRead> read_sync_state(const std::filesystem::path& dir,
                                           std::string_view index_key);

// The checksummed payload: everything but "sha256", absent ids as null.
json::Value payload_json(const SyncState& state);

std::optional<std::string> nonempty(std::string_view text);

// Null -> absent, a non-empty string -> present, anything else invalid.
struct OptionalId {
  bool valid = false;
  std::optional<std::string> id;
};
OptionalId optional_id(const json::Value& value);

}  // namespace mirldb::cloud
