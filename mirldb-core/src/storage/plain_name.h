// Names that become paths inside a store.
#pragma once

#include <string_view>

namespace mirldb::storage {

// True when `name` may become one path component inside the store: not
// empty, not "." or "..", without "/" and without NUL (a NUL would cut the
// path the system sees short of the name that was checked).
inline bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace mirldb::storage
