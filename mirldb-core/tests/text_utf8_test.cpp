/*
 * Checks the two UTF-8 helpers that the text tests build on: decode_at, which reads one character
 * at a byte offset, and is_white_space, which sorts code points. A malformed sequence gives
 * kInvalidCodePoint with length 1, so a caller stepping by the length still moves forward and
 * tries again at the next byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirldb-core/src/text/utf8.h"

namespace mirldb::text::utf8 {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  char32_t code_point;
  std::size_t length;
};

TEST(Utf8DecodeAt, WellFormedAndMalformedSequences) {
  // Three-byte example: E2 80 A8 carries the payload bits 2, 0 and 0x28, which make 0x2028. In E2
  // 80 followed by "a" only E2 is consumed, so the good letter after it is not swallowed. The NUL
  // case builds its string by count, since a literal would end at the NUL and be empty.
  const std::vector<DecodeCase> cases = {
      {"ascii", "A", U'A', 1},
      {"nul", std::string(1, '\0'), 0, 1},
      {"two bytes", "\xc3\xa9", 0xE9, 2},
      {"three bytes", "\xe2\x80\xa8", 0x2028, 3},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"largest scalar", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"last before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"lone continuation", "\x80", kInvalidCodePoint, 1},
      {"overlong two bytes", "\xc0\xaf", kInvalidCodePoint, 1},
      {"overlong three bytes", "\xe0\x80\xaf", kInvalidCodePoint, 1},
      {"overlong four bytes", "\xf0\x80\x80\xaf", kInvalidCodePoint, 1},
      {"surrogate", "\xed\xa0\x80", kInvalidCodePoint, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kInvalidCodePoint, 1},
      {"lead byte F5", "\xf5\x80\x80\x80", kInvalidCodePoint, 1},
      {"truncated at end", "\xe2\x80", kInvalidCodePoint, 1},
      {"bad third byte", "\xe2\x80" "a", kInvalidCodePoint, 1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedChar decoded = decode_at(c.bytes, 0);
    EXPECT_EQ(decoded.code_point, c.code_point);
    EXPECT_EQ(decoded.length, c.length);
  }
}

TEST(Utf8IsWhiteSpace, IsExactlyTheWhiteSpaceSet) {
  // 0x2000, 0x2005 and 0x200A stand for the start, middle and end of one run.
  const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                       0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                       0x3000};
  for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Many of these sit right beside a member of the set, such as 0x1FFF and 0x200B around the run
  // from 0x2000 to 0x200A, to catch a range that is off by one.
  const std::vector<char32_t> not_white = {0x00, 0x08, 0x0E, 0x1C, 0x1D, 0x1E, 0x1F, 0x21, 0x84,
                                           0x86, 0x9F, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060,
                                           0xFEFF, 0x3001, kInvalidCodePoint};
  for (const char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace mirldb::text::utf8
