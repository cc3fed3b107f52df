#include "mirldb-core/src/storage/lsn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "mirldb-core/src/storage/wal.h"

namespace mirldb::storage::lsn {

namespace fs = std::filesystem;
using util::corrupt;
using util::errno_text;

fs::path counter_path(const fs::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".lsn");
}

std::string encode_counter(std::uint64_t last_lsn, std::uint64_t wal_len) {
  std::string record(kMagicV2);
  util::append_u64_be(record, last_lsn);
  util::append_u64_be(record, wal_len);
  util::append_u32_be(record, util::crc32_ieee(std::string_view(record).substr(8, 16)));
  return record;
}

std::optional<LsnCounterRecord> decode_counter(std::string_view bytes) {
  if (bytes.size() == kRecordBytesV1 && bytes.substr(0, 8) == kMagicV1) {
    return LsnCounterRecord{util::load_u64_be(bytes.data() + 8), std::nullopt};
  }
  if (bytes.size() == kRecordBytesV2 && bytes.substr(0, 8) == kMagicV2 &&
      util::crc32_ieee(bytes.substr(8, 16)) == util::load_u32_be(bytes.data() + 24)) {
    const std::uint64_t wal_len = util::load_u64_be(bytes.data() + 16);
    return LsnCounterRecord{util::load_u64_be(bytes.data() + 8),
                            wal_len == kNoWalLength ? std::nullopt
                                                    : std::optional<std::uint64_t>(wal_len)};
  }
  return std::nullopt;
}

CoreResult<std::optional<LsnCounterRecord>> read_counter(int fd) {
  auto read_error = [](int err) {
    return base::fail(corrupt("LSN counter could not be read: " + errno_text(err)));
  };
  if (::lseek(fd, 0, SEEK_SET) < 0) return read_error(errno);
  // Read one byte past the largest record so that a longer file shows.
  std::string bytes;
  char buffer[64];
  while (bytes.size() <= kRecordBytesV2) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return decode_counter(bytes);
}

CoreResult<void> write_counter(int fd, std::uint64_t last_lsn, std::uint64_t wal_len,
                               bool durable) {
  const std::string record = encode_counter(last_lsn, wal_len);
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return base::fail(corrupt("LSN counter could not be written: " + errno_text(errno)));
  }
  if (int err = util::write_all(fd, record); err != 0) {
    return base::fail(corrupt("LSN counter could not be written: " + errno_text(err)));
  }
  if (::ftruncate(fd, static_cast<off_t>(kRecordBytesV2)) != 0) {
    return base::fail(corrupt("LSN counter could not be sized: " + errno_text(errno)));
  }
  if (durable && ::fsync(fd) != 0) {
    return base::fail(corrupt("LSN counter could not be fsynced: " + errno_text(errno)));
  }
  return {};
}

CoreResult<util::FileDescriptor> open_exclusive(const fs::path& path,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    util::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      return base::fail(corrupt("LSN counter could not be locked: " + errno_text(errno)));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      return base::fail(corrupt("LSN counter could not be locked: " + errno_text(err)));
    }
    fd.reset();
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(corrupt("LSN counter is locked by another reserver"));
    }
    std::this_thread::sleep_for(kLockRetryInterval);
  }
}

CoreResult<void> create_counter_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return base::fail(corrupt("LSN counter directory could not be created: " + ec.message()));
  }
  return {};
}

namespace {

bool is_native_op(std::string_view op) {
  return op == "upsert_vectors" || op == "delete_documents" || op == "update_document_payload" ||
         op == "apply_embedded_documents";
}

}  // namespace

CoreResult<LsnCounterRecord> reseed_from_log(const fs::path& dir, std::string_view key,
                                             std::uint64_t floor, bool durable,
                                             std::chrono::milliseconds timeout) {
  return with_lock(
      dir, key,
      [&](int fd) -> CoreResult<LsnCounterRecord> {
        const fs::path log = wal::wal_path(dir, key);
        ASSIGN_OR_RETURN(wal::WalScan scan, wal::read_records_with_valid_len(log));
        RETURN_IF_ERROR(wal::repair_torn_tail(log, scan.valid_len, scan.file_len));
        std::uint64_t last = floor;
        for (const wal::WalRecord& record : scan.records) {
          if (!is_native_op(record.op)) {
            return base::fail(util::invalid(
                "the store's WAL has records only the Python engine can replay; open it with a "
                "writer to recover before appending"));
          }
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
