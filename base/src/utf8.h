// UTF-8 validity of stored texts and names: where the first bad byte is, and
// a lossy form for messages and file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The text with every invalid UTF-8 sequence replaced by U+FFFD; a truncated
// sequence is one replacement.
std::string utf8_lossy(std::string_view bytes);

// Offset of the first byte that is not part of valid UTF-8, npos when valid.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t utf8_error_offset(std::string_view bytes);

// Appends the UTF-8 encoding of a code point.
// REQUIRES: cp is at most U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace base
