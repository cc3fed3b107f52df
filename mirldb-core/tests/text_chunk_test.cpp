/*
 * Pins down how chunk_text cuts a text: white space goes from both ends, and the rest is split
 * into pieces of at most the given number of code points. Fixed cases give exact chunks for chosen
 * edge cases, while the later tests work out the expected cut from utf8::decode_at and compare it
 * with the result. Successful cuts are fetched through chunks_of, and the zero limit, which must
 * fail, is checked on the result directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/text/utf8.h"

namespace mirldb::text {
namespace {

using Chunks = std::vector<std::string>;

// A failure is reported here and then turned into an empty list, so the caller's own comparison
// still runs. The error is streamed only when the expectation fails, so error() is not asked of a
// good result.
Chunks chunks_of(std::string_view text, std::uint64_t limit) {
  auto result = chunk_text(text, limit);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(Chunks{});
}

// Empty and blank texts give an empty list at a positive limit, so their failure here shows that
// the limit is checked before the text can decide the outcome.
TEST(ChunkText, ZeroLimitFailsBeforeLookingAtText) {
  for (const std::string_view text : {"", "   ", "some words"}) {
    const auto result = chunk_text(text, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CoreError::invalid_argument("character_limit must be positive"));
    EXPECT_EQ(result.error().to_string(), "InvalidArgument: character_limit must be positive");
  }
}

struct ChunkCase {
  const char* name;
  std::string text;
  std::uint64_t limit;
  Chunks expected;
};

TEST(ChunkText, Cases) {
  const std::string e_acute = "\u00e9";
  // Trimming applies to the whole text and not to each chunk: " ab  cd " becomes the six
  // characters "ab  cd", and limit 3 gives "ab " and " cd" with their inner blanks. A text with
  // nothing left after trimming gives no chunks, not one empty chunk.
  const std::vector<ChunkCase> cases = {
      {"empty", "", 5, {}},
      {"only ascii blanks", " \t\r\n\v\f ", 1, {}},
      {"only unicode white space",
       "\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", 3, {}},
      {"ten by five", "abcdefghij", 5, {"abcde", "fghij"}},
      {"ten by three", "abcdefghij", 3, {"abc", "def", "ghi", "j"}},
      {"limit above length", "abc", 900, {"abc"}},
      {"huge limit", "abc", UINT64_MAX, {"abc"}},
      {"two-byte characters count once", e_acute + e_acute + e_acute, 2,
       {e_acute + e_acute, e_acute}},
      {"four-byte characters count once", "\U0001F600\U0001F601\U0001F602", 2,
       {"\U0001F600\U0001F601", "\U0001F602"}},
      {"interior blanks kept, ends trimmed", " ab  cd ", 3, {"ab ", " cd"}},
      {"interior line breaks kept", "ab\n\ncd", 2, {"ab", "\n\n", "cd"}},
      {"unicode white space trimmed", "\u3000\u00a0abc\u2029\u0085", 2, {"ab", "c"}},
      // Information separators and the zero-width space are not white space.
      {"non-white-space controls kept", "\x1c" "a\u200b", 10, {"\x1c" "a\u200b"}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunks_of(c.text, c.limit), c.expected);
  }
}

TEST(ChunkText, ChunksJoinBackToTrimmedTextWithFullChunks) {
  const std::string text = "  Der Ölpreis \u2014 stieg\tum 3\u00a0% \U0001F4C8 am Montag.\n ";
  // Written out by hand, so the expected text does not depend on the trimming under test.
  const std::string trimmed = "Der Ölpreis \u2014 stieg\tum 3\u00a0% \U0001F4C8 am Montag.";
  std::size_t code_points = 0;
  for (std::size_t pos = 0; pos < trimmed.size(); ++code_points) {
    pos += utf8::decode_at(trimmed, pos).length;
  }
  // The range runs from one character per chunk to one more than the text holds, so it includes
  // the exact fit and a limit that is never reached.
  for (std::uint64_t limit = 1; limit <= code_points + 1; ++limit) {
    SCOPED_TRACE(limit);
    const Chunks chunks = chunks_of(text, limit);
    // Division rounded up: 10 code points at limit 3 need (10 + 2) / 3 = 4 chunks.
    ASSERT_EQ(chunks.size(), (code_points + limit - 1) / limit);
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::size_t chunk_points = 0;
      for (std::size_t pos = 0; pos < chunks[i].size(); ++chunk_points) {
        pos += utf8::decode_at(chunks[i], pos).length;
      }
      // Every chunk before the last must be full; only the last may be short, and it may not be
      // empty.
      if (i + 1 < chunks.size()) {
        EXPECT_EQ(chunk_points, limit);
      } else {
        EXPECT_GE(chunk_points, 1u);
        EXPECT_LE(chunk_points, limit);
      }
      joined += chunks[i];
    }
    EXPECT_EQ(joined, trimmed);
  }
}

TEST(ChunkText, MalformedBytesAreSingleCharactersAndSurviveUnchanged) {
  // A lone continuation byte, a truncated three-byte sequence and an
  // overlong encoding of "/" each count as characters of one byte.
  const std::string text = "a\x80" "b\xe2\x82" "c\xc0\xaf";
  // The eight bytes count as eight characters, so limit 2 gives four chunks and parts 0xE2 from
  // 0x82.
  const Chunks chunks = chunks_of(text, 2);
  EXPECT_EQ(chunks, (Chunks{"a\x80", "b\xe2", "\x82" "c", "\xc0\xaf"}));
}

// Random texts over letters, multi-byte characters, white space of every
// width and near-white-space, against a cut of the decoded code points.
TEST(ChunkText, RandomTextsMatchACutOfTheirCodePoints) {
  // "\r\n" is one piece but two code points, so a cut may fall inside it.
  const std::vector<std::string> pieces = {
      "a", "Z", "7", " ", "\t", "\n", "\r\n", "\u00a0", "\u0085", "\u2003", "\u3000",
      "\u2029", "\x1f", "\u200b", "\u00e9", "\u20ac", "\U0001F600", "\xff"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
    for (std::size_t i = 0; i < length; ++i) {
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    }
    const std::uint64_t limit = std::uniform_int_distribution<std::uint64_t>(1, 12)(rng);
    SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text) << " limit "
                                    << limit);

    // Byte ranges of the code points, trimmed of white space at both ends.
    std::vector<std::pair<std::size_t, std::size_t>> points;
    for (std::size_t pos = 0; pos < text.size();) {
      const utf8::DecodedChar c = utf8::decode_at(text, pos);
      points.emplace_back(pos, c.length);
      pos += c.length;
    }
    const auto is_space_at = [&](std::size_t i) {
      return utf8::is_white_space(utf8::decode_at(text, points[i].first).code_point);
    };
    // The kept code points are the half-open range from first to last. In a blank text first
    // climbs to last, the second loop does nothing, and no chunk is expected.
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && is_space_at(first)) ++first;
    while (last > first && is_space_at(last - 1)) --last;

    Chunks expected;
    for (std::size_t i = first; i < last; i += limit) {
      // The last chunk is clamped: with last 7, limit 3 and i at 6, end is 7 and not 9. As end is
      // above i, points[end - 1] is a valid entry.
      const std::size_t end = std::min<std::size_t>(last, i + limit);
      const std::size_t end_byte = points[end - 1].first + points[end - 1].second;
      expected.push_back(text.substr(points[i].first, end_byte - points[i].first));
    }
    EXPECT_EQ(chunks_of(text, limit), expected);
  }
}

}  // namespace
}  // namespace mirldb::text
