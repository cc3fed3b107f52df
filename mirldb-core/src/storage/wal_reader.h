// Reading the write-ahead log (layout, validity and the torn-tail rule in
// `wal_format.h`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/storage/wal_format.h"

namespace mirldb::storage::wal {

struct WalScan {
  std::vector<WalRecord> records;
  std::uint64_t valid_len = 0;
  std::uint64_t file_len = 0;
};

// Where the sound frames of an image end, found from frame headers and CRCs
// alone (no body is parsed), under the recovery policy of `wal_format.h`.
struct FrameExtent {
  std::uint64_t valid_len = 0;
  std::uint64_t file_len = 0;
  std::uint64_t frames = 0;
};

// Walks the frames of `image` starting at `from` (at least 12; the header is
// checked only when `from` is 12). Fails with interior corruption when a
// complete, CRC-valid frame starts after the point where the walk stopped.
CoreResult<FrameExtent> scan_frames(std::string_view image, std::uint64_t from = kHeaderBytes);

// Scans a log image of at least 12 bytes.
CoreResult<WalScan> scan_records(std::string_view image);

// Scans the log file; a missing log is empty (valid and file length 0) and a
// file shorter than the header has valid length 0.
CoreResult<WalScan> read_records_with_valid_len(const std::filesystem::path& path);

CoreResult<std::vector<WalRecord>> decode_wal_segment(std::string_view image);

}  // namespace mirldb::storage::wal
