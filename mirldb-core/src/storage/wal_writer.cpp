#include "mirldb-core/src/storage/wal_writer.h"

#include <limits>

#include "base/src/coding.h"
#include "base/src/crc32.h"
#include "base/src/file_io.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/wal_reader.h"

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
                                        std::string_view op, json::Value payload, bool durable) {
  // Moved, not copied: the record of a large batch is large.
  ASSIGN_OR_RETURN(std::string frame, encode_frame(op, std::move(payload), lsn));

  struct stat existing {};
  const bool existed = file::stat_path(path, existing) == 0;
  if (!existed) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
      if (int err = file::make_directories(parent, durable); err != 0) {
        return base::fail(corrupt("WAL directory could not be created: " +
                                  std::error_code(err, std::generic_category()).message()));
      }
    }
  }
  file::FileDescriptor fd;
  if (int err = file::open_regular_file(path, file::kAppendCreate, fd); err != 0) {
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
  // A call that fails must not land its record: the bytes it wrote are cut
  // back out (callers serialise appends to one log, so nothing follows
  // them). When even that fails the record may stay, as after a crash.
  const std::uint64_t start = write_header ? 0 : static_cast<std::uint64_t>(st.st_size);
  auto undo = [&](const char* what, int err) {
    (void)file::truncate_file(fd.get(), start);
    return base::fail(corrupt(std::string(what) + errno_text(err)));
  };
  if (write_header) {
    if (st.st_size > 0) {
      if (int err = file::truncate_file(fd.get(), 0); err != 0) {
        return base::fail(corrupt("WAL header could not be written: " + errno_text(err)));
      }
    }
    if (int err = file::write_all(fd.get(), header_bytes()); err != 0) {
      return undo("WAL header could not be written: ", err);
    }
  }
  if (int err = file::write_all(fd.get(), frame); err != 0) {
    return undo("WAL record could not be written: ", err);
  }
  if (durable) {
    if (int err = file::sync_file(fd.get()); err != 0) {
      return undo("WAL could not be fsynced: ", err);
    }
    // The directory entry is new or may never have been flushed when the
    // header had to be written.
    if (!existed || write_header) {
      auto synced = fsync_dir(file::parent_dir_or_dot(path));
      if (!synced) {
        (void)file::truncate_file(fd.get(), start);
        return base::fail(std::move(synced).error());
      }
    }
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
    if (int err = file::open_regular_file(path, O_WRONLY, fd); err != 0) {
      return base::fail(corrupt("WAL could not be opened to repair: " + errno_text(err)));
    }
    if (int err = file::truncate_file(fd.get(), valid_len); err != 0) {
      return base::fail(corrupt("WAL torn tail could not be repaired: " + errno_text(err)));
    }
  }
  return {};
}

