// The emptiness test that the engine's text inputs share: a value is blank
// when nothing is left after trimming Unicode white space from both ends.
#pragma once

#include <string_view>

#include "mirldb-core/src/text/utf8.h"

namespace mirldb::engine {

inline bool is_blank_text(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    const text::utf8::DecodedChar c = text::utf8::decode_at(value, pos);
    if (!text::utf8::is_white_space(c.code_point)) return false;
    pos += c.length;
  }
  return true;
}

}  // namespace mirldb::engine
