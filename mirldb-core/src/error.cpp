/*
 * Renders core errors as text: streaming an error goes through to_string, which joins the name
 * from code_name to the message.
 */
#include "mirldb-core/src/error.h"

namespace mirldb {

std::string_view code_name(CoreErrorCode code) {
  switch (code) {
    case CoreErrorCode::InvalidArgument:
      return "InvalidArgument";
    case CoreErrorCode::NotFound:
      return "NotFound";
    case CoreErrorCode::CorruptStore:
      return "CorruptStore";
    case CoreErrorCode::PlanStale:
      return "PlanStale";
    case CoreErrorCode::Unsupported:
      return "Unsupported";
    case CoreErrorCode::Internal:
      return "Internal";
  }
  // Reached only by a value outside the enumeration, such as 6 cast to the type; running off the
  // end would be undefined behaviour.
  return "Internal";
}

std::string CoreError::to_string() const {
  std::string text(code_name(code));
  text += ": ";
  text += message;
  return text;
}

std::ostream& operator<<(std::ostream& out, const CoreError& error) {
  return out << error.to_string();
}

}  // namespace mirldb
