/*
 * Turns the bytes of a stored JSON file into a value and pulls typed members out of it. The file
 * readers funnel into one helper that takes the parser's result and, when it failed, decides which
 * fault to report, so the serial and the parallel parser differ just in how they read the text.
 * The accessors do not report errors: a member that is absent or of the wrong kind comes back as a
 * sentinel or an empty optional, and the caller decides whether that is damage.
 */
#include "mirldb-core/src/storage/json_file.h"

#include <algorithm>
#include <limits>

#include "base/src/file_io.h"
#include "base/src/utf8.h"
#include "mirldb-core/src/json/parallel_parse.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/errors.h"

namespace mirldb::storage {

namespace fs = std::filesystem;

namespace {

// Serves both I/O errors and invalid UTF-8 in files, so either one says "could not be read", while
// a syntax fault says "is corrupt".
CoreError read_failure(std::string_view label, std::string cause) {
  return corrupt(std::string(label) + " could not be read: " + cause);
}

// What the reader made of a file's `text`.
CoreResult<json::Value> file_value(json::ParseResult<json::Value> parsed, std::string_view text,
                                   std::string_view label) {
  // The reader takes only valid UTF-8 (in strings; any byte above ASCII
  // elsewhere is a syntax fault), so a text it reads whole is valid UTF-8.
  // Only a text it refuses is searched for a UTF-8 fault, which is then the
  // fault reported.
  if (parsed) return std::move(parsed).value();
  if (std::size_t bad = base::utf8_error_offset(text); bad != std::string_view::npos) {
    return base::fail(read_failure(label, "invalid UTF-8 at byte " + std::to_string(bad)));
  }
  return base::fail(corrupt(std::string(label) + " is corrupt: " + parsed.error().description));
}

}  // namespace

// Uses the serial parser and words a UTF-8 fault as "is corrupt", unlike the file readers, because
// the bytes have already been read.
CoreResult<json::Value> parse_json_text(std::string_view text, std::string_view label) {
  // A text the reader takes whole is valid UTF-8 (see parse_json_file_text).
  auto parsed = json::parse(text);
  if (parsed) return std::move(parsed).value();
  if (std::size_t bad = base::utf8_error_offset(text); bad != std::string_view::npos) {
    return base::fail(corrupt(std::string(label) + " is corrupt: invalid UTF-8 at byte " +
                              std::to_string(bad)));
  }
  return base::fail(corrupt(std::string(label) + " is corrupt: " + parsed.error().description));
}

CoreResult<json::Value> read_json(const fs::path& path, std::string_view label) {
  std::string text;
  if (int err = base::file::read_whole_file(path, text); err != 0) {
    return base::fail(read_failure(label, base::file::errno_text(err)));
  }
  return parse_json_file_text(text, label);
}

CoreResult<json::Value> parse_json_file_text(std::string_view text, std::string_view label) {
  return file_value(json::parse_parallel(text), text, label);
}

CoreResult<json::Value> parse_json_file_text(std::string_view text, std::string_view label,
                                             json::CountedMembers& counted) {
  return file_value(json::parse_parallel(text, counted), text, label);
}

CoreResult<json::Value> read_json_object(const fs::path& path, std::string_view label) {
  ASSIGN_OR_RETURN(json::Value value, read_json(path, label));
  if (!value.is_object()) {
    return base::fail(corrupt(std::string(label) + " is not a JSON object"));
  }
  return value;
}

// The pointer aims into `value`, so it must not outlive that value.
CoreResult<const json::Object*> value_object(const json::Value& value, std::string_view label) {
  if (!value.is_object()) {
    return base::fail(corrupt(std::string(label) + " must be a JSON object"));
  }
  return &value.as_object();
}

// Seqs may be listed in any order, and entries without an unsigned "seq" are skipped: 3, 7, 5
// gives 8.
std::uint64_t past_listed_seqs(const json::Value& manifest) {
  const json::Value* deltas = manifest.find("deltas");
  if (deltas == nullptr || !deltas->is_array()) return 0;
  std::uint64_t past = 0;
  for (const json::Value& entry : deltas->as_array()) {
    if (const std::optional<std::uint64_t> seq = get_u64(entry, "seq")) {
      // Saturates at the 64-bit maximum, since adding one there would wrap to 0 and look like an
      // empty list.
      past = std::max(past, *seq == std::numeric_limits<std::uint64_t>::max() ? *seq : *seq + 1);
    }
  }
  return past;
}

// A stored -1 cannot be told from a missing member, so this suits fields whose valid values are
// not negative. The unsigned value 2^63 also gives -1, being one above the signed maximum.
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

std::optional<std::string> get_str(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// Unlike get_i64, this keeps a stored 0 or a value above the signed range distinct from a missing
// member.
std::optional<std::uint64_t> get_u64(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || member->kind() != json::Kind::kUnsigned) return std::nullopt;
  return member->as_u64();
}

}  // namespace mirldb::storage
