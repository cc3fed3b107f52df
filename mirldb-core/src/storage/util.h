// File and checksum utilities shared by every stored format: durable
// replacement of one file, directory sync, SHA-256 of bytes and files, CRC-32,
// zstd detection, and an owned file descriptor.
//
// Every failure is a CoreError with the code CorruptStore unless stated.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_bytes(std::string_view bytes);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes);
std::string sha256_bytes_hex(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard CRC-32 (IEEE 802.3, as zlib computes it).
std::uint32_t crc32_ieee(std::string_view bytes);

// Big-endian integer encoding of the log and the LSN counter.
void append_u32_be(std::string& out, std::uint32_t value);
void append_u64_be(std::string& out, std::uint64_t value);
std::uint32_t load_u32_be(const char* bytes);
std::uint64_t load_u64_be(const char* bytes);
// Little-endian 64-bit integers of segment files.
void append_u64_le(std::string& out, std::uint64_t value);
std::uint64_t load_u64_le(const char* bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Offset of the first byte that is not part of valid UTF-8, npos when valid.
std::size_t utf8_error_offset(std::string_view bytes);

// Final path component as UTF-8 (lossy), empty when the path has none.
std::string file_name_utf8(const std::filesystem::path& path);

// The system's text for an errno value.
std::string errno_text(int error_number);

// Owns one open file descriptor and closes it when dropped. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Writes all bytes at the descriptor's current offset, repeating writes
// interrupted by a signal. Returns 0 or the errno of the failure (EIO when a
// write accepted no byte).
int write_all(int fd, std::string_view bytes);

// Reads the whole file into memory. Returns 0 or the errno of the failure.
int read_whole_file(const std::filesystem::path& path, std::string& out);

// Replaces the file at `path` with `bytes`: writes `<file name>.tmp` beside
// it (creating missing parent directories), renames it over the target and,
// only when `durable`, fsyncs the temporary file before and the directory
// after the rename. Readers see the old content or the new, never a mix; a
// failure leaves the old target and possibly the temporary file. Two
// concurrent replacements of one path collide on the temporary name: callers
// serialise them.
CoreResult<void> write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                                    bool durable);

// Flushes a directory's entries. Only called when durability was asked for,
// so a directory that cannot be opened is a failure, not a silent success.
CoreResult<void> fsync_dir(const std::filesystem::path& dir);

// The directory to fsync after changing an entry of `path`: its parent, or "."
// when it has none.
std::filesystem::path parent_dir_or_dot(const std::filesystem::path& path);

// Lowercase hex SHA-256 of the whole file, streamed in 64 KiB pieces.
CoreResult<std::string> sha256_file_hex(const std::filesystem::path& path);

// Success when `expected` is empty (the file is not even opened) or equals
// the file's digest text byte for byte; "<label> failed manifest checksum"
// otherwise.
CoreResult<void> verify_file_sha256(const std::filesystem::path& path, std::string_view expected,
                                    std::string_view label);

// True when the bytes are more than three long and open with a zstd frame.
bool starts_with_zstd_frame(std::string_view bytes);

// Decompresses a whole zstd stream (one or more frames). On failure returns
// false and leaves the library's error text in `error`.
bool zstd_decompress(std::string_view compressed, std::string& out, std::string& error);

// ---- JSON files ----------------------------------------------------------
//
// Messages carry a label naming the file's role ("commit manifest", ...):
// "<label> could not be read: <cause>", "<label> is corrupt: <cause>".

// The one canonical JSON text of the system, over which every stored JSON
// digest is taken: json.dumps(v, sort_keys=True) of the host interpreter,
// ASCII only, separators ", " and ": ".
std::string py_canonical_json(const json::Value& value);
// The canonical quoted form of one string.
std::string encode_json_string_ascii(std::string_view text);

// Pretty form of manifests: two blanks per level, one member or element per
// line, ": " after keys, members in ascending byte order (the last of a
// repeated key wins), {} and [] for empty containers, no final newline.
std::string write_pretty_json(const json::Value& value);
CoreResult<void> write_pretty_json_atomic(const std::filesystem::path& path,
                                          const json::Value& value, bool durable);

// One JSON value stored as UTF-8 text, white space allowed after it.
CoreResult<json::Value> read_json(const std::filesystem::path& path, std::string_view label);
// As read_json, and the value must be an object: "<label> is not a JSON object".
CoreResult<json::Value> read_json_object(const std::filesystem::path& path,
                                         std::string_view label);
// The object a value is, or "<label> must be a JSON object".
CoreResult<const json::Object*> value_object(const json::Value& value, std::string_view label);
// As read_json, also accepting a zstd-compressed file.
CoreResult<json::Value> read_maybe_zstd_json(const std::filesystem::path& path,
                                             std::string_view label);

// ---- Checksummed sidecar envelopes ------------------------------------------
//
// Envelope: {"body": <any>, "body_sha256": <hex SHA-256 of the canonical text
// of body>, "schema_version": <unsigned>}.

json::Value checksummed_body_payload(std::uint64_t schema_version, json::Value body);
// The checked body of the version 1 envelope in the file. `kind` names the
// sidecar in messages ("<kind> base ...").
CoreResult<json::Value> read_checksummed_body(const std::filesystem::path& path,
                                              std::string_view kind);
// {"file_name", "sha256", "file_bytes"} of a sidecar base file, then `extra`
// in the caller's order.
CoreResult<json::Value> sidecar_base_block(const std::filesystem::path& path,
                                           std::string_view kind, json::Object extra);
// Checks a delta manifest's schema version and, when it pins the base file's
// digest, the base file against it.
CoreResult<void> validate_sidecar_manifest(const std::filesystem::path& base_path,
                                           const json::Value& manifest,
                                           std::uint64_t expected_schema_version,
                                           std::string_view kind);

// The member as a signed 64-bit integer; -1 when absent, not an integer (a
// double such as 5.0 included) or above the signed range.
std::int64_t get_i64(const json::Value& object, std::string_view key);
// The member's text when it is a string.
std::optional<std::string> get_str(const json::Value& object, std::string_view key);
// The member when it is an unsigned integer (a double never counts).
std::optional<std::uint64_t> get_u64(const json::Value& object, std::string_view key);

// The two error constructors of the storage core; the message is kept as is.
inline CoreError invalid(std::string message) {
  return CoreError::invalid_argument(std::move(message));
}
inline CoreError corrupt(std::string message) {
  return CoreError::corrupt_store(std::move(message));
}

}  // namespace mirldb::storage::util
