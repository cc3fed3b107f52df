/*
 * Supplies the byte, file and JSON primitives that storage files are built on. Writing goes from a
 * JSON value to text and then through a temp file that is renamed over the target. Reading goes
 * from the whole file, through zstd where its first bytes call for it, to a UTF-8 check, the
 * parser and the schema and digest checks. The low-level file helpers return 0 or an errno value,
 * and the functions above them turn that into an error carrying the caller's label or the path.
 * Nothing is shared between calls except the files themselves.
 */
#include "mirldb-core/src/storage/util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>
#include <memory>
#include <system_error>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::storage::util {

namespace fs = std::filesystem;

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // One-shot EVP digest: cannot fail for SHA-256 on in-memory input.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Views the characters as unsigned bytes without copying, so both overloads give the same digest
// for the same content.
Sha256Digest sha256_bytes(std::string_view bytes) {
  return sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Writes the high four bits first: 0xAF gives 10 and 15, hence "af". Stored digests are compared
// as text, so the lower case matters.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes) {
  return hex_lower(sha256_bytes(bytes));
}

std::string sha256_bytes_hex(std::string_view bytes) { return hex_lower(sha256_bytes(bytes)); }

std::uint32_t crc32_ieee(std::string_view bytes) {
  // This call yields zlib's starting value, which is also the result for empty input.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  while (left > 0) {
    // Pieces are at most 1 GiB, which fits zlib's length type. Passing the running value back in
    // makes the result equal to a single pass; 2.5 GiB takes three calls.
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, data, piece);
    data += piece;
    left -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

// Most significant byte first: 0x01020304 is appended as 01 02 03 04. The cast keeps the low eight
// bits of each shifted value.
void append_u32_be(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void append_u64_be(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// The caller must provide four readable bytes. The cast to unsigned matters because char may be
// signed: 0xFF would otherwise widen to 0xFFFFFFFF and overwrite the bytes already shifted in.
std::uint32_t load_u32_be(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// Inverse of append_u64_be; the caller must provide eight readable bytes.
std::uint64_t load_u64_be(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// Least significant byte first: 1 is appended as 01 followed by seven zero bytes.
void append_u64_le(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

std::uint64_t load_u64_le(const char* bytes) {
  std::uint64_t value = 0;
  // Walks from the last byte to the first, so that bytes[0] ends up in the lowest eight bits.
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when there is none; then
// `*prefix` is the length of its longest valid prefix (at least 1), which a
// lossy conversion replaces as one unit.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, std::size_t* prefix) {
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  // Needs `i` to be inside the view; both callers guarantee it through their loop conditions.
  const std::uint8_t lead = byte(i);
  *prefix = 1;
  if (lead < 0x80) return 1;
  // Expected length and the allowed range of the second byte, which rules
  // out overlong forms, surrogates and values above U+10FFFF.
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // Examples of what the narrowed bounds reject: E0 80 80 is overlong, ED A0 80 would be the
    // surrogate U+D800, and F4 90 80 80 would be U+110000.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or a lead that no valid sequence uses, is replaced on its own, as
    // the prefix is still 1.
    return 0;
  }
  // Counts the accepted bytes including the lead. For E2 82 41 the loop stops at 41 with a count
  // of 2, so the result is 0 with a prefix of 2, and the 41 is then read as a character of its
  // own.
  std::size_t good = 1;
  while (good < len && i + good < n) {
    const std::uint8_t b = byte(i + good);
    // The special range applies to the second byte; later ones need just the 10xxxxxx pattern.
    const bool ok = good == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) break;
    ++good;
  }
  *prefix = good;
  return good == len ? len : 0;
}

}  // namespace

// Valid input comes back unchanged. Both branches advance by at least one byte, so the loop ends
// on any input. The result can outgrow the reserved size, since one bad byte becomes the three
// bytes of U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t len = utf8_sequence_at(bytes, i, &prefix);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += prefix;
    }
  }
  return out;
}

