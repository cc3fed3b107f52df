/*
 * Turns the store's failure value into text, into the core's error and into a retry hint. The text
 * is built from kind and message, while the retry hint looks at kind and os_error.
 */
#include "mirldb-core/src/storage/spvf_error.h"

#include <cerrno>

#include "base/src/file_io.h"

namespace mirldb::storage::spvf_store {

std::string SpvfError::to_string() const {
  switch (kind) {
    case SpvfErrorKind::Io:
      return "spvf I/O error: " + message;
    case SpvfErrorKind::Corrupt:
      return "corrupt spvf sidecar: " + message;
    case SpvfErrorKind::Invalid:
      return "invalid spvf input: " + message;
  }
  return message;
}

SpvfError io_errno(int error_number) {
  return {SpvfErrorKind::Io, base::file::errno_text(error_number), error_number};
}

// All three kinds become the same core error here, so a caller that needs is_transient has to ask
// before converting.
CoreError to_core_error(const SpvfError& error) {
  return CoreError::corrupt_store(error.to_string());
}

bool is_transient(const SpvfError& error) {
  // An Io error made by io_text carries os_error 0, which matches no case below and so counts as
  // permanent.
  if (error.kind != SpvfErrorKind::Io) return false;
  switch (error.os_error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::ostream& operator<<(std::ostream& out, const SpvfError& error) {
  return out << error.to_string();
}

}  // namespace mirldb::storage::spvf_store
