/*
 * Trims and lower-cases short texts, checking UTF-8 on the way. The trimmer walks the text one
 * code point at a time through a strict decoder, widening a begin/end window around whatever is
 * not white space, and gives up at the first ill-formed sequence, wherever it stands.
 */
#include "mirldb-gpu/src/text.h"

#include <cstdint>

namespace mirldb::gpu {
namespace {

// Lies above U+10FFFF, so no decoded code point can equal it.
constexpr char32_t kInvalid = 0xffffffff;

// Decodes the code point at `pos`; kInvalid for an ill-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  char32_t code = 0;
  // Smallest value that needs this length. The bytes C0 80 decode to 0, below 0x80, so they are
  // refused as overlong.
  char32_t least = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    // `length` is left unset here, so callers must test for kInvalid before using it.
    return kInvalid;
  }
  // Must come before the loop, which would otherwise read past a truncated sequence.
  if (pos + length > text.size()) return kInvalid;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return kInvalid;
    code = (code << 6) | (byte(pos + i) & 0x3f);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return kInvalid;
  return code;
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace

std::optional<std::string_view> trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_text = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t code = decode_at(text, pos, length);
    if (code == kInvalid) return std::nullopt;
    if (!is_white_space(code)) {
      if (!seen_text) begin = pos;
      seen_text = true;
      // Moves past each non-blank code point, so inner blanks survive: " a b " ends with begin 1
      // and end 4.
      end = pos + length;
    }
    pos += length;
  }
  // An all-blank text gives an empty view, not nothing.
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace mirldb::gpu
