/*
 * Encodes records into checksummed frames, appends them to a log file, and reads them back from a
 * file or from an in-memory segment. encode_frame is the one producer of frames and scan_records
 * the one decoder; the file and segment functions wrap these two. The scan reports valid_len and
 * file_len, which a caller hands to repair_torn_tail before it appends again. No state is kept
 * between calls, so the order scan, repair, append is the caller's to keep.
 */
#include "mirldb-core/src/storage/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/util.h"

namespace mirldb::storage::wal {

namespace fs = std::filesystem;
using util::corrupt;
using util::errno_text;

namespace {

// Removes every root member named "lsn" and returns the value that a reader
// of the object would see (the last one), if any.
std::optional<json::Value> take_root_lsn(json::Value& payload) {
  // The value is copied out before the erase destroys its member. With members lsn=1 and lsn=2 in
  // that order the result is 2 and neither stays.
  std::optional<json::Value> taken;
  json::Object& members = payload.as_object();
  for (auto& member : members) {
    if (member.key == "lsn") taken = member.value;
  }
  std::erase_if(members, [](const json::Member& member) { return member.key == "lsn"; });
  return taken;
}

// Any stat failure reads as absent. The answer only steers directory creation and the directory
// fsync in append_record, since the open there creates a missing file by itself.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string header_bytes() {
  std::string header(kMagic);
  util::append_u32_be(header, kVersion);
  return header;
}

// The suffix is appended to the key, not swapped for an extension, so key "a.b" gives "a.b.wal".
fs::path wal_path(const fs::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".wal");
}

CoreResult<std::string> encode_frame(std::string_view op, json::Value payload,
                                     std::optional<std::uint64_t> lsn) {
  // The decoder splits the body at its first newline, so a newline inside the op would push the
  // rest of the op into the payload text.
  if (op.empty() || op.find('\n') != std::string_view::npos) {
    return base::fail(corrupt("WAL record op must be non-empty and newline-free"));
  }
  if (!payload.is_object()) {
    return base::fail(corrupt("WAL record payload must be a JSON object"));
  }
  // The payload was taken by value, so restamping leaves the caller's object alone. Old stamps go
  // first so that exactly one root "lsn" remains.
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
  // The check must precede the cast below, which would otherwise drop the high bits and store a
  // wrong length.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(corrupt("WAL payload could not be encoded: frame body of " +
                              std::to_string(body.size()) +
                              " bytes exceeds the 32-bit length field"));
  }
  // The CRC is computed from the frame while it holds only length and body, then appended, so it
  // covers the length field but not itself. A 19-byte body gives a frame of 4 + 19 + 4 = 27 bytes.
  std::string frame;
  frame.reserve(body.size() + 8);
  util::append_u32_be(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  util::append_u32_be(frame, util::crc32_ieee(frame));
  return frame;
}

// Encoding comes before any file access, so a refused record creates neither directory nor log.
// Header and frame are separate writes, and a failure between or during them is not rolled back:
// the partial bytes stay for the next scan to classify.
CoreResult<std::uint64_t> append_record(const fs::path& path, std::uint64_t lsn,
                                        std::string_view op, const json::Value& payload,
                                        bool durable) {
  ASSIGN_OR_RETURN(std::string frame, encode_frame(op, payload, lsn));

  const bool existed = path_exists(path);
  if (!existed) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return base::fail(corrupt("WAL directory could not be created: " + ec.message()));
    }
  }
  util::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return base::fail(corrupt("WAL could not be opened for append: " + errno_text(errno)));
  }
  // A log without a complete header (new, or left empty or cut short by a
  // crash while it was being created) holds no record: start it afresh so
  // that the frame lands after a whole header and the log scans.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::fail(corrupt("WAL could not be opened for append: " + errno_text(errno)));
  }
  const bool write_header = static_cast<std::uint64_t>(st.st_size) < kHeaderBytes;
  if (write_header) {
    // Leftover header bytes are dropped before the new header is written. Because the descriptor
    // is in append mode, the write after the cut lands at offset 0; without the cut, a 5-byte
    // remnant would sit in front of the magic.
    if (st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) {
      return base::fail(corrupt("WAL header could not be written: " + errno_text(errno)));
    }
    if (int err = util::write_all(fd.get(), header_bytes()); err != 0) {
      return base::fail(corrupt("WAL header could not be written: " + errno_text(err)));
    }
  }
  if (int err = util::write_all(fd.get(), frame); err != 0) {
    return base::fail(corrupt("WAL record could not be written: " + errno_text(err)));
  }
  // The log's content is flushed before its directory entry. Without durable, success means only
  // that the writes were accepted, not that they would survive a power loss.
  if (durable) {
    if (::fsync(fd.get()) != 0) {
      return base::fail(corrupt("WAL could not be fsynced: " + errno_text(errno)));
    }
    fd.reset();
    // The directory entry is new or may never have been flushed when the
    // header had to be written.
    if (!existed || write_header) RETURN_IF_ERROR(util::fsync_dir(util::parent_dir_or_dot(path)));
  }
  return static_cast<std::uint64_t>(frame.size());
}

