// Write-ahead log `<dir>/<key>.wal` and standalone WAL segments.
//
// Layout, all integers big-endian:
//
//   offset 0   8  magic "QZMWAL01"
//   offset 8   4  format version, 1
//   offset 12  …  frames, back to back, to the end of the file
//
//   frame:  4  L, body length
//           L  body: op name, 0x0A, payload as compact JSON (keys sorted)
//           4  CRC-32 (zlib) over the 4 length bytes and the L body bytes
//
// A stamped record carries its LSN as the unsigned member "lsn" at the root
// of the payload; decoding takes it out again.
//
// Valid length: the offset just past the last frame that scans sound, 12 for
// a header-only log, 0 for a missing log or one shorter than the header.
// Bytes beyond it are a torn tail (an interrupted append): a frame running
// past the end, fewer than 4 bytes after the last frame, or a CRC failure of
// the frame that ends exactly at the end of the file. A CRC failure of any
// earlier frame, or a CRC-correct frame with a malformed body, is damage and
// fails the scan. A segment is the same image held in memory; it must end
// exactly after a sound frame and hold at least one record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::wal {

inline constexpr std::string_view kMagic = "QZMWAL01";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kHeaderBytes = 12;

struct WalRecord {
  std::optional<std::uint64_t> lsn;
  std::string op;
  json::Value payload;  // a JSON object
  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

struct WalScan {
  std::vector<WalRecord> records;
  std::uint64_t valid_len = 0;
  std::uint64_t file_len = 0;
};

// The 12 header bytes.
std::string header_bytes();

std::filesystem::path wal_path(const std::filesystem::path& dir, std::string_view key);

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

// Scans a log image of at least 12 bytes.
CoreResult<WalScan> scan_records(std::string_view image);

// Scans the log file; a missing log is empty (valid and file length 0) and a
// file shorter than the header has valid length 0.
CoreResult<WalScan> read_records_with_valid_len(const std::filesystem::path& path);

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
CoreResult<std::vector<WalRecord>> decode_wal_segment(std::string_view image);

}  // namespace mirldb::storage::wal
