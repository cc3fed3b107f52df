/*
 * Decodes one UTF-8 character at a given byte. The lead byte fixes the length and the allowed
 * range of the second byte, then each later byte adds six bits. Any failed check yields a one-byte
 * invalid character, so a caller resumes at the very next byte.
 */
#include "mirldb-core/src/text/utf8.h"

#include <cassert>
#include <cstdint>

namespace mirldb::text::utf8 {
namespace {

constexpr DecodedChar kInvalidByte{kInvalidCodePoint, 1};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedChar decode_at(std::string_view text, std::size_t pos) {
  assert(pos < text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  char32_t value;
  // Bounds on the second byte exclude overlong forms, surrogates and values
  // above U+10FFFF (the well-formed table of the Unicode standard).
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;
    // ED A0 would begin U+D800, the first surrogate, so the second byte must stop at 9F here.
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return kInvalidByte;
  }
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (text.size() - pos < length) return kInvalidByte;
  const unsigned char second = byte(1);
  if (second < second_min || second > second_max) return kInvalidByte;
  // For E2 82 AC the value goes from 2 to 0x82 here, then to 0x20AC in the loop.
  value = (value << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return kInvalidByte;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length};
}

}  // namespace mirldb::text::utf8
