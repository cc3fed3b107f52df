#include "mirldb-core/src/storage/wal_writer.h"

#include <limits>

#include "base/src/coding.h"
#include "base/src/crc32.h"
#include "base/src/file_io.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/errors.h"

namespace mirldb::storage::wal {

namespace fs = std::filesystem;
namespace file = base::file;
using file::errno_text;

CoreResult<std::string> encode_frame(std::string_view op, json::Value payload,
                                     std::optional<std::uint64_t> lsn) {
  if (op.empty() || op.find('\n') != std::string_view::npos) {
    return base::fail(corrupt("WAL record op must be non-empty and newline-free"));
  }
  if (!payload.is_object()) {
    return base::fail(corrupt("WAL record payload must be a JSON object"));
  }
  if (lsn) {
    take_root_lsn(payload);
    payload.as_object().push_back({"lsn", json::Value::from_u64(*lsn)});
  } else if (payload.find("lsn") != nullptr) {
    return base::fail(corrupt(
        "unstamped WAL record payload must not carry a root-level `lsn` key; decode would "
        "misread it as the record's stamp"));
  }
  std::string body(op);
  body.push_back('\n');
  body += json::write_compact(payload);
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(corrupt("WAL payload could not be encoded: frame body of " +
                              std::to_string(body.size()) +
                              " bytes exceeds the 32-bit length field"));
  }
  std::string frame;
  frame.reserve(body.size() + kFrameOverheadBytes);
  base::put_u32_be(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  base::put_u32_be(frame, base::crc32_ieee(frame));
  return frame;
}

CoreResult<std::uint64_t> append_record(const fs::path& path, std::uint64_t lsn,
                                        std::string_view op, const json::Value& payload,
                                        bool durable) {
  ASSIGN_OR_RETURN(std::string frame, encode_frame(op, payload, lsn));

  struct stat existing {};
  const bool existed = file::stat_path(path, existing) == 0;
  if (!existed) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
      if (int err = file::make_directories(parent); err != 0) {
        return base::fail(corrupt("WAL directory could not be created: " +
                                  std::error_code(err, std::generic_category()).message()));
      }
    }
  }
  file::FileDescriptor fd;
  if (int err = file::open_file(path, file::kAppendCreate, fd); err != 0) {
    return base::fail(corrupt("WAL could not be opened for append: " + errno_text(err)));
  }
  // A log without a complete header (new, or left empty or cut short by a
  // crash while it was being created) holds no record: start it afresh so
  // that the frame lands after a whole header and the log scans.
  struct stat st {};
  if (int err = file::stat_fd(fd.get(), st); err != 0) {
    return base::fail(corrupt("WAL could not be opened for append: " + errno_text(err)));
  }
  const bool write_header = static_cast<std::uint64_t>(st.st_size) < kHeaderBytes;
  if (write_header) {
    if (st.st_size > 0) {
      if (int err = file::truncate_file(fd.get(), 0); err != 0) {
        return base::fail(corrupt("WAL header could not be written: " + errno_text(err)));
      }
    }
    if (int err = file::write_all(fd.get(), header_bytes()); err != 0) {
      return base::fail(corrupt("WAL header could not be written: " + errno_text(err)));
    }
  }
  if (int err = file::write_all(fd.get(), frame); err != 0) {
    return base::fail(corrupt("WAL record could not be written: " + errno_text(err)));
  }
  if (durable) {
    if (int err = file::sync_file(fd.get()); err != 0) {
      return base::fail(corrupt("WAL could not be fsynced: " + errno_text(err)));
    }
    fd.reset();
    // The directory entry is new or may never have been flushed when the
    // header had to be written.
    if (!existed || write_header) RETURN_IF_ERROR(fsync_dir(file::parent_dir_or_dot(path)));
  }
  return static_cast<std::uint64_t>(frame.size());
}

CoreResult<void> repair_torn_tail(const fs::path& path, std::uint64_t valid_len,
                                  std::uint64_t file_len) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  if (valid_len == 0) {
    if (int err = file::remove_file(path); err != 0 && err != ENOENT) {
      return base::fail(CoreError::internal("persistent engine I/O failed: " + errno_text(err)));
    }
    return {};
  }
  if (valid_len < file_len) {
    file::FileDescriptor fd;
    if (int err = file::open_file(path, O_WRONLY, fd); err != 0) {
      return base::fail(corrupt("WAL could not be opened to repair: " + errno_text(err)));
    }
    if (int err = file::truncate_file(fd.get(), valid_len); err != 0) {
      return base::fail(corrupt("WAL torn tail could not be repaired: " + errno_text(err)));
    }
  }
  return {};
}

CoreResult<void> truncate(const fs::path& path, bool durable) {
  struct stat st {};
  if (file::stat_path(path, st) != 0) return {};
  if (int err = file::remove_file(path); err != 0) {
    return base::fail(corrupt("WAL could not be truncated: " + errno_text(err)));
  }
  if (durable) return fsync_dir(file::parent_dir_or_dot(path));
  return {};
}

CoreResult<std::string> encode_wal_segment(const std::vector<WalRecord>& records) {
  if (records.empty()) return base::fail(corrupt("a WAL segment requires at least one record"));
  std::string image = header_bytes();
  for (const WalRecord& record : records) {
    ASSIGN_OR_RETURN(std::string frame, encode_frame(record.op, record.payload, record.lsn));
    image += frame;
  }
  return image;
}

}  // namespace mirldb::storage::wal