// Throughout the walk p is the offset just past the last sound frame, so leaving the loop at any
// point makes p the valid length. Damage returns an error instead and discards the records
// gathered so far.
CoreResult<WalScan> scan_records(std::string_view image) {
  const std::uint64_t n = image.size();
  if (n < kHeaderBytes || image.substr(0, 8) != kMagic) {
    return base::fail(corrupt("not a MirlDB WAL file (bad magic)"));
  }
  const std::uint32_t version = util::load_u32_be(image.data() + 8);
  if (version != kVersion) {
    return base::fail(corrupt("unsupported WAL schema version: " + std::to_string(version)));
  }
  WalScan scan;
  scan.file_len = n;
  std::uint64_t p = kHeaderBytes;
  // Four bytes are needed to read a length. With one 27-byte frame after the header, p goes from
  // 12 to 39; if the file has 41 bytes the loop ends there, giving valid_len 39 and file_len 41.
  while (p + 4 <= n) {
    const std::uint64_t len = util::load_u32_be(image.data() + p);
    // The sum is 64-bit, so a damaged length near the 32-bit maximum cannot wrap round and pass
    // the bounds check. That check must come before the substr and the CRC load, which rely on the
    // frame lying inside the image.
    const std::uint64_t end = p + 8 + len;
    if (end > n) break;  // runs past the end: torn tail
    const std::string_view framed = image.substr(p, 4 + len);
    if (util::crc32_ieee(framed) != util::load_u32_be(image.data() + p + 4 + len)) {
      if (end == n) break;  // the last frame was cut mid-write: torn tail
      return base::fail(corrupt("WAL record failed CRC32 (interior corruption)"));
    }
    // From here on the CRC has matched, so a malformed body cannot be an interrupted append and is
    // an error even in the last frame.
    const std::string_view body = framed.substr(4);
    const std::size_t newline = body.find('\n');
    if (newline == std::string_view::npos) {
      return base::fail(corrupt("WAL record body is missing its op header"));
    }
    const std::string_view op = body.substr(0, newline);
    if (std::size_t bad = util::utf8_error_offset(op); bad != std::string_view::npos) {
      return base::fail(corrupt("WAL record op is not UTF-8: invalid utf-8 sequence at byte " +
                                std::to_string(bad)));
    }
    auto parsed = json::parse(body.substr(newline + 1));
    if (!parsed) {
      return base::fail(
          corrupt("WAL record payload is not valid JSON: " + parsed.error().description));
    }
    json::Value payload = std::move(parsed).value();
    if (!payload.is_object()) {
      return base::fail(corrupt("WAL record payload must be a JSON object"));
    }
    WalRecord record{std::nullopt, std::string(op), std::move(payload)};
    // The root "lsn" is removed whatever its type, but only an unsigned value becomes the stamp. A
    // payload with "lsn":"x" yields an unstamped record without that member.
    if (auto stamp = take_root_lsn(record.payload); stamp && stamp->kind() == json::Kind::kUnsigned) {
      record.lsn = stamp->as_u64();
    }
    scan.records.push_back(std::move(record));
    p = end;
  }
  scan.valid_len = p;
  return scan;
}

CoreResult<WalScan> read_records_with_valid_len(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return WalScan{};
  std::string image;
  if (int err = util::read_whole_file(path, image); err != 0) {
    if (err == ENOENT) return WalScan{};  // removed meanwhile: an empty log
    return base::fail(corrupt("WAL could not be read: " + errno_text(err)));
  }
  // Too short for a header, the file is reported with valid_len 0 and its real length instead of
  // failing as bad magic. Passing those numbers to repair_torn_tail removes the file.
  if (image.size() < kHeaderBytes) {
    WalScan torn;
    torn.file_len = image.size();
    return torn;
  }
  return scan_records(image);
}

// Both lengths must come from a scan of the current file, as they are not checked against it here.
// Bytes appended since that scan would be cut off as well.
CoreResult<void> repair_torn_tail(const fs::path& path, std::uint64_t valid_len,
                                  std::uint64_t file_len) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  if (valid_len == 0) {
    // A file that vanished after the check above is already in the wanted state, so ENOENT counts
    // as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail(CoreError::internal("persistent engine I/O failed: " + errno_text(errno)));
    }
    return {};
  }
  // Cutting only when valid_len is smaller means equal lengths leave the file unopened, and
  // ftruncate is not asked to extend the log with zero bytes.
  if (valid_len < file_len) {
    util::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return base::fail(corrupt("WAL could not be opened to repair: " + errno_text(errno)));
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(valid_len)) != 0) {
      return base::fail(corrupt("WAL torn tail could not be repaired: " + errno_text(errno)));
    }
  }
  return {};
}

// The file is unlinked rather than cut to its header, so the next append_record creates it again
// and writes a new header.
CoreResult<void> truncate(const fs::path& path, bool durable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) {
    return base::fail(corrupt("WAL could not be truncated: " + errno_text(errno)));
  }
  if (durable) return util::fsync_dir(util::parent_dir_or_dot(path));
  return {};
}

// The first record that encode_frame refuses fails the whole segment. That includes an unstamped
// record whose payload still has a root "lsn".
CoreResult<std::string> encode_wal_segment(const std::vector<WalRecord>& records) {
  if (records.empty()) return base::fail(corrupt("a WAL segment requires at least one record"));
  std::string image = header_bytes();
  for (const WalRecord& record : records) {
    ASSIGN_OR_RETURN(std::string frame, encode_frame(record.op, record.payload, record.lsn));
    image += frame;
  }
  return image;
}

CoreResult<std::vector<WalRecord>> decode_wal_segment(std::string_view image) {
  if (image.size() < kHeaderBytes) {
    return base::fail(corrupt("WAL segment is shorter than the file header"));
  }
  ASSIGN_OR_RETURN(WalScan scan, scan_records(image));
  // A torn tail is tolerated in a log but not here: a segment must be whole, so even one byte
  // after the last sound frame is an error.
  if (scan.valid_len != scan.file_len) {
    return base::fail(corrupt("WAL segment has a torn or corrupt trailing frame"));
  }
  if (scan.records.empty()) return base::fail(corrupt("WAL segment holds no records"));
  return std::move(scan.records);
}

}  // namespace mirldb::storage::wal
