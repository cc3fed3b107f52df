/*
 * Builds the errors of the transfer code and turns them into text. Each ArtifactStoreError factory
 * wraps one alternative of the variant data_, to_string visits it with Display, and the stream
 * operator puts the kind name in front. I/O failures are first made as an IoError, from an errno
 * number, an error code or a client's own text, and then passed through io. Artifact names and
 * pointer keys go through quote_text, so control characters in them cannot break up a message.
 */
#include "mirldb-cloud-core/src/error.h"

#include <cstring>

#include "base/src/file_io.h"
#include "base/src/utf8.h"
#include "mirldb-core/src/text/utf8.h"

namespace mirldb::cloud {

IoError IoError::from_errno(int error_number) {
  return IoError{std::error_code(error_number, std::generic_category()),
                 base::file::errno_text(error_number), false};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // The text comes from the value alone, read as an errno number whatever the category of ec.
  return IoError{ec, base::file::errno_text(ec.value()), false};
}

// Carries no error code, only the text and the flag that makes ArtifactStoreError::io store it as
// Other.
IoError IoError::from_client(std::string text) { return IoError{{}, std::move(text), true}; }

ArtifactStoreError ArtifactStoreError::not_found(std::string name) {
  return ArtifactStoreError(NotFound{std::move(name)});
}

ArtifactStoreError ArtifactStoreError::pointer_conflict(
    std::string key, std::optional<std::uint64_t> expected_generation,
    std::optional<std::uint64_t> found_generation) {
  return ArtifactStoreError(
      PointerConflict{std::move(key), expected_generation, found_generation});
}

ArtifactStoreError ArtifactStoreError::integrity(std::string message) {
  return ArtifactStoreError(Integrity{std::move(message)});
}

ArtifactStoreError ArtifactStoreError::core(CoreError error) {
  return ArtifactStoreError(std::move(error));
}

ArtifactStoreError ArtifactStoreError::io(IoError error) {
  if (error.client_error) return other(std::move(error.text));
  return ArtifactStoreError(std::move(error));
}

ArtifactStoreError ArtifactStoreError::sync_refused(std::string classification,
                                                    std::string hint) {
  return ArtifactStoreError(SyncRefused{std::move(classification), std::move(hint)});
}

ArtifactStoreError ArtifactStoreError::pending_wal(std::uint64_t count, std::string hint) {
  return ArtifactStoreError(PendingWal{count, std::move(hint)});
}

ArtifactStoreError ArtifactStoreError::other(std::string message) {
  return ArtifactStoreError(Other{std::move(message)});
}

namespace {

std::string generation_text(std::optional<std::uint64_t> generation) {
  return generation ? "Some(" + std::to_string(*generation) + ")" : "None";
}

// Holds one overload for each alternative; std::visit does not compile if an alternative has no
// match.
struct Display {
  std::string operator()(const ArtifactStoreError::NotFound& e) const {
    return "artifact " + quote_text(e.name) + " not found";
  }
  // For key docs, with 3 expected and nothing found, this gives: pointer "docs" compare-and-swap
  // failed: expected generation Some(3), found None.
  std::string operator()(const ArtifactStoreError::PointerConflict& e) const {
    return "pointer " + quote_text(e.key) + " compare-and-swap failed: expected generation " +
           generation_text(e.expected_generation) + ", found " +
           generation_text(e.found_generation);
  }
  std::string operator()(const ArtifactStoreError::Integrity& e) const { return e.message; }
  std::string operator()(const CoreError& e) const { return e.to_string(); }
  std::string operator()(const IoError& e) const { return e.text; }
  std::string operator()(const ArtifactStoreError::SyncRefused& e) const {
    return "sync refused: local and remote are " + e.classification + "; " + e.hint;
  }
  std::string operator()(const ArtifactStoreError::PendingWal& e) const {
    return "the destination database holds " + std::to_string(e.count) +
           " uncheckpointed WAL operation(s); " + e.hint;
  }
  std::string operator()(const ArtifactStoreError::Other& e) const { return e.message; }
};

}  // namespace

std::string ArtifactStoreError::to_string() const { return std::visit(Display{}, data_); }

std::ostream& operator<<(std::ostream& out, const ArtifactStoreError& error) {
  return out << kind_name(error.kind()) << "(" << error.to_string() << ")";
}

std::string_view kind_name(ArtifactStoreErrorKind kind) {
  switch (kind) {
    case ArtifactStoreErrorKind::NotFound:
      return "NotFound";
    case ArtifactStoreErrorKind::PointerConflict:
      return "PointerConflict";
    case ArtifactStoreErrorKind::Integrity:
      return "Integrity";
    case ArtifactStoreErrorKind::Core:
      return "Core";
    case ArtifactStoreErrorKind::Io:
      return "Io";
    case ArtifactStoreErrorKind::SyncRefused:
      return "SyncRefused";
    case ArtifactStoreErrorKind::PendingWal:
      return "PendingWal";
    case ArtifactStoreErrorKind::Other:
      return "Other";
  }
  // The switch has no default, so a compiler can warn when a new kind is left out; this line
  // serves a value that matches no case.
  return "Unknown";
}

std::string quote_text(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    const text::utf8::DecodedChar decoded = text::utf8::decode_at(value, i);
    i += decoded.length;
    // Invalid bytes appear as U+FFFD, so the output stays valid UTF-8 whatever the input holds.
    const char32_t cp =
        decoded.code_point == text::utf8::kInvalidCodePoint ? 0xFFFD : decoded.code_point;
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\u{";
      // A leading zero is left out. Two digits are enough, since no code point above 0x9F gets
      // here.
      if (cp >= 0x10) out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      out += "}";
    } else {
      base::append_utf8(out, cp);
    }
  }
  out += "\"";
  return out;
}

}  // namespace mirldb::cloud
