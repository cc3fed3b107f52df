// Writing the write-ahead log (layout and validity in `wal_format.h`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/wal_format.h"

namespace mirldb::storage::wal {

// One frame; with `lsn` the payload's root "lsn" is set to it, without one a
// payload carrying a root "lsn" is refused.
CoreResult<std::string> encode_frame(std::string_view op, json::Value payload,
                                     std::optional<std::uint64_t> lsn);

// Appends one frame stamped with `lsn`, creating the log (and its directory
// chain) when missing. A file shorter than the header (left by a crash while
// it was being created) is reset to a fresh header first, so the result
// always scans. With `durable` the log is fsynced, and its directory too when
// this call created the file. Returns the frame's length, header excluded.
// The caller must have cut any torn tail first (`repair_torn_tail`), or the
// torn frame would become interior damage.
CoreResult<std::uint64_t> append_record(const std::filesystem::path& path, std::uint64_t lsn,
                                        std::string_view op, const json::Value& payload,
                                        bool durable);

// Cuts a torn tail off the log so that the next append lands after the last
// sound frame: removes a log whose valid length is 0 (Internal error on
// failure), shortens one whose file length exceeds its valid length. Does
// nothing when the path is not a regular file. Flushes nothing.
CoreResult<void> repair_torn_tail(const std::filesystem::path& path, std::uint64_t valid_len,
                                  std::uint64_t file_len);

// Removes the log after a commit that covers it; a missing log is fine. With
// `durable` the directory removal is flushed.
CoreResult<void> truncate(const std::filesystem::path& path, bool durable);

CoreResult<std::string> encode_wal_segment(const std::vector<WalRecord>& records);

}  // namespace mirldb::storage::wal
