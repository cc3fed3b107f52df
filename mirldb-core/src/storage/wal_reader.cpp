#include "mirldb-core/src/storage/wal_reader.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/src/coding.h"
#include "base/src/crc32.h"
#include "base/src/file_io.h"
#include "base/src/utf8.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/errors.h"

namespace mirldb::storage::wal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInteriorDamage = "WAL record failed CRC32 (interior corruption)";

CoreResult<void> check_header(std::string_view image) {
  if (image.size() < kHeaderBytes || image.substr(0, 8) != kMagic) {
    return base::fail(corrupt("not a MirlDB WAL file (bad magic)"));
  }
  const std::uint32_t version = base::get_u32_be(image.data() + 8);
  if (version != kVersion) {
    return base::fail(corrupt("unsupported WAL schema version: " + std::to_string(version)));
  }
  return {};
}

// The CRC of any span of `image` past `origin` in constant time, from the
// running CRCs kept every few bytes: crc(x + y) = shift(crc(x), |y|) ^ crc(y)
// gives the CRC of [q, e) from the running CRCs up to q and up to e.
class SpanCrcs {
 public:
  SpanCrcs(std::string_view image, std::uint64_t origin) : image_(image), origin_(origin) {
    const std::uint64_t marks = (image.size() - origin) / kStride + 1;
    marks_.reserve(marks);
    marks_.push_back(base::crc32_ieee({}));
    for (std::uint64_t k = 1; k < marks; ++k) {
      marks_.push_back(
          base::crc32_extend(marks_.back(), image.substr(origin + (k - 1) * kStride, kStride)));
    }
  }

  // The CRC of image[q, e), for origin <= q <= e <= the image's size.
  std::uint32_t of(std::uint64_t q, std::uint64_t e) const {
    return base::crc32_combine(running(q), 0, e - q) ^ running(e);
  }

 private:
  static constexpr std::uint64_t kStride = 64;

  std::uint32_t running(std::uint64_t at) const {  // the CRC of image[origin, at)
    const std::uint64_t k = (at - origin_) / kStride;
    const std::uint64_t from = origin_ + k * kStride;
    return base::crc32_extend(marks_[k], image_.substr(from, at - from));
  }

  std::string_view image_;
  std::uint64_t origin_;
  std::vector<std::uint32_t> marks_;
};

// The policy for a walk that stopped at `stop` on a frame that does not
// verify: a torn tail only when no sound frame starts anywhere after it.
// Every offset is a candidate, so each costs the same whatever length its
// bytes claim: a damaged tail is checked in time linear in its size.
CoreResult<void> check_tail(std::string_view image, std::uint64_t stop) {
  const std::uint64_t n = image.size();
  if (stop + 1 + kFrameOverheadBytes > n) return {};
  const SpanCrcs crcs(image, stop + 1);
  for (std::uint64_t q = stop + 1; q + kFrameOverheadBytes <= n; ++q) {
    const std::uint64_t len = base::get_u32_be(image.data() + q);
    if (len > n - q - kFrameOverheadBytes) continue;
    if (crcs.of(q, q + 4 + len) == base::get_u32_be(image.data() + q + 4 + len)) {
      return base::fail(corrupt(std::string(kInteriorDamage)));
    }
  }
  return {};
}

// Walks the frames from `p`, calling `on_frame(body)` for each sound one.
// Returns the valid length.
template <typename OnFrame>
CoreResult<std::uint64_t> walk_frames(std::string_view image, std::uint64_t p,
                                      OnFrame&& on_frame) {
  const std::uint64_t n = image.size();
  while (p + 4 <= n) {
    const std::uint64_t len = base::get_u32_be(image.data() + p);
    const std::uint64_t end = p + kFrameOverheadBytes + len;
    if (end > n) break;  // runs past the end: torn unless something sound follows
    const std::string_view framed = image.substr(p, 4 + len);
    if (base::crc32_ieee(framed) != base::get_u32_be(image.data() + p + 4 + len)) {
      if (end == n) break;  // the last frame was cut mid-write
      return base::fail(corrupt(std::string(kInteriorDamage)));
    }
    RETURN_IF_ERROR(on_frame(framed.substr(4)));
    p = end;
  }
  RETURN_IF_ERROR(check_tail(image, p));
  return p;
}

CoreResult<WalRecord> decode_body(std::string_view body) {
  const std::size_t newline = body.find('\n');
  if (newline == std::string_view::npos) {
    return base::fail(corrupt("WAL record body is missing its op header"));
  }
  const std::string_view op = body.substr(0, newline);
  if (std::size_t bad = base::utf8_error_offset(op); bad != std::string_view::npos) {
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
  if (auto stamp = take_root_lsn(record.payload); stamp && stamp->kind() == json::Kind::kUnsigned) {
    record.lsn = stamp->as_u64();
  }
  return record;
}

}  // namespace

CoreResult<FrameExtent> scan_frames(std::string_view image, std::uint64_t from) {
  if (from <= kHeaderBytes) {
    RETURN_IF_ERROR(check_header(image));
    from = kHeaderBytes;
  }
  FrameExtent extent;
  extent.file_len = image.size();
  if (from > image.size()) {
    return base::fail(corrupt("WAL is shorter than the length last written"));
  }
  ASSIGN_OR_RETURN(extent.valid_len, walk_frames(image, from, [&](std::string_view) {
                     ++extent.frames;
                     return CoreResult<void>();
                   }));
  return extent;
}

CoreResult<WalScan> scan_records(std::string_view image) {
  RETURN_IF_ERROR(check_header(image));
  WalScan scan;
  scan.file_len = image.size();
  ASSIGN_OR_RETURN(scan.valid_len,
                   walk_frames(image, kHeaderBytes, [&](std::string_view body) -> CoreResult<void> {
                     ASSIGN_OR_RETURN(WalRecord record, decode_body(body));
                     scan.records.push_back(std::move(record));
                     return {};
                   }));
  return scan;
}

CoreResult<WalScan> read_records_with_valid_len(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return WalScan{};
  std::string image;
  if (int err = base::file::read_whole_file(path, image); err != 0) {
    if (err == ENOENT) return WalScan{};  // removed meanwhile: an empty log
    return base::fail(corrupt("WAL could not be read: " + base::file::errno_text(err)));
  }
  if (image.size() < kHeaderBytes) {
    WalScan torn;
    torn.file_len = image.size();
    return torn;
  }
  return scan_records(image);
}

CoreResult<std::vector<WalRecord>> decode_wal_segment(std::string_view image) {
  if (image.size() < kHeaderBytes) {
    return base::fail(corrupt("WAL segment is shorter than the file header"));
  }
  ASSIGN_OR_RETURN(WalScan scan, scan_records(image));
  if (scan.valid_len != scan.file_len) {
    return base::fail(corrupt("WAL segment has a torn or corrupt trailing frame"));
  }
  if (scan.records.empty()) return base::fail(corrupt("WAL segment holds no records"));
  return std::move(scan.records);
}

}  // namespace mirldb::storage::wal
