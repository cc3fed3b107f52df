/*
 * Checks the hash that identifies a chunk and the chunk id built from it. The normalised hash is
 * the SHA-256 of the words joined by single blanks, so texts that differ only in white space share
 * it. The id joins the document id, the first twelve characters of the hash and an ordinal that
 * tells equal chunks apart. plan_chunk_ids runs the whole path, from cutting a text through
 * hashing to numbering, and the last test checks the hex form against the raw digest.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::text {
namespace {

// SHA-256 of zero bytes, written out so that the blank-text test does not lean on sha256_hex.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(NormalizedChunkHash, WhiteSpaceOnlyTextHashesTheEmptyString) {
  for (const std::string_view text : {"", " ", "\t\n\r", "\u3000\u00a0\u2028"}) {
    EXPECT_EQ(normalized_chunk_hash(text), kEmptySha256);
  }
}

TEST(NormalizedChunkHash, IsTheHashOfWordsJoinedBySingleBlanks) {
  // The text has no white space, so normalising leaves it alone and the result is the plain
  // SHA-256 of "abc".
  EXPECT_EQ(normalized_chunk_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string reference = normalized_chunk_hash("alpha beta gamma");
  EXPECT_EQ(reference, sha256_hex("alpha beta gamma"));
  for (const std::string_view same : {"alpha\tbeta\ngamma", "  alpha beta   gamma\n",
                                      "alpha\r\n\r\nbeta\u3000\u00a0gamma\u2029"}) {
    EXPECT_EQ(normalized_chunk_hash(same), reference) << same;
  }
  // Near misses that must not collide: a lost blank, a lost letter, a changed case, and two
  // characters that are not white space and so do not separate words.
  for (const std::string_view other : {"alphabeta gamma", "alpha beta gamm", "Alpha beta gamma",
                                       "alpha\u200bbeta gamma", "alpha\x1f" "beta gamma"}) {
    EXPECT_NE(normalized_chunk_hash(other), reference) << other;
  }
}

TEST(NormalizedChunkHash, RandomTextsHashTheirWordsJoinedBySingleBlanks) {
  // The zero-width space and 0x1C are listed as words because they must be hashed, not dropped as
  // separators.
  const std::vector<std::string> words = {"a", "bc", "\u00e9t\u00e9", "\u200b", "\x1c", "x.y"};
  const std::vector<std::string> spaces = {" ", "  ", "\t", "\r\n", "\u00a0", "\u1680",
                                           "\u200a", "\u202f", "\u205f", "\u3000\n"};
  std::mt19937 rng(7);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::string joined;
    // Leading and trailing white space goes into text only. When count is 0, joined stays empty
    // and the hash must be that of the empty string.
    if (rng() % 2) text += pick(spaces);
    const std::size_t count = rng() % 6;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        text += pick(spaces);
        if (rng() % 2) text += pick(spaces);
        joined += ' ';
      }
      // Picked once and kept, since a second call would advance the generator and could give the
      // two strings different words.
      const std::string word = pick(words);
      text += word;
      joined += word;
    }
    if (rng() % 2) text += pick(spaces);
    EXPECT_EQ(normalized_chunk_hash(text), sha256_hex(joined)) << testing::PrintToString(text);
  }
}

TEST(ChunkIdForHash, OrdinalIsPaddedToAtLeastFourDigits) {
  const std::string hash = normalized_chunk_hash("hello");
  const std::string prefix = "doc-1:" + hash.substr(0, 12) + ":";
  // Four digits is a minimum width, not a limit: 42 becomes 0042, while 10000 keeps its five
  // digits. Ids therefore stop sorting by ordinal as text after 9999.
  EXPECT_EQ(chunk_id_for_hash("doc-1", hash, 0), prefix + "0000");
  EXPECT_EQ(chunk_id_for_hash("doc-1", hash, 42), prefix + "0042");
  EXPECT_EQ(chunk_id_for_hash("doc-1", hash, 9999), prefix + "9999");
  EXPECT_EQ(chunk_id_for_hash("doc-1", hash, 10000), prefix + "10000");
  EXPECT_EQ(chunk_id_for_hash("doc-1", hash, 12345), prefix + "12345");
  EXPECT_EQ(chunk_id_for_hash("doc-1", hash, UINT64_MAX), prefix + "18446744073709551615");
}

TEST(ChunkIdForHash, DocumentIdAndShortHashesAreUsedAsGiven) {
  // The document id is neither trimmed nor escaped, so it may hold colons itself and an id cannot
  // be taken apart at its first colon.
  EXPECT_EQ(chunk_id_for_hash(" a:b: ", kEmptySha256, 7), " a:b: :e3b0c44298fc:0007");
  EXPECT_EQ(chunk_id_for_hash("", "abc", 1), ":abc:0001");
  EXPECT_EQ(chunk_id_for_hash("d", "", 1), "d::0001");
  // Cut after twelve characters, not twelve bytes.
  EXPECT_EQ(chunk_id_for_hash("d", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                   "\u00e9\u00e9\u00e9\u00e9",
                              0),
            "d:\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9:0000");
}

// The numbering every planner applies: the ordinal counts earlier chunks of
// the same document with the same full hash.
std::vector<std::string> plan_chunk_ids(std::string_view document_id, std::string_view text,
                                        std::uint64_t limit) {
  std::map<std::string, std::uint64_t> seen;
  std::vector<std::string> ids;
  // The value is taken without a check, so callers must pass a positive limit.
  const std::vector<std::string> chunks = chunk_text(text, limit).value();
  for (const std::string& chunk : chunks) {
    const std::string hash = normalized_chunk_hash(chunk);
    // A hash not met before starts at 0 in the map. The post-increment passes on the old count and
    // stores the next one, so the ordinals of one hash run 0, 1, 2.
    ids.push_back(chunk_id_for_hash(document_id, hash, seen[hash]++));
  }
  return ids;
}

TEST(ChunkIdForHash, RepeatedChunksGetRisingOrdinalsInTextOrder) {
  const std::string repeated = normalized_chunk_hash("abcd").substr(0, 12);
  const std::string other = normalized_chunk_hash("wxyz").substr(0, 12);
  // Limit 4 cuts the text into abcd, wxyz, abcd and abcd, so the first hash gets ordinals 0, 1 and
  // 2 and the other starts at 0 by itself.
  EXPECT_EQ(plan_chunk_ids("d", "abcdwxyzabcdabcd", 4),
            (std::vector<std::string>{"d:" + repeated + ":0000", "d:" + other + ":0000",
                                      "d:" + repeated + ":0001", "d:" + repeated + ":0002"}));
  // Chunks equal after normalisation share a hash, so they share the count.
  const std::string ab = normalized_chunk_hash("a b").substr(0, 12);
  // Limit 3 cuts this into "a b" and "a\tb", which both normalise to "a b".
  EXPECT_EQ(plan_chunk_ids("d", "a ba\tb", 3),
            (std::vector<std::string>{"d:" + ab + ":0000", "d:" + ab + ":0001"}));
}

TEST(Sha256Hex, IsTwoLowerCaseDigitsPerDigestByteHighNibbleFirst) {
  // SHA-256("abc") holds the byte 0x01 at offset 5, which must read "01".
  ASSERT_EQ(sha256_digest("abc")[5], 0x01);
  // Byte 5 of the digest is written at hex offset 2 * 5 = 10.
  EXPECT_EQ(sha256_hex("abc").substr(10, 2), "01");
  // The last input needs its explicit length, because a view made from the bare literal would end
  // at the leading NUL.
  for (const std::string_view input :
       {std::string_view(""), std::string_view("1"), std::string_view("\x00\xff", 2)}) {
    const auto digest = sha256_digest(input);
    const std::string hex = sha256_hex(input);
    ASSERT_EQ(hex.size(), 64u);
    for (std::size_t i = 0; i < digest.size(); ++i) {
      // Room for two digits and the terminator that snprintf writes.
      char expected[3];
      std::snprintf(expected, sizeof expected, "%02x", digest[i]);
      EXPECT_EQ(hex.substr(2 * i, 2), expected) << i;
    }
  }
}

}  // namespace
}  // namespace mirldb::text