// Gives the start of the first bad sequence, not the byte that broke it: for 61 E2 41 the answer
// is 1. Valid input, including empty input, gives npos.
std::size_t utf8_error_offset(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t len = utf8_sequence_at(bytes, i, &prefix);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// POSIX file names are arbitrary bytes, while JSON text must be UTF-8, hence the lossy conversion
// before a name goes into a manifest.
std::string file_name_utf8(const fs::path& path) {
  return utf8_lossy(path.filename().native());
}

// Takes the number as an argument so that a caller can save errno before later calls overwrite it.
// On Linux, 2 gives "No such file or directory (os error 2)".
std::string errno_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message() + " (os error " +
         std::to_string(error_number) + ")";
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test, a move onto itself would close the very descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) {
    // A close failure cannot be acted on here; data that had to be durable
    // was fsynced and checked before.
    ::close(fd_);
    // Marks the object empty, so a second reset does not close a number the kernel may have given
    // to another file.
    fd_ = -1;
  }
}

// Returns 0 once all bytes are handed over, else an errno value. The kernel may accept fewer bytes
// than asked: if 6 of 10 are taken, the loop goes on with the remaining 4.
int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress sets no errno; reporting EIO keeps the loop from spinning.
    if (written == 0) return EIO;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Returns 0 or an errno value. A failed open leaves `out` untouched, while a failed read leaves
// the part read so far, so the content counts only when the result is 0.
int read_whole_file(const fs::path& path, std::string& out) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  out.clear();
  struct stat st {};
  // The size is just a hint for reserving memory. Reading goes on to end of file, so a file that
  // grows or reports size 0 is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

fs::path parent_dir_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "a.json" has an empty parent, and opening an empty path fails; "." names
  // the directory meant.
  return parent.empty() ? fs::path(".") : parent;
}

// On POSIX systems, flushing a file does not by itself make its directory entry durable, so a
// rename needs this extra step to survive a crash.
CoreResult<void> fsync_dir(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::fail(corrupt("could not open directory " + dir.string() + " to fsync: " +
                              errno_text(errno)));
  }
  if (::fsync(fd.get()) != 0) {
    return base::fail(
        corrupt("could not fsync directory " + dir.string() + ": " + errno_text(errno)));
  }
  return {};
}

// Replaces the file through a rename, so a reader opening the path finds the old content or the
// new, not a half-written mix. A failure before the rename leaves the target as it was, though the
// temp file may remain.
CoreResult<void> write_bytes_atomic(const fs::path& path, std::string_view bytes, bool durable) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // A directory that already exists is not an error here.
    fs::create_directories(parent, ec);
    if (ec) {
      return base::fail(
          corrupt("could not create directory " + parent.string() + ": " + ec.message()));
    }
  }
  fs::path temp = path;
  // The temp file sits in the target's directory because rename cannot cross file systems.
  // "x.json" uses "x.json.tmp", and the O_TRUNC below clears one left by an earlier failed write.
  temp.replace_filename(file_name_utf8(path) + ".tmp");

  {
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      return base::fail(corrupt("could not create temp file: " + errno_text(errno)));
    }
    if (int err = write_all(fd.get(), bytes); err != 0) {
      return base::fail(corrupt("could not write temp file: " + errno_text(err)));
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete content.
    if (durable && ::fsync(fd.get()) != 0) {
      return base::fail(corrupt("could not fsync temp file: " + errno_text(errno)));
    }
  }
  // This is the moment the new content becomes visible. The inner block has closed the temp file
  // by now.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return base::fail(corrupt("could not replace " + path.string() + ": " + errno_text(errno)));
  }
  // An error from this step is returned although the new file is already in place, so failure here
  // does not mean the old content is still there.
  if (durable) return fsync_dir(parent_dir_or_dot(path));
  return {};
}

// Hashes the file in 64 KiB steps, so memory use does not grow with its size. The result matches
// sha256_bytes_hex over the same bytes.
CoreResult<std::string> sha256_file_hex(const fs::path& path) {
  auto read_error = [&](int err) {
    return base::fail(corrupt(path.string() + " could not be read: " + errno_text(err)));
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return read_error(errno);
  // The smart pointer frees the context on the early error returns as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail(corrupt(path.string() + " could not be read: SHA-256 context failed"));
  }
  std::unique_ptr<char[]> buffer(new char[65536]);
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.get(), 65536);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got));
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return hex_lower(digest);
}

