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
//
// Recovery policy (the reader's): the scan walks frames from offset 12 and
// stops at the first frame that does not verify: one running past the end,
// fewer than 4 bytes after the last frame, or a CRC failure of the frame that
// ends exactly at the end of the file. The bytes from there on are a torn
// tail (an interrupted append, which the next writer cuts) only when no
// complete, CRC-valid frame starts anywhere after that point; otherwise the
// damage sits in front of acknowledged records and is reported as interior
// corruption, and nothing is cut. A CRC failure of a frame that does not end
// at the end of the file, or a CRC-correct frame with a malformed body, is
// damage too and fails the scan. A segment is the same image held in memory;
// it must end exactly after a sound frame and hold at least one record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::wal {

inline constexpr std::string_view kMagic = "QZMWAL01";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kHeaderBytes = 12;
// Length field before the body and CRC after it.
inline constexpr std::uint64_t kFrameOverheadBytes = 8;

struct WalRecord {
  std::optional<std::uint64_t> lsn;
  std::string op;
  json::Value payload;  // a JSON object
  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

// The 12 header bytes.
std::string header_bytes();

std::filesystem::path wal_path(const std::filesystem::path& dir, std::string_view key);

// Removes every root member named "lsn" from an object payload and returns
// the value that a reader of the object would see (the last one), if any.
std::optional<json::Value> take_root_lsn(json::Value& payload);

}  // namespace mirldb::storage::wal
