// Code-point walking over UTF-8 text, shared by chunking, chunk hashing and
// the tokenizer.
//
// Texts reach the core from Python and are well-formed UTF-8 in practice. A
// byte that does not begin a well-formed sequence (stray continuation byte,
// overlong form, surrogate, value above U+10FFFF, truncated sequence) is
// taken as one character of its own with the value `kInvalidCodePoint`, so
// every byte string can be walked, cut between characters and joined back
// unchanged.
#pragma once

#include <cstddef>
#include <string_view>

namespace mirldb::text::utf8 {

// Not a Unicode scalar value; never white space, never a token character.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// Decodes the character that starts at byte `pos`; requires pos < text.size().
DecodedChar decode_at(std::string_view text, std::size_t pos);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace mirldb::text::utf8
