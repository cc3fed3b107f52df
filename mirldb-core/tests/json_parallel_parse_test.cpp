#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mirldb-core/src/json/parallel_parse.h"
#include "mirldb-core/src/json/reader.h"

namespace mirldb::json {
namespace {

// Reading in ranges must give exactly what one sequential read gives: the
// same value, or the same error text.
void expect_same_as_sequential(std::string_view text, std::size_t ranges) {
  const ParseResult<Value> expected = parse(text);
  const ParseResult<Value> actual = parse_in_ranges(text, ranges);
  ASSERT_EQ(expected.has_value(), actual.has_value())
      << "ranges " << ranges << ": "
      << (expected ? actual.error().description : expected.error().description) << "\n"
      << text.substr(0, 300);
  if (expected) {
    EXPECT_TRUE(*expected == *actual) << "ranges " << ranges;
  } else {
    EXPECT_EQ(expected.error().description, actual.error().description) << "ranges " << ranges;
  }
}

// Counting members must give what one sequential read gives with those
// top-level arrays emptied and their lengths listed in order, or the same
// error text.
void expect_counted_as_sequential(std::string_view text, std::size_t ranges,
                                  const std::vector<std::string_view>& keys) {
  ParseResult<Value> expected = parse(text);
  CountedMembers counted{keys, {{"stale", 1}}};
  const ParseResult<Value> actual = parse_in_ranges(text, ranges, counted);
  ASSERT_EQ(expected.has_value(), actual.has_value()) << "ranges " << ranges;
  if (!expected) {
    EXPECT_EQ(expected.error().description, actual.error().description) << "ranges " << ranges;
    return;
  }
  std::vector<std::pair<std::string, std::size_t>> expected_counts;
  if (expected->is_object()) {
    for (Member& member : expected->as_object()) {
      if (!member.value.is_array() ||
          std::find(keys.begin(), keys.end(), member.key) == keys.end()) {
        continue;
      }
      expected_counts.emplace_back(member.key, member.value.as_array().size());
      member.value = Value(Array{});
    }
  }
  EXPECT_TRUE(*expected == *actual) << "ranges " << ranges;
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const CountedMembers::Count& count : counted.counts) {
    counts.emplace_back(count.key, count.elements);
  }
  EXPECT_EQ(expected_counts, counts) << "ranges " << ranges;
}

// Keys the generated texts use for their members, repeated ones included.
const std::vector<std::vector<std::string_view>> kCountedKeySets = {
    {}, {"dup"}, {"a", "dup", "doc-1"}, {"chunks"}};

// Texts shaped like a state snapshot (a top-level container of a few long
// containers among scalars) whose strings and nesting are built to sit where
// a range would guess an element boundary.
class TextGen {
 public:
  explicit TextGen(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool one_in(std::size_t n) { return below(n) == 0; }

  std::string blank() {
    static const char* const kBlanks[] = {"", "", "", " ", " ", "\n", "\n  ", "\t", "\r\n"};
    return kBlanks[below(std::size(kBlanks))];
  }

  std::string string_literal() {
    // Fragments that look like structure from outside a string, escapes that
    // end right before a quote, and multi-byte text.
    static const char* const kParts[] = {
        "a",        "doc-1",   ", \\\"",    "\\\", \\\"", "}, {",    "], [",   "}, \\\"k\\\": ",
        "\\\"",     "\\\\",    "\\\\\\\"",   ":",       "\\u00e9",       "\xc3\xa9",
        "\\ud83d\\ude00", "\xe2\x82\xac", "\\n", "{\\\"k\\\": [1, 2]}", "\\/", " , ",
    };
    std::string out = "\"";
    const std::size_t parts = below(5);
    for (std::size_t i = 0; i < parts; ++i) out += kParts[below(std::size(kParts))];
    if (one_in(4)) out += "\\\\";  // a backslash right before the closing quote
    return out + "\"";
  }

  std::string scalar() {
    static const char* const kScalars[] = {
        "null", "true", "false", "0", "7", "-1", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "1.5", "-2.5e-3", "1e300", "0.1",
        "-0", "-0.0", "123456789012345678901234567890",
    };
    return one_in(2) ? string_literal() : kScalars[below(std::size(kScalars))];
  }

  std::string key() {
    static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"doc-1\"", "\"\"", "\"k\\\"\""};
    return one_in(2) ? kKeys[below(std::size(kKeys))] : string_literal();
  }

  // A small value nested `levels` deep at most.
  std::string value(int levels) {
    if (levels <= 0 || one_in(3)) return scalar();
    const bool array = one_in(2);
    std::string out = array ? "[" : "{";
    const std::size_t n = below(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += "," + blank();
      if (!array) out += key() + blank() + ":" + blank();
      out += value(levels - 1);
    }
    return out + blank() + (array ? "]" : "}");
  }

  // `levels` nested arrays around a scalar.
  static std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + "1" +
           std::string(static_cast<std::size_t>(levels), ']');
  }

