// LSN counter `<dir>/<key>.lsn`: the last log sequence number handed out for
// one index key and the log length that went with it. Processes appending to
// one log reserve numbers under the counter file's exclusive lock.
//
// The file holds one record at offset 0, integers big-endian:
//
//   version 2 (28 bytes, the only one written)
//     0  8  magic "QZMLSN02"
//     8  8  A: last LSN handed out
//    16  8  B: byte length of the log matching A; all ones = not recorded
//    24  4  CRC-32 (zlib) of bytes 8..23
//
//   version 1 (16 bytes, still read)
//     0  8  magic "QZMLSN01"
//     8  8  A; no B, no CRC
//
// A file is usable only when it is exactly one of these records (right size,
// magic and, for version 2, CRC). Anything else, an empty file included, is
// unusable, which is not an error: the next reservation rebuilds A from the
// log and the committed floor and rewrites the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "mirldb-core/src/error.h"
#include "base/src/file_io.h"
#include "base/src/locked_file.h"

namespace mirldb::storage::lsn {

inline constexpr std::string_view kMagicV1 = "QZMLSN01";
inline constexpr std::string_view kMagicV2 = "QZMLSN02";
inline constexpr std::size_t kRecordBytesV1 = 16;
inline constexpr std::size_t kRecordBytesV2 = 28;
inline constexpr std::uint64_t kNoWalLength = ~std::uint64_t{0};

// How long a reserver waits for the counter lock, and how often it retries.
inline constexpr std::chrono::milliseconds kLockTimeout{30'000};
inline constexpr std::chrono::milliseconds kLockRetryInterval{5};

struct LsnCounterRecord {
  std::uint64_t last_lsn = 0;
  // Log length that matches `last_lsn`; absent for version 1 and all-ones B.
  std::optional<std::uint64_t> wal_len;
  friend bool operator==(const LsnCounterRecord&, const LsnCounterRecord&) = default;
};

std::filesystem::path counter_path(const std::filesystem::path& dir, std::string_view key);

// The 28-byte version 2 record; `wal_len` is raw, all ones for none.
std::string encode_counter(std::uint64_t last_lsn, std::uint64_t wal_len);
// The record in `bytes`, or nothing when they are not a usable record.
std::optional<LsnCounterRecord> decode_counter(std::string_view bytes);

// Reads the whole open counter file from offset 0; nothing means unusable.
CoreResult<std::optional<LsnCounterRecord>> read_counter(int fd);

// Overwrites the file with a version 2 record and cuts it to 28 bytes;
// fsyncs it only when `durable`.
CoreResult<void> write_counter(int fd, std::uint64_t last_lsn, std::uint64_t wal_len,
                               bool durable);

// Opens (creating, mode 0666 before umask) and exclusively flock()s the
// counter file without ever blocking: a held lock is retried every 5 ms, the
// file reopened on each attempt, until `timeout` has passed on the monotonic
// clock. The lock lives as long as the returned descriptor.
CoreResult<base::file::LockedFile> open_exclusive(
    const std::filesystem::path& path, std::chrono::milliseconds timeout = kLockTimeout);

// Runs `action(int fd)` with the locked counter of `<dir>/<key>.lsn`, creating
// the directory chain first; the lock is released (descriptor closed) whatever
// the action returns. `action` returns a CoreResult.
template <typename Action>
auto with_lock(const std::filesystem::path& dir, std::string_view key, Action&& action,
               std::chrono::milliseconds timeout = kLockTimeout)
    -> std::invoke_result_t<Action, int>;

// Creates the parent directory chain of a counter path.
CoreResult<void> create_counter_dir(const std::filesystem::path& path);

// What an appender's open does under the lock: scans `<dir>/<key>.wal`, cuts
// its torn tail, refuses a log holding operations that cannot be replayed
// natively (InvalidArgument), and rewrites the counter with
// A = max(floor, highest stamp in the log, stored A when usable) and B = the
// log's valid length. Returns the record written.
CoreResult<LsnCounterRecord> reseed_from_log(const std::filesystem::path& dir,
                                             std::string_view key, std::uint64_t floor,
                                             bool durable,
                                             std::chrono::milliseconds timeout = kLockTimeout);

// Called before the log of `key` is removed or set aside: the counter stops
// naming a log length. An append skips scanning the log while its length is
// the named one, and a log that shrank can grow back to that length with a
// record the counter never saw (its appender died before counting it); that
// record's LSN would be stamped again and a fold would drop the later write.
// No counter file (or none an append could use), nothing to do.
CoreResult<void> forget_log_length(const std::filesystem::path& dir, std::string_view key,
                                   bool durable);

template <typename Action>
auto with_lock(const std::filesystem::path& dir, std::string_view key, Action&& action,
               std::chrono::milliseconds timeout) -> std::invoke_result_t<Action, int> {
  const std::filesystem::path path = counter_path(dir, key);
  if (auto created = create_counter_dir(path); !created) return base::fail(created.error());
  auto locked = open_exclusive(path, timeout);
  if (!locked) return base::fail(std::move(locked).error());
  base::file::LockedFile fd = std::move(locked).value();
  return action(fd.get());
}

}  // namespace mirldb::storage::lsn
