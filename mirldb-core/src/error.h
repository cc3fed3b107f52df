// The one failure value of the database core: a category code and a short
// lower-case message. Displayed as "<Code>: <message>".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/expected.h"

namespace mirldb {

enum class CoreErrorCode : std::uint8_t {
  InvalidArgument = 0,
  NotFound = 1,
  CorruptStore = 2,
  PlanStale = 3,
  Unsupported = 4,
  Internal = 5,
};

// The bare name of a code, exactly as spelled in the enumeration.
std::string_view code_name(CoreErrorCode code);

struct CoreError {
  CoreErrorCode code;
  std::string message;

  CoreError(CoreErrorCode c, std::string m) : code(c), message(std::move(m)) {}

  // "<Code>: <message>", nothing escaped or added.
  std::string to_string() const;

  static CoreError invalid_argument(std::string m) {
    return {CoreErrorCode::InvalidArgument, std::move(m)};
  }
  static CoreError not_found(std::string m) { return {CoreErrorCode::NotFound, std::move(m)}; }
  static CoreError corrupt_store(std::string m) {
    return {CoreErrorCode::CorruptStore, std::move(m)};
  }
  static CoreError plan_stale(std::string m) { return {CoreErrorCode::PlanStale, std::move(m)}; }
  static CoreError unsupported(std::string m) {
    return {CoreErrorCode::Unsupported, std::move(m)};
  }
  static CoreError internal(std::string m) { return {CoreErrorCode::Internal, std::move(m)}; }

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

std::ostream& operator<<(std::ostream& out, const CoreError& error);

template <typename T>
using CoreResult = base::Expected<T, CoreError>;

}  // namespace mirldb