CoreResult<void> verify_file_sha256(const fs::path& path, std::string_view expected,
                                    std::string_view label) {
  // An empty expected digest means there is nothing to compare: the call succeeds without opening
  // the file.
  if (expected.empty()) return {};
  ASSIGN_OR_RETURN(std::string actual, sha256_file_hex(path));
  if (actual != expected) {
    return base::fail(corrupt(std::string(label) + " failed manifest checksum"));
  }
  return {};
}

bool starts_with_zstd_frame(std::string_view bytes) {
  // Needs four bytes, so shorter files count as plain. JSON text cannot start with 0x28, an
  // opening parenthesis, so it is not mistaken for a frame. The casts matter where char is signed,
  // as 0xB5 would compare as a negative number.
  return bytes.size() > 3 && static_cast<std::uint8_t>(bytes[0]) == 0x28 &&
         static_cast<std::uint8_t>(bytes[1]) == 0xB5 &&
         static_cast<std::uint8_t>(bytes[2]) == 0x2F &&
         static_cast<std::uint8_t>(bytes[3]) == 0xFD;
}

// Streams the output in chunks, so the frame need not state its decompressed size. Frames placed
// one after another yield their joined contents, and empty input yields empty output. When the
// result is false, `out` may hold partial data.
bool zstd_decompress(std::string_view compressed, std::string& out, std::string& error) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) {
    error = "could not allocate a zstd stream";
    return false;
  }
  ZSTD_initDStream(stream.get());
  out.clear();
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  // Holds the decoder's latest return value: 0 means a frame is complete and fully flushed, any
  // other non-error value means more is expected.
  std::size_t last = 0;
  while (input.pos < input.size) {
    // The chunk is reused from its start on each call, so just the first output.pos bytes are new.
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(last)) {
      error = ZSTD_getErrorName(last);
      return false;
    }
    out.append(chunk.data(), output.pos);
  }
  // Drain whatever the decoder still holds for the last frame.
  while (last != 0) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(last)) {
      error = ZSTD_getErrorName(last);
      return false;
    }
    out.append(chunk.data(), output.pos);
    // The input is used up, the decoder yields nothing and still wants more: the frame was cut
    // short. Without this exit the loop could run on without progress.
    if (output.pos == 0 && last != 0) {
      error = "truncated zstd stream";
      return false;
    }
  }
  return true;
}

std::string py_canonical_json(const json::Value& value) { return json::write_canonical(value); }

std::string encode_json_string_ascii(std::string_view text) {
  return json::encode_json_string_ascii(text);
}