CoreResult<void> truncate(const fs::path& path, bool durable) {
  // A log that cannot be looked at is left: its records are below the
  // commit's LSN, which every later replay skips.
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

LogWriter::LogWriter(fs::path path, bool durable) : path_(std::move(path)), durable_(durable) {}

void LogWriter::reset() {
  fd_.reset();
  sound_len_ = 0;
}

CoreResult<void> LogWriter::sync_with_file() {
  struct stat at_path {};
  const int missing = file::stat_path(path_, at_path);
  if (missing != 0) {
    if (missing != ENOENT) {
      return base::fail(corrupt("WAL could not be opened for append: " + errno_text(missing)));
    }
    reset();
    return {};
  }
  struct stat held {};
  const bool same_file = fd_.valid() && file::stat_fd(fd_.get(), held) == 0 &&
                         held.st_ino == at_path.st_ino && held.st_dev == at_path.st_dev;
  const auto size = static_cast<std::uint64_t>(at_path.st_size);
  if (same_file && size == sound_len_) return {};
  if (!same_file) {
    fd_.reset();
    sound_len_ = 0;
    if (int err = file::open_regular_file(path_, O_RDWR, fd_); err != 0) {
      return base::fail(corrupt("WAL could not be opened for append: " + errno_text(err)));
    }
  }
  // New to this writer, another writer appended, or a crash left a tail:
  // walk the frames beyond the length already checked (all of them when the
  // file is new to the writer or shorter than what it left).
  const std::uint64_t from = same_file && size > sound_len_ && sound_len_ >= kHeaderBytes
                                 ? sound_len_
                                 : 0;
  if (size < kHeaderBytes) {
    // Shorter than its header: left by a crash while it was being created;
    // it holds no record and is started afresh.
    if (int err = file::truncate_file(fd_.get(), 0); err != 0) {
      return base::fail(corrupt("WAL torn tail could not be repaired: " + errno_text(err)));
    }
    sound_len_ = 0;
    return {};
  }
  std::string image;
  if (from > 0) image = header_bytes();  // stands for the header checked before
  const std::size_t base_len = image.size();
  image.resize(base_len + (size - from));
  std::size_t got = 0;
  if (int err = file::pread_full(fd_.get(), image.data() + base_len, size - from, from, got);
      err != 0) {
    return base::fail(corrupt("WAL could not be read: " + errno_text(err)));
  }
  image.resize(base_len + got);
  ASSIGN_OR_RETURN(FrameExtent extent, scan_frames(image));
  // Offsets of the walk are relative to the image, which starts at `from`
  // when a stand-in header was put in front.
  const std::uint64_t valid_len = from > 0 ? from + (extent.valid_len - kHeaderBytes)
                                           : extent.valid_len;
  if (valid_len < from + got) {
    if (int err = file::truncate_file(fd_.get(), valid_len); err != 0) {
      return base::fail(corrupt("WAL torn tail could not be repaired: " + errno_text(err)));
    }
  }
  sound_len_ = valid_len;
  return {};
}

CoreResult<std::uint64_t> LogWriter::append(std::string_view frame) {
  RETURN_IF_ERROR(sync_with_file());
  bool created = false;
  if (!fd_.valid()) {
    const fs::path parent = path_.parent_path();
    if (!parent.empty()) {
      if (int err = file::make_directories(parent, durable_); err != 0) {
        return base::fail(corrupt("WAL directory could not be created: " +
                                  std::error_code(err, std::generic_category()).message()));
      }
    }
    if (int err = file::open_regular_file(path_, O_RDWR | O_CREAT, fd_); err != 0) {
      return base::fail(corrupt("WAL could not be opened for append: " + errno_text(err)));
    }
    created = true;
    sound_len_ = 0;
  }
  const std::uint64_t start = sound_len_;
  const std::string header = start < kHeaderBytes ? header_bytes() : std::string();
  // Takes the partial bytes back out (the whole file when this append began
  // it); when even that fails, forgets what is known so that the next append
  // scans and cuts the tail under the lock.
  auto take_back = [&] {
    const int err = start == 0 ? file::remove_file(path_) : file::truncate_file(fd_.get(), start);
    if (err != 0 || start == 0) reset();
  };
  auto undo = [&](const char* what, int err) {
    take_back();
    return base::fail(corrupt(std::string(what) + errno_text(err)));
  };
  // Written apart so that a failure names the step that failed.
  if (!header.empty()) {
    if (int err = file::pwrite_all(fd_.get(), header, start); err != 0) {
      return undo("WAL header could not be written: ", err);
    }
  }
  if (int err = file::pwrite_all(fd_.get(), frame, start + header.size()); err != 0) {
    return undo("WAL record could not be written: ", err);
  }
  if (durable_) {
    if (int err = file::sync_file(fd_.get()); err != 0) {
      return undo("WAL could not be fsynced: ", err);
    }
    if (created || start < kHeaderBytes) {
      auto synced = fsync_dir(file::parent_dir_or_dot(path_));
      if (!synced) {
        take_back();
        return base::fail(std::move(synced).error());
      }
    }
  }
  sound_len_ = start + header.size() + frame.size();
  return static_cast<std::uint64_t>(frame.size());
}

}  // namespace mirldb::storage::wal