  // A long array or object of small elements.
  std::string long_container(std::size_t n) {
    const bool array = one_in(2);
    std::string out = array ? "[" : "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += blank() + "," + blank();
      if (!array) out += key() + blank() + ":" + blank();
      // Elements sit at depth 2: 125 more levels are the most allowed.
      out += one_in(60) ? nested(one_in(2) ? 125 : static_cast<int>(below(125))) : value(3);
    }
    return out + blank() + (array ? "]" : "}");
  }

  std::string text(bool top_array) {
    std::string out = blank() + (top_array ? "[" : "{");
    const std::size_t members = 1 + below(8);
    for (std::size_t m = 0; m < members; ++m) {
      if (m > 0) out += blank() + "," + blank();
      if (!top_array) out += (one_in(4) ? std::string("\"dup\"") : key()) + blank() + ":" + blank();
      out += one_in(3) ? value(2) : long_container(below(300));
    }
    return out + blank() + (top_array ? "]" : "}") + blank();
  }

  // One random edit: bytes that break syntax, strings or UTF-8 anywhere.
  std::string damage(std::string text) {
    static const char* const kBytes[] = {",", "]", "}", "[", "{", "\"", "\\", ":", "x", "\x01",
                                         "\xff", "\xc3", " ", "1", "-", "\\u", "\xed\xa0\x80"};
    const std::size_t at = below(text.size());
    switch (below(3)) {
      case 0:
        text.erase(at, 1 + below(3));
        break;
      case 1:
        text.insert(at, kBytes[below(std::size(kBytes))]);
        break;
      default:
        text.replace(at, 1, kBytes[below(std::size(kBytes))]);
        break;
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(JsonParallelParse, MatchesSequentialParseOnWellFormedTexts) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    TextGen gen(seed);
    const std::string text = gen.text(seed % 4 == 0);
    const auto sequential = parse(text);
    ASSERT_TRUE(sequential.has_value()) << "seed " << seed << ": " << sequential.error().description;
    for (std::size_t ranges : {2, 3, 8, 31}) expect_same_as_sequential(text, ranges);
  }
}

// Ranges that start inside an array read it only speculatively counted
// while members are counted: an array that turns out not to be counted is
// read again; one that is must still be checked as strictly.
TEST(JsonParallelParse, CountedMembersMatchSequentialParse) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    TextGen gen(seed);
    const std::string text = gen.text(seed % 4 == 0);
    for (const auto& keys : kCountedKeySets) {
      for (std::size_t ranges : {2, 8, 31}) expect_counted_as_sequential(text, ranges, keys);
    }
  }
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    TextGen gen(seed * 7919);
    const std::string text = gen.damage(gen.text(seed % 5 == 0));
    for (const auto& keys : kCountedKeySets) expect_counted_as_sequential(text, 13, keys);
  }
}

TEST(JsonParallelParse, MatchesSequentialErrorsOnDamagedTexts) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    TextGen gen(seed * 7919);
    const std::string text = gen.damage(gen.text(seed % 5 == 0));
    for (std::size_t ranges : {4, 13}) expect_same_as_sequential(text, ranges);
  }
}

TEST(JsonParallelParse, MatchesSequentialAtTheEdges) {
  // A long array of objects (the common split point) around the fault.
  std::string elements;
  for (int i = 0; i < 400; ++i) {
    elements += (i ? ", " : "") + std::string("{\"id\": \"doc-") + std::to_string(i) +
                "\", \"n\": " + std::to_string(i) + "}";
  }
  const std::string body = "{\"chunks\": [" + elements + "], \"n\": 1}";
  const std::string deep_ok = TextGen::nested(125);
  const std::string deep_bad = TextGen::nested(126);
  const std::string cases[] = {
      body,
      body + " x",                             // trailing characters
      body + "}",                              // one bracket too many
      body.substr(0, body.size() - 1),         // the top level never closes
      body.substr(0, body.size() / 2),         // cut inside the long array
      "[" + elements + "]",                    // top level an array
      "[" + elements + ", " + deep_ok + "]",   // deepest allowed nesting
      "{\"a\": [" + elements + ", " + deep_bad + "]}",  // one level too deep
      "{\"a\": [" + elements + ", " + deep_ok + "]}",
      "{\"a\": [" + elements + "], \"a\": [" + elements + "]}",  // repeated key
      "{\"a\": [" + elements + ",]}",          // trailing comma
      "{\"a\": [" + elements + "] \"b\": 1}",  // missing comma at the top level
      "  " + std::string(5000, ' ') + "\"" + std::string(5000, 'x') + "\"",  // a scalar
      "{\"a\": \"" + std::string(5000, ',') + "\"}",  // commas inside one string
      "{\"a\": [" + elements + "], \"b\": {}, \"c\": [], \"d\": [[]]}",
      "",
      "   ",
  };
  for (const std::string& text : cases) {
    for (std::size_t ranges : {2, 5, 16}) {
      expect_same_as_sequential(text, ranges);
      for (const auto& keys : kCountedKeySets) expect_counted_as_sequential(text, ranges, keys);
    }
  }
}