namespace {

// Members of an object in ascending byte order of their keys, the last value
// of a repeated key winning, as every writer of the system orders them.
std::vector<const json::Member*> sorted_members(const json::Object& members) {
  std::vector<const json::Member*> sorted;
  sorted.reserve(members.size());
  // Collects pointers into `members`, so the result is valid as long as that object lives and is
  // not changed.
  for (const json::Member& member : members) sorted.push_back(&member);
  // The sort must be stable: repeated keys then keep their document order, and the overwrite below
  // leaves the last one. Members b=1, a=2, b=3 come out as a=2, b=3.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<const json::Member*> unique;
  unique.reserve(sorted.size());
  for (const json::Member* member : sorted) {
    if (!unique.empty() && unique.back()->key == member->key) {
      unique.back() = member;
    } else {
      unique.push_back(member);
    }
  }
  return unique;
}

// Appends a value recursively. `depth` is the level of the value itself: children are indented one
// level deeper at two spaces a level, and the closing bracket returns to `depth`. In {"a": [1]}
// the 1 gets four spaces and its closing bracket two. The caller supplies any indentation before
// the value.
void append_pretty(std::string& out, const json::Value& value, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.kind()) {
    case json::Kind::kNull:
      out += "null";
      return;
    case json::Kind::kBool:
      out += value.as_bool() ? "true" : "false";
      return;
    // Integers are printed from their integer kinds rather than through double, so values above
    // 2^53 keep all their digits.
    case json::Kind::kUnsigned:
      out += std::to_string(value.as_u64());
      return;
    case json::Kind::kNegative:
      out += std::to_string(value.as_negative());
      return;
    case json::Kind::kDouble:
      json::append_compact_f64(out, value.as_double());
      return;
    case json::Kind::kString:
      json::append_compact_string(out, value.as_string());
      return;
    case json::Kind::kArray: {
      const json::Array& items = value.as_array();
      // Returning early keeps an empty array on one line; the general path would put a line break
      // between the brackets. Empty objects below are handled the same way.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        newline(depth + 1);
        append_pretty(out, items[i], depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case json::Kind::kObject: {
      const std::vector<const json::Member*> members = sorted_members(value.as_object());
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        newline(depth + 1);
        json::append_compact_string(out, members[i]->key);
        out += ": ";
        append_pretty(out, members[i]->value, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

CoreError read_failure(std::string_view label, std::string cause) {
  return corrupt(std::string(label) + " could not be read: " + cause);
}

CoreResult<json::Value> parse_labelled(std::string_view text, std::string_view label) {
  // Runs before the parser so that bad encoding is reported with its byte offset.
  if (std::size_t bad = utf8_error_offset(text); bad != std::string_view::npos) {
    return base::fail(corrupt(std::string(label) + " is corrupt: invalid UTF-8 at byte " +
                              std::to_string(bad)));
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return base::fail(corrupt(std::string(label) + " is corrupt: " + parsed.error().description));
  }
  return std::move(parsed).value();
}

}  // namespace

// The text ends with the last bracket or scalar; no final newline is added.
std::string write_pretty_json(const json::Value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

CoreResult<void> write_pretty_json_atomic(const fs::path& path, const json::Value& value,
                                          bool durable) {
  // Every value of the model has a pretty form, so encoding cannot fail.
  return write_bytes_atomic(path, write_pretty_json(value), durable);
}

CoreResult<json::Value> read_json(const fs::path& path, std::string_view label) {
  std::string text;
  if (int err = read_whole_file(path, text); err != 0) {
    return base::fail(read_failure(label, errno_text(err)));
  }
  // Bad encoding is worded here as a read failure, whereas parse_labelled would call it
  // corruption. Text that passes goes on to the parser.
  if (std::size_t bad = utf8_error_offset(text); bad != std::string_view::npos) {
    return base::fail(read_failure(label, "invalid UTF-8 at byte " + std::to_string(bad)));
  }
  return parse_labelled(text, label);
}

CoreResult<json::Value> read_json_object(const fs::path& path, std::string_view label) {
  ASSIGN_OR_RETURN(json::Value value, read_json(path, label));
  if (!value.is_object()) {
    return base::fail(corrupt(std::string(label) + " is not a JSON object"));
  }
  return value;
}

CoreResult<const json::Object*> value_object(const json::Value& value, std::string_view label) {
  if (!value.is_object()) {
    return base::fail(corrupt(std::string(label) + " must be a JSON object"));
  }
  // Points into `value`, so the caller must keep that value alive while using the result.
  return &value.as_object();
}

CoreResult<json::Value> read_maybe_zstd_json(const fs::path& path, std::string_view label) {
  std::string bytes;
  if (int err = read_whole_file(path, bytes); err != 0) {
    return base::fail(read_failure(label, errno_text(err)));
  }
  // The content decides, not the file name or a flag, so compressed and plain files can be mixed
  // under one reader.
  if (starts_with_zstd_frame(bytes)) {
    std::string plain, error;
    if (!zstd_decompress(bytes, plain, error)) {
      return base::fail(corrupt(std::string(label) + " could not be decompressed: " + error));
    }
    // From here on the bytes are the decompressed text, so offsets in later error messages count
    // from its start, not from positions in the file.
    bytes = std::move(plain);
  }
  return parse_labelled(bytes, label);
}

json::Value checksummed_body_payload(std::uint64_t schema_version, json::Value body) {
  // The digest must be taken before the body is moved into the object below. It covers the body
  // alone, not the schema version beside it.
  std::string digest = sha256_bytes_hex(py_canonical_json(body));
  return json::Value(json::Object{
      {"body", std::move(body)},
      {"body_sha256", json::Value(std::move(digest))},
      {"schema_version", json::Value::from_u64(schema_version)},
  });
}

CoreResult<json::Value> read_checksummed_body(const fs::path& path, std::string_view kind) {
  const std::string label = std::string(kind) + " base";
  // Uses the plain reader: a zstd file stops here with invalid UTF-8 at byte 1, since 0x28 is
  // ASCII and 0xB5 cannot start a character.
  ASSIGN_OR_RETURN(json::Value envelope, read_json(path, label));
  RETURN_IF_ERROR(value_object(envelope, label));
  // A missing or non-integer version gives an empty optional, which is unequal to 1 and so is
  // rejected too.
  if (get_u64(envelope, "schema_version") != std::optional<std::uint64_t>(1)) {
    return base::fail(corrupt("unsupported " + std::string(kind) + " base schema version"));
  }
  const json::Value* body = envelope.find("body");
  if (body == nullptr) return base::fail(corrupt(std::string(kind) + " base body is missing"));
  const std::optional<std::string> digest = get_str(envelope, "body_sha256");
  if (!digest || *digest != sha256_bytes_hex(py_canonical_json(*body))) {
    return base::fail(corrupt(std::string(kind) + " base failed checksum"));
  }
  // Returns a copy, because `body` points into the local envelope.
  return *body;
}

// Describes a base file for its manifest from what is on disk, so the file must already be
// complete. Size and digest come from separate accesses; the file must not change in between.
CoreResult<json::Value> sidecar_base_block(const fs::path& path, std::string_view kind,
                                           json::Object extra) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::fail(
        corrupt(std::string(kind) + " base metadata failed: " + errno_text(errno)));
  }
  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(path));
  json::Object block{
      {"file_name", json::Value(file_name_utf8(path))},
      {"sha256", json::Value(std::move(digest))},
      {"file_bytes", json::Value::from_u64(static_cast<std::uint64_t>(st.st_size))},
  };
  // Appended as they are, after the three standard members; keys are not checked for repeats.
  for (json::Member& member : extra) block.push_back(std::move(member));
  return json::Value(std::move(block));
}

CoreResult<void> validate_sidecar_manifest(const fs::path& base_path, const json::Value& manifest,
                                           std::uint64_t expected_schema_version,
                                           std::string_view kind) {
  if (!manifest.is_object()) {
    return base::fail(corrupt(std::string(kind) + " manifest must be a JSON object"));
  }
  if (get_u64(manifest, "schema_version") != std::optional<std::uint64_t>(expected_schema_version)) {
    return base::fail(corrupt("unsupported " + std::string(kind) + " manifest schema version"));
  }
  const json::Value* base = manifest.find("base");
  // A manifest without a base object passes with no file check.
  if (base == nullptr || !base->is_object()) return {};
  // A base entry without a digest gives an empty string, which verify_file_sha256 accepts without
  // reading the file. Otherwise the digest covers the bytes as stored, compressed or not, unlike
  // body_sha256.
  const std::string expected = get_str(*base, "sha256").value_or("");
  return verify_file_sha256(base_path, expected, std::string(kind) + " base");
}

// Returns -1 for a missing member, another kind, or a number above 9223372036854775807. A stored
// -1 looks the same, so this suits fields whose valid values are not negative.
std::int64_t get_i64(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return -1;
  if (member->kind() == json::Kind::kNegative) return member->as_negative();
  if (member->kind() == json::Kind::kUnsigned &&
      member->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(member->as_u64());
  }
  return -1;
}

// A missing member and one of another kind both give nullopt, so a caller can still tell them from
// a stored empty string.
std::optional<std::string> get_str(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::optional<std::uint64_t> get_u64(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  // Negative numbers and doubles are refused rather than converted, so a schema version must be
  // stored as a plain unsigned integer to match.
  if (member == nullptr || member->kind() != json::Kind::kUnsigned) return std::nullopt;
  return member->as_u64();
}

}  // namespace mirldb::storage::util
