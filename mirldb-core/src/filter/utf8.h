// Minimal UTF-8 decoding for the filter's key checks and quoted names.
#pragma once

#include <cstddef>
#include <string_view>

namespace mirldb::filter {

// Decodes the code point that starts at text[pos] and advances pos past it.
// A byte that does not start a well-formed sequence yields itself as a code
// point of one byte, so every input is consumed.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

}  // namespace mirldb::filter
