// ArtifactStoreError: the one failure value of cloud sync. Its display text
// is the whole message a user sees, so every variant renders itself.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/src/expected.h"
#include "mirldb-core/src/error.h"

namespace mirldb::cloud {

// An operating-system I/O failure, or a reader failure that wraps an
// object-store client error (then `client_error` is set and `text` is the
// client's own message).
struct IoError {
  std::error_code code;
  std::string text;
  bool client_error = false;

  static IoError from_errno(int error_number);
  static IoError from_error_code(const std::error_code& ec);
  static IoError from_client(std::string text);
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
using IoResult = base::Expected<T, IoError>;

enum class ArtifactStoreErrorKind : std::uint8_t {
  NotFound,
  PointerConflict,
  Integrity,
  Core,
  Io,
  SyncRefused,
  PendingWal,
  Other,
};

class ArtifactStoreError {
 public:
  struct NotFound {
    std::string name;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct PointerConflict {
    std::string key;
    std::optional<std::uint64_t> expected_generation;
    std::optional<std::uint64_t> found_generation;
    friend bool operator==(const PointerConflict&, const PointerConflict&) = default;
  };
  struct Integrity {
    std::string message;
    friend bool operator==(const Integrity&, const Integrity&) = default;
  };
  struct SyncRefused {
    std::string classification;
    std::string hint;
    friend bool operator==(const SyncRefused&, const SyncRefused&) = default;
  };
  struct PendingWal {
    std::uint64_t count;
    std::string hint;
    friend bool operator==(const PendingWal&, const PendingWal&) = default;
  };
  struct Other {
    std::string message;
    friend bool operator==(const Other&, const Other&) = default;
  };

  static ArtifactStoreError not_found(std::string name);
  static ArtifactStoreError pointer_conflict(std::string key,
                                             std::optional<std::uint64_t> expected_generation,
                                             std::optional<std::uint64_t> found_generation);
  static ArtifactStoreError integrity(std::string message);
  static ArtifactStoreError core(CoreError error);
  // An I/O failure: `Other` with the client's text when it wraps a client
  // error, `Io` otherwise.
  static ArtifactStoreError io(IoError error);
  static ArtifactStoreError sync_refused(std::string classification, std::string hint);
  static ArtifactStoreError pending_wal(std::uint64_t count, std::string hint);
  static ArtifactStoreError other(std::string message);

  ArtifactStoreErrorKind kind() const { return static_cast<ArtifactStoreErrorKind>(data_.index()); }
  // The variant's fields; require the matching kind.
  const PointerConflict& as_pointer_conflict() const { return std::get<PointerConflict>(data_); }
  const CoreError& as_core() const { return std::get<CoreError>(data_); }
  const IoError& as_io() const { return std::get<IoError>(data_); }

  // The display text.
  std::string to_string() const;

  friend bool operator==(const ArtifactStoreError&, const ArtifactStoreError&) = default;

 private:
  using Data = std::variant<NotFound, PointerConflict, Integrity, CoreError, IoError, SyncRefused,
                            PendingWal, Other>;
  explicit ArtifactStoreError(Data data) : data_(std::move(data)) {}
  Data data_;
};

std::ostream& operator<<(std::ostream& out, const ArtifactStoreError& error);
std::string_view kind_name(ArtifactStoreErrorKind kind);

template <typename T>
using StoreResult = base::Expected<T, ArtifactStoreError>;

// A value in double quotes with backslash escapes for '"', '\\' and control
// characters (\t, \n, others \u{hex}); bytes that are not UTF-8 show as
// U+FFFD. Every quoted name or path in a message goes through it.
std::string quote_text(std::string_view text);

// Adapters for RETURN_IF_ERROR / ASSIGN_OR_RETURN across error types.
template <typename T>
StoreResult<T> from_core(CoreResult<T> result) {
  if (!result) return base::fail(ArtifactStoreError::core(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

template <typename T>
StoreResult<T> from_io(IoResult<T> result) {
  if (!result) return base::fail(ArtifactStoreError::io(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace mirldb::cloud
