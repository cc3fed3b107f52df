// Logs that a restore sets aside while it moves the commit pointer.
//
// A forced restore discards the log of the lineage it replaces, but must not
// drop it before the pointer moves, nor leave it to be replayed onto the
// restored commit after: it renames `<key>.wal` to a hidden name that records
// the commit it was written against, moves the pointer, then removes it. A
// process that dies in between leaves that log behind. The next writable
// open replays it when the pointer still holds that commit (the restore never
// took place) and removes it otherwise (it did).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/storage/wal_reader.h"

namespace mirldb::storage::wal {

// The tag of a log set aside where `key` had no commit.
inline constexpr std::string_view kNoCommitTag = "none";

// `.<key>.wal.set-aside.<tag>`: the log of `key` set aside while its pointer
// holds the commit whose body digest is the tag (kNoCommitTag for none). A
// key too long for that name (over 175 bytes) gives its place to the first 32
// hex digits of its SHA-256.
std::filesystem::path set_aside_log_path(const std::filesystem::path& dir, std::string_view key,
                                         std::string_view tag);

struct SetAsideLogs {
  struct Live {
    std::filesystem::path path;
    WalScan scan;  // its records: the writes still pending on the commit
  };
  // The one set aside under the live commit, if any, read.
  std::optional<Live> live;
  // Those set aside under other commits: the restore that left them moved
  // the pointer.
  std::vector<std::filesystem::path> stale;
};

// The set-aside logs of `key`, sorted by the commit `<key>.commit.json`
// holds now (none of them live when it does not read); the live one is read,
// a failure naming its path.
CoreResult<SetAsideLogs> find_set_aside_logs(const std::filesystem::path& dir,
                                             std::string_view key);

// Whether `dir` may hold a set-aside log of any key, in one listing: an open
// of many indexes looks for each key's logs only when it does, instead of
// listing the directory once per key.
CoreResult<bool> may_hold_set_aside_logs(const std::filesystem::path& dir);

}  // namespace mirldb::storage::wal
