/*
 * Keeps a small fixed-size counter file per key that holds the last log sequence number and, when
 * known, the length of the write-ahead log it belongs to. Updates overwrite the record in place,
 * so read_counter and write_counter are run here under an exclusive flock on that same file. A
 * record that does not decode counts as no record rather than an error, and reseed_from_log can
 * rebuild it from the log. forget_log_length drops the length but keeps the number.
 */
#include "mirldb-core/src/storage/lsn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/src/coding.h"
#include "base/src/crc32.h"
#include "base/src/interrupt.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_writer.h"

namespace mirldb::storage::lsn {

namespace fs = std::filesystem;
using base::file::errno_text;

fs::path counter_path(const fs::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".lsn");
}

// Layout: magic in bytes 0-7, last LSN in 8-15, log length in 16-23 and CRC in 24-27, integers
// big-endian. The CRC covers bytes 8-23, the two numbers without the magic, and decode_counter
// must use the same range.
std::string encode_counter(std::uint64_t last_lsn, std::uint64_t wal_len) {
  std::string record(kMagicV2);
  base::put_u64_be(record, last_lsn);
  base::put_u64_be(record, wal_len);
  base::put_u32_be(record, base::crc32_ieee(std::string_view(record).substr(8, 16)));
  return record;
}

// The older record has neither a log length nor a checksum, so its length comes back empty. In the
// newer one kNoWalLength stands for an unknown length and also decodes to empty.
std::optional<LsnCounterRecord> decode_counter(std::string_view bytes) {
  if (bytes.size() == kRecordBytesV1 && bytes.substr(0, 8) == kMagicV1) {
    return LsnCounterRecord{base::get_u64_be(bytes.data() + 8), std::nullopt};
  }
  if (bytes.size() == kRecordBytesV2 && bytes.substr(0, 8) == kMagicV2 &&
      base::crc32_ieee(bytes.substr(8, 16)) == base::get_u32_be(bytes.data() + 24)) {
    const std::uint64_t wal_len = base::get_u64_be(bytes.data() + 16);
    return LsnCounterRecord{base::get_u64_be(bytes.data() + 8),
                            wal_len == kNoWalLength ? std::nullopt
                                                    : std::optional<std::uint64_t>(wal_len)};
  }
  return std::nullopt;
}

// An empty file, such as one that open_exclusive has just created, gives an empty optional and not
// an error.
CoreResult<std::optional<LsnCounterRecord>> read_counter(int fd) {
  auto read_error = [](int err) {
    return base::fail(corrupt("LSN counter could not be read: " + errno_text(err)));
  };
  // Read one byte past the largest record so that a longer file shows.
  std::string bytes(kRecordBytesV2 + 1, '\0');
  std::size_t got = 0;
  if (int err = base::file::pread_full(fd, bytes.data(), bytes.size(), 0, got); err != 0) {
    return read_error(err);
  }
  bytes.resize(got);
  return decode_counter(bytes);
}

CoreResult<void> write_counter(int fd, std::uint64_t last_lsn, std::uint64_t wal_len,
                               bool durable) {
  const std::string record = encode_counter(last_lsn, wal_len);
  if (int err = base::file::pwrite_all(fd, record, 0); err != 0) {
    return base::fail(corrupt("LSN counter could not be written: " + errno_text(err)));
  }
  // Decoding demands an exact size, so leftover bytes of a longer file would make the new record
  // unreadable. The sync comes last to cover both the write and the new size.
  if (int err = base::file::truncate_file(fd, kRecordBytesV2); err != 0) {
    return base::fail(corrupt("LSN counter could not be sized: " + errno_text(err)));
  }
  if (durable) {
    if (int err = base::file::sync_file(fd); err != 0) {
      return base::fail(corrupt("LSN counter could not be fsynced: " + errno_text(err)));
    }
  }
  return {};
}

