// The one failure value of the full-precision vector store.
//
//   Io       the operating system refused an open, a stat or a read
//            ("spvf I/O error: {}")
//   Corrupt  stored data breaks the format or disagrees with its manifest
//            ("corrupt spvf sidecar: {}")
//   Invalid  a caller of the store handed it bad input
//            ("invalid spvf input: {}")
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "base/src/expected.h"
#include "mirldb-core/src/error.h"

namespace mirldb::storage::spvf_store {

enum class SpvfErrorKind : std::uint8_t { Io = 0, Corrupt = 1, Invalid = 2 };

struct SpvfError {
  SpvfErrorKind kind;
  // For Io the operating system's text, otherwise the store's message.
  std::string message;
  // The errno of an Io error that came from a system call; 0 otherwise.
  int os_error = 0;

  std::string to_string() const;
  friend bool operator==(const SpvfError&, const SpvfError&) = default;
};

template <typename T>
using SpvfResult = base::Expected<T, SpvfError>;

inline SpvfError corrupt(std::string message) {
  return {SpvfErrorKind::Corrupt, std::move(message), 0};
}
inline SpvfError invalid(std::string message) {
  return {SpvfErrorKind::Invalid, std::move(message), 0};
}
// An Io error from the errno of a failed system call.
SpvfError io_errno(int error_number);
// An Io error that no system call reported (a file that ended early).
inline SpvfError io_text(std::string text) { return {SpvfErrorKind::Io, std::move(text), 0}; }

// The error that a read hitting end of file before its buffer was full gives.
inline constexpr const char* kFillWholeBuffer = "failed to fill whole buffer";

// The error as the rest of the core reports it: CorruptStore with the display form.
CoreError to_core_error(const SpvfError& error);

// Whether a failure to open the store may go away by itself (too many open
// files, memory, an interrupted call): such a failure must not turn
// rescoring off for good, a corrupt or missing store must.
bool is_transient(const SpvfError& error);

std::ostream& operator<<(std::ostream& out, const SpvfError& error);

}  // namespace mirldb::storage::spvf_store