TEST(JsonParallelParse, AGuessInsideALargeElementIsReadAgainFromTheTrueBoundary) {
  // Elements too long for a guess inside them to be recognised as nested:
  // a range starting at `}, "pad"` reads on at the wrong depth, and the
  // ranges after it start right again. Only the chain of stops tells them
  // apart.
  std::string members;
  for (int i = 0; i < 60; ++i) {
    if (i > 0) members += ", ";
    members += "\"doc-" + std::to_string(i) + "\": ";
    if (i % 3 == 0) {
      members += "{\"a\": {\"x\": " + std::to_string(i) + "}, \"pad\": \"";
      members.append(6000, 'p');
      members += "\", \"n\": " + std::to_string(i) + "}";
    } else {
      members += "{\"shard\": \"" + std::to_string(i) + "\"}";
    }
  }
  const std::string text = "{\"m\": {" + members + "}, \"k\": [1]}";
  for (std::size_t ranges = 2; ranges <= 24; ++ranges) expect_same_as_sequential(text, ranges);
}

// A well-formed text read in ranges gives the sequential value without
// falling back to the sequential read; how its ranges went.
RangeReads read_in_ranges_as_sequential(const std::string& text, std::size_t ranges) {
  SCOPED_TRACE(ranges);
  RangeReads reads;
  const ParseResult<Value> read = parse_in_ranges(text, ranges, reads);
  const ParseResult<Value> expected = parse(text);
  EXPECT_TRUE(read.has_value() && expected.has_value() && *read == *expected);
  EXPECT_FALSE(reads.sequential);
  return reads;
}

TEST(JsonParallelParse, JsonTextStoredInStringsDoesNotMisleadTheGuesses) {
  // Metadata values that hold JSON text put `},{` and `],[` inside strings,
  // where a guess would rank them above the true boundaries: each range
  // started there was read again, one after another.
  const char* const kValues[] = {R"({\"a\":1},{\"b\":2})", R"([1,2],[3,4])", R"(1},{2)",
                                 R"(x\"},{\"y)", "plain"};
  std::string metadata;
  for (int i = 0; i < 3000; ++i) {
    metadata += (i ? ",\"doc-" : "\"doc-") + std::to_string(i) + "\":{\"v\":\"" +
                kValues[i % 5] + "\",\"n\":\"" + std::to_string(i) + "\"}";
  }
  const std::string text = "{\"document_metadata\":{" + metadata + "},\"k\":1}";
  for (std::size_t ranges = 2; ranges <= 16; ++ranges) {
    const RangeReads reads = read_in_ranges_as_sequential(text, ranges);
    EXPECT_EQ(reads.ranges, ranges);
    EXPECT_EQ(reads.read_again, 0u);
  }
}

TEST(JsonParallelParse, GuessesStayCheapAndRightWhereChecksFail) {
  // A table stored as one string makes every comma a candidate that fails
  // its check; elements of one length cut a check's bytes inside a literal
  // or number, which is no fault. Neither may cost the read its ranges.
  std::string table;
  for (int row = 0; row < 300; ++row) {
    for (int column = 0; column < 1000; ++column) table += column ? ",1" : "\\n1";
  }
  std::string flags;
  const char* const kScalars[] = {"true", "false", "null", "-1.5e3"};
  for (int i = 0; i < 40000; ++i) {
    flags += (i ? ",\"k" : "\"k") + std::to_string(100000 + i) + "\":" + kScalars[i % 4];
  }
  const std::string texts[] = {
      "{\"document_metadata\":{\"doc-0\":{\"table\":\"" + table + "\"}},\"k\":1}",
      "{\"flags\":{" + flags + "}}",
  };
  for (const std::string& text : texts) {
    for (std::size_t ranges = 2; ranges <= 8; ++ranges) read_in_ranges_as_sequential(text, ranges);
  }
  const RangeReads reads = read_in_ranges_as_sequential(texts[1], 8);
  EXPECT_EQ(reads.ranges, 8u);
  EXPECT_EQ(reads.read_again, 0u);
}

TEST(JsonParallelParse, InvalidUtf8InEveryRangeIsReportedAsSequentially) {
  std::string elements;
  for (int i = 0; i < 300; ++i) elements += (i ? ", " : "") + std::string("\"v") + std::to_string(i) + "\"";
  const std::string text = "{\"a\": [" + elements + "]}";
  for (std::size_t at = 8; at < text.size(); at += 97) {
    std::string damaged = text;
    damaged[at] = '\xff';
    expect_same_as_sequential(damaged, 6);
  }
}

TEST(JsonParallelParse, DestroyInParallelFreesNestedContainers) {
  // Large enough for the elements to be freed in several spans; the
  // sanitizer build checks that nothing is freed twice.
  Array big(20000, Value(Array{Value("x"), Value(Object{Member{"k", Value("v")}})}));
  Object top{Member{"a", Value(big)}, Member{"b", Value(1.5)}, Member{"c", Value(Object{})}};
  destroy_in_parallel(Value(std::move(top)));
  destroy_in_parallel(Value(Array(20000, Value(Array{Value("y"), Value(Array{})}))));
  destroy_in_parallel(Value("scalar"));
}

}  // namespace
}  // namespace mirldb::json