// Polls with a non-blocking flock so that the wait can honour the deadline and an interrupt. The
// file is opened afresh for each try, and the returned handle carries the lock.
CoreResult<base::file::LockedFile> open_exclusive(const fs::path& path,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    base::file::LockedFile fd;
    if (int err = base::file::LockedFile::open(path, O_RDWR | O_CREAT, fd); err != 0) {
      return base::fail(corrupt("LSN counter could not be locked: " + errno_text(err)));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      return base::fail(corrupt("LSN counter could not be locked: " + errno_text(err)));
    }
    // Closes the file before sleeping, so a waiter holds no descriptor. The deadline is tested
    // after a failed try, so a zero timeout still makes one attempt.
    fd.reset();
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(corrupt("LSN counter is locked by another reserver"));
    }
    if (base::interrupt::requested()) {
      return base::fail(corrupt("interrupted while waiting for the LSN counter lock"));
    }
    base::interrupt::pause(kLockRetryInterval);
  }
}

CoreResult<void> create_counter_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name lies in the current directory, so there is nothing to create.
  if (parent.empty()) return {};
  if (int err = base::file::make_directories(parent); err != 0) {
    return base::fail(corrupt("LSN counter directory could not be created: " +
                              std::error_code(err, std::generic_category()).message()));
  }
  return {};
}

CoreResult<void> forget_log_length(const fs::path& dir, std::string_view key, bool durable) {
  std::error_code ec;
  // Only a regular file is ever locked and read as a counter.
  const fs::file_status status = fs::symlink_status(counter_path(dir, key), ec);
  // Returning here also keeps the O_CREAT in open_exclusive from making a counter where there was
  // none.
  if (status.type() != fs::file_type::regular) return {};
  return with_lock(dir, key, [&](int fd) -> CoreResult<void> {
    ASSIGN_OR_RETURN(const std::optional<LsnCounterRecord> stored, read_counter(fd));
    // A record that does not decode, or one already without a length, is left untouched.
    if (!stored || !stored->wal_len) return {};
    return write_counter(fd, stored->last_lsn, kNoWalLength, durable);
  });
}

namespace {

bool is_native_op(std::string_view op) {
  return op == "upsert_vectors" || op == "delete_documents" || op == "update_document_payload" ||
         op == "apply_embedded_documents";
}

}  // namespace

// The new number is the highest of `floor`, the log's LSNs and the stored counter, so a readable
// counter is not lowered: floor 10, log 12 and 15, stored 14 gives 15. Scan, repair and write
// share one lock, so another holder of it cannot move the counter in between.
CoreResult<LsnCounterRecord> reseed_from_log(const fs::path& dir, std::string_view key,
                                             std::uint64_t floor, bool durable,
                                             std::chrono::milliseconds timeout) {
  return with_lock(
      dir, key,
      [&](int fd) -> CoreResult<LsnCounterRecord> {
        const fs::path log = wal::wal_path(dir, key);
        ASSIGN_OR_RETURN(wal::WalScan scan, wal::read_records_with_valid_len(log));
        // Runs before the counter is written, because the length recorded below is valid_len,
        // which leaves out a torn tail.
        RETURN_IF_ERROR(wal::repair_torn_tail(log, scan.valid_len, scan.file_len));
        std::uint64_t last = floor;
        for (const wal::WalRecord& record : scan.records) {
          // One foreign operation refuses the whole reseed before the counter is touched.
          if (!is_native_op(record.op)) {
            return base::fail(storage::invalid(
                "the store's WAL has records only the Python engine can replay; open it with a "
                "writer to recover before appending"));
          }
          // Records without an LSN do not affect the result.
          if (record.lsn) last = std::max(last, *record.lsn);
        }
        ASSIGN_OR_RETURN(std::optional<LsnCounterRecord> stored, read_counter(fd));
        if (stored) last = std::max(last, stored->last_lsn);
        RETURN_IF_ERROR(write_counter(fd, last, scan.valid_len, durable));
        return LsnCounterRecord{last, scan.valid_len};
      },
      timeout);
}

}  // namespace mirldb::storage::lsn
