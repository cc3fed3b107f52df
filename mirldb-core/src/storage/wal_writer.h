// Writing the write-ahead log (layout and validity in `wal_format.h`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/file_io.h"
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
                                        std::string_view op, json::Value payload, bool durable);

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

// The writer of one log file: holds its path (absolute, fixed at
// construction) and, between appends, its descriptor and the length of its
// sound frames. Before each append it checks that the log is still the file
// it holds and still as long as it left it; when not (first append, another
// process appended, the log was removed), it opens the log afresh and scans
// only frame headers and CRCs from the last known sound length, cutting a
// torn tail (`wal_format.h`) and refusing interior damage. A failed append
// cuts the log back to where it stood, so the log never keeps part of a
// record that was reported as failed.
//
// Thread-safety: none; one engine uses a writer. Across processes the
// caller serialises appends to one log with the key's lock (`<key>.lsn`).
class LogWriter {
 public:
  LogWriter(std::filesystem::path path, bool durable);
  LogWriter(LogWriter&&) noexcept = default;
  LogWriter& operator=(LogWriter&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

  // Appends one encoded frame (`encode_frame`), creating the log and its
  // directory when missing. With `durable` the log is fsynced, and its
  // directory when this call created the file. Returns the frame's length.
  // REQUIRES: the caller holds the key's lock.
  CoreResult<std::uint64_t> append(std::string_view frame);

  // Forgets the held descriptor (after the log was removed by a commit).
  void reset();

 private:
  // Opens the log when it is not held or no longer the file at the path, and
  // brings `sound_len_` up to date with the file.
  CoreResult<void> sync_with_file();

  std::filesystem::path path_;
  bool durable_ = false;
  base::file::FileDescriptor fd_;
  // Length of the log's sound frames as this writer last saw or left them;
  // 0 when the log does not exist.
  std::uint64_t sound_len_ = 0;
};

}  // namespace mirldb::storage::wal
