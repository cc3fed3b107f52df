/*
 * Checks the SHA-256, CRC-32 and UTF-8 helpers against fixed answers, against OpenSSL's digest of
 * the same bytes, and against a second route through the same helpers. SHA-256 input goes in as a
 * string view, a span and a file, with one temporary file rewritten for each length. CRC-32 is
 * computed whole and resumed at a split, and UTF-8 faults are both replaced and located.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/src/crc32.h"
#include "base/src/sha256.h"
#include "base/src/utf8.h"

namespace base {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_bytes_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The reference: OpenSSL's EVP one-shot digest.
std::string evp_sha256_hex(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_lower(digest);
}

// Lengths on both sides of the padding edges (55/56 bytes leave room for the
// length in the last block or not, 64 fills one) and of the file's 64 KiB
// read pieces.
TEST(Sha256, MatchesEvpAcrossPaddingAndPieceEdges) {
  // 119 and 120 repeat the 55/56 edge one block later: 64 + 55 still leaves room for the length,
  // 64 + 56 does not.
  const std::size_t lengths[] = {0,   1,   54,  55,  56,  57,  63,    64,    65,    119,
                                 120, 127, 128, 129, 1000, 65535, 65536, 65537, 131072};
  std::string file_pattern = (std::filesystem::temp_directory_path() / "sha256-XXXXXX").string();
  // mkstemp writes the chosen name over the X's in place, so from here on file_pattern is the real
  // path.
  const int fd = ::mkstemp(file_pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const std::size_t length : lengths) {
    std::string bytes(length, '\0');
    // 131 is odd, so the low bytes take all 256 values before repeating, and length shifts the
    // start: for 54 they begin 54, 185, 60.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 131 + length);
    const std::string expected = evp_sha256_hex(bytes);
    EXPECT_EQ(sha256_bytes_hex(std::string_view(bytes)), expected) << length;
    EXPECT_EQ(hex_lower(sha256_bytes(std::span(
                  reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))),
              expected)
        << length;
    std::FILE* file = std::fopen(file_pattern.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    // Closing flushes stdio's buffer; without it the hash below could read a file still short of
    // bytes.
    std::fclose(file);
    std::string from_file;
    ASSERT_EQ(sha256_file_hex(file_pattern, from_file), 0);
    EXPECT_EQ(from_file, expected) << length;
  }
  std::filesystem::remove(file_pattern);
}

TEST(Crc32, MatchesTheIeeeCheckValue) {
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(""), 0u);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  // ED A0 80 yields three replacements because A0 cannot follow ED: the lead is replaced alone,
  // then each stray continuation byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one replacement.
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      // Surrogates and overlong forms are invalid.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Crc32, ExtendEqualsOneShot) {
  const std::string text = "the quick brown fox";
  // Both ends are included, so an empty prefix and an empty suffix are tried too.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(crc32_extend(crc32_ieee(text.substr(0, cut)), text.substr(cut)), crc32_ieee(text));
  }
}

TEST(Utf8ErrorOffset, FirstBadByte) {
  EXPECT_EQ(utf8_error_offset("plain \xC3\xA9"), std::string::npos);
  EXPECT_EQ(utf8_error_offset("ab\xFF"), 2u);
  EXPECT_EQ(utf8_error_offset("a\xE2\x82"), 1u);
  // Plain ASCII is skipped in words: a fault is found wherever it falls.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '\xFF';
    EXPECT_EQ(utf8_error_offset(text), at);
    // C3 needs a continuation byte: before the last position an 'a' follows instead, and at 19 the
    // text ends.
    text[at] = '\xC3';
    EXPECT_EQ(utf8_error_offset(text), at) << "truncated sequence";
    if (at + 1 < text.size()) {
      text[at + 1] = '\xA9';
      EXPECT_EQ(utf8_error_offset(text), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace base
