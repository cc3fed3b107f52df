// The two error constructors of the storage layer; the message is kept as is.
// Every storage failure is CorruptStore unless a function says otherwise.
#pragma once

#include <string>
#include <utility>

#include "mirldb-core/src/error.h"

namespace mirldb::storage {

inline CoreError invalid(std::string message) {
  return CoreError::invalid_argument(std::move(message));
}
inline CoreError corrupt(std::string message) {
  return CoreError::corrupt_store(std::move(message));
}

}  // namespace mirldb::storage
