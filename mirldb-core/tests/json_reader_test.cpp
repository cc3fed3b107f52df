/*
 * Checks the JSON reader from text to value: which texts it refuses and at what place, and what it
 * yields for numbers, strings, nesting and repeated keys. Most tests hand a text to `parse` and
 * compare either the resulting `Value` or the error description, which carries line and column.
 * One test drives `Reader` step by step instead, where the caller must open a container, ask for
 * the next element or key, and consume its value before asking again. Random tests use fixed
 * seeds, so a failing text comes up again on the next run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdint>
#include <limits>
#include <string>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::json {
namespace {

// When the parse unexpectedly succeeds, the expectation records a failure and the empty string is
// returned, so the error of a successful result is never touched and the caller's comparison still
// runs.
std::string error_of(std::string_view text) {
  auto result = parse(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error().description;
}

TEST(JsonReader, RefusesMalformedTextWithItsPlace) {
  struct Case {
    std::string text;
    std::string description;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.description) << c.text;
}

// JSON allows four blank characters: space, tab, line feed and carriage return. Form feed and
// vertical tab count as space for C's `isspace`, so a reader built on that would wrongly accept
// the last two texts.
TEST(JsonReader, AcceptsBlankCharactersAroundTheValueOnly) {
  EXPECT_TRUE(parse(" \t\r\n[1]\n").has_value());
  EXPECT_EQ(error_of("[1]\f"), "trailing characters at line 1 column 4");
  EXPECT_EQ(error_of("\v1"), "expected value at line 1 column 1");
}

TEST(JsonReader, KeepsTheThreeNumberKindsApart) {
  struct Case {
    std::string text;
    Value value;
  };
  // An integer without a sign is held as u64 and a negative one as i64; one that fits neither
  // becomes a double, as 18446744073709551616 (UINT64_MAX + 1) does. A point or an exponent makes
  // a double even of a whole number, so `1e2` is not the integer 100. `-0` has neither and reads
  // as the unsigned 0, while `-0.0` keeps its sign as a double. Numbers too small for a double
  // become a signed zero, not an error.
  const Case cases[] = {
      {"0", Value::from_u64(0)},
      {"-0", Value::from_u64(0)},
      {"9007199254740993", Value::from_u64(9007199254740993ULL)},  // 2^53 + 1 stays exact
      {"18446744073709551615", Value::from_u64(UINT64_MAX)},
      {"-1", Value::from_i64(-1)},
      {"-9223372036854775808", Value::from_i64(INT64_MIN)},
      {"18446744073709551616", Value::from_double(18446744073709551616.0)},
      {"-9223372036854775809", Value::from_double(-9223372036854775808.0)},
      {"1.0", Value::from_double(1.0)},
      {"1e2", Value::from_double(100.0)},
      {"1E+2", Value::from_double(100.0)},
      {"-0.0", Value::from_double(-0.0)},
      {"0.1", Value::from_double(0.1)},
      {"2.5e-3", Value::from_double(0.0025)},
      {"1.7976931348623157e308", Value::from_double(1.7976931348623157e308)},
      {"5e-324", Value::from_double(5e-324)},
      {"1e-400", Value::from_double(0.0)},
      {"-1e-400", Value::from_double(-0.0)},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000001",
       Value::from_double(0.0)},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().description;
    EXPECT_EQ(v->kind(), c.value.kind()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    // Floating-point comparison takes 0.0 and -0.0 as equal, so the sign bit is compared
    // separately; otherwise a lost minus in `-0.0` or `-1e-400` could go unnoticed.
    if (v->kind() == Kind::kDouble) {
      EXPECT_EQ(std::signbit(v->as_double()), std::signbit(c.value.as_double())) << c.text;
    }
  }
}

// Doubles read the same as the standard library's correctly rounded
// conversion, whichever path the reader takes for them.
TEST(JsonReader, DoublesAreCorrectlyRounded) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    if (rng() % 2) text += '-';
    // Zero digits stands for a lone `0` before the point. Otherwise the first digit is drawn from
    // 1 to 9, because a leading zero as in `01` would be refused.
    const int int_digits = static_cast<int>(rng() % 12);
    text += int_digits == 0 ? "0" : std::to_string(1 + rng() % 9);
    for (int d = 1; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    text += '.';
    // With up to 11 digits before the point and 20 after it, the digits together can exceed what
    // 64 bits hold. The exponent runs from -40 to 39, so the value stays far below the largest
    // double and no text is refused as out of range.
    const int frac_digits = 1 + static_cast<int>(rng() % 20);
    for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) {
      text += 'e';
      text += std::to_string(static_cast<int>(rng() % 80) - 40);
    }
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_EQ(v->as_double(), expected) << text;
  }
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach the whole range of doubles, subnormal ones included, which the
    // decimal texts above do not. Infinities and NaN have no JSON form and are skipped.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char buf[64];
    // Without a precision, `to_chars` writes the fewest digits that still read back as the same
    // double. The scientific form always carries an exponent, so a whole value such as 3 is
    // written `3e+00` and is read as a double, not as an integer.
    const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    auto v = parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    ASSERT_TRUE(v.has_value()) << buf;
    const double back = v->as_double();
    ASSERT_EQ(std::memcmp(&d, &back, sizeof d), 0) << std::string(buf, end);
  }
}

TEST(JsonReader, DecodesEscapesAndKeepsUtf8) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uffff")", "\xef\xbf\xbf"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().description;
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

TEST(JsonReader, StringBytesThatStopAPlainRunAreSeenAtEveryOffset) {
  // Long plain runs are skipped several bytes at a time: each kind of byte
  // that ends a run must still be found wherever it falls.
  struct Case {
    // What is placed inside the string, as it stands in the JSON text: an escape or a multi-byte
    // character, so it can be longer than one byte.
    std::string byte;
    std::string decoded;      // empty when the text is refused
    std::string description;  // before " at line 1 column {2 + offset}"
  };
  const Case cases[] = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x7f", "\x7f", ""},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
      {"\x80", "", "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    // Twenty offsets move the stopping byte through every position of a block of up to 16 bytes
    // and on into the next one. The tail of plain bytes makes sure that reading resumes properly
    // after an accepted one.
    for (std::size_t offset = 0; offset < 20; ++offset) {
      const std::string head(offset, 'a');
      const std::string tail(11, 'b');
      std::string text = "\"";
      text.append(head).append(c.byte).append(tail).append("\"");
      auto v = parse(text);
      if (c.description.empty()) {
        ASSERT_TRUE(v.has_value()) << offset << ": " << v.error().description;
        EXPECT_EQ(v->as_string(), head + c.decoded + tail) << offset;
      } else {
        ASSERT_FALSE(v.has_value()) << offset;
        // The opening quote is column 1, so a byte after `offset` plain ones is column offset + 2:
        // with 3 letters before it, column 5.
        EXPECT_EQ(v.error().description,
                  c.description + " at line 1 column " + std::to_string(offset + 2));
      }
    }
  }
  // A quote ends the string wherever it falls.
  for (std::size_t offset = 0; offset < 20; ++offset) {
    std::string text = "\"";
    text.append(offset, 'a').append("\"").append(11, 'b');
    // The closing quote itself sits at column offset + 2, so the first letter left over after it
    // is one further.
    EXPECT_EQ(error_of(text), "trailing characters at line 1 column " + std::to_string(offset + 3));
  }
}

TEST(JsonReader, RefusesLoneSurrogatesAndInvalidUtf8) {
  // Beside surrogates without their partner, these hold bytes that are not UTF-8: overlong forms
  // (c0 af, e0 80 af), a code point above U+10FFFF (f4 90 80 80), bytes that cannot start a
  // character, and a two-byte character cut short by the closing quote. The loop accepts several
  // wordings; the exact ones are checked below for two cases.
  const std::string cases[] = {
      R"("\ud800")",         R"("\ud800x")",          R"("\ud800\u0041")",
      R"("\udc00")",         R"("\ude00\ud83d")",     "\"\xed\xa0\x80\"",  // encoded surrogate
      "\"\xc0\xaf\"",        "\"\xe0\x80\xaf\"",      "\"\xf4\x90\x80\x80\"",
      "\"\xff\"",            "\"\x80\"",              "\"\xc3\"",
  };
  for (const std::string& text : cases) {
    const std::string description = error_of(text);
    EXPECT_TRUE(description.find("surrogate") != std::string::npos ||
                description.find("invalid unicode code point") != std::string::npos ||
                description.find("EOF while parsing a string") != std::string::npos)
        << text << " -> " << description;
  }
  // Column 7 is the last hex digit of the escape: the quote is 1, the backslash 2, the `u` 3 and
  // the digits 4 to 7.
  EXPECT_EQ(error_of(R"("\ud800")"), "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(error_of(R"("\udc00")"), "lone trailing surrogate in hex escape at line 1 column 7");
}

TEST(JsonReader, NestingStopsAt127Levels) {
  auto nest = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(parse(nest(127, '[', ']')).has_value());
  // The error is placed at the 128th opening bracket, so the limit is applied on the way in,
  // before a closing bracket is seen.
  EXPECT_EQ(error_of(nest(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(128, '}');
  EXPECT_NE(error_of(objects).find("recursion limit exceeded"), std::string::npos);
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_NE(error_of(std::string(1'000'000, '[')).find("recursion limit exceeded"),
            std::string::npos);
  // Depth is a property of nesting, not of how many containers were read.
  std::string wide = "[";
  // The outer array and one element reach depth 101, within the limit. If closing a bracket did
  // not give its level back, the second element would already run past 127. The final `1` keeps
  // the last comma from being a trailing one.
  for (int i = 0; i < 1000; ++i) wide += nest(100, '[', ']') + ",";
  wide += "1]";
  EXPECT_TRUE(parse(wide).has_value());
}

TEST(JsonReader, KeepsMembersInDocumentOrderWithRepeats) {
  auto v = parse(R"({"b": 1, "a": [true, null], "b": "two"})");
  ASSERT_TRUE(v.has_value());
  const Object& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  // Both members named `b` stay in the object, but a lookup by key gives the last of them.
  EXPECT_EQ(*v->find("b"), Value("two"));
  EXPECT_EQ(v->find("a")->as_array(), (Array{Value(true), Value()}));
}

TEST(JsonReader, PullInterfaceReportsTypesAndLengths) {
  {
    Reader r(R"([1, "x", 2.5, -3, true, null, [], {}])");
    ASSERT_TRUE(r.begin_array("a sequence").has_value());
    std::vector<std::string> found;
    while (true) {
      auto more = r.next_element();
      ASSERT_TRUE(more.has_value()) << more.error().description;
      if (!*more) break;
      // Making the description also consumes a scalar: its column is that of the scalar's last
      // character, and the loop goes straight on to the next element. An array or object is only
      // named at its opening bracket and is left unread, so it must be skipped before
      // `next_element` is called again.
      found.push_back(r.invalid_type("u8").description);
      if (r.peek() == Token::kArray || r.peek() == Token::kObject) {
        ASSERT_TRUE(r.skip_value().has_value());
      }
    }
    EXPECT_TRUE(r.finish().has_value());
    const std::vector<std::string> expected = {
        "invalid type: integer `1`, expected u8 at line 1 column 2",
        "invalid type: string \"x\", expected u8 at line 1 column 7",
        "invalid type: floating point `2.5`, expected u8 at line 1 column 12",
        "invalid type: integer `-3`, expected u8 at line 1 column 16",
        "invalid type: boolean `true`, expected u8 at line 1 column 22",
        "invalid type: null, expected u8 at line 1 column 28",
        "invalid type: sequence, expected u8 at line 1 column 31",
        "invalid type: map, expected u8 at line 1 column 35",
    };
    EXPECT_EQ(found, expected);
  }
  {
    Reader r(R"({"k\u0065y": [1, 2], "z": 1})");
    ASSERT_TRUE(r.begin_object("a map").has_value());
    std::string_view key;
    ASSERT_TRUE(*r.next_key(key));
    EXPECT_EQ(key, "key");
    ASSERT_TRUE(r.skip_value().has_value());
    ASSERT_TRUE(*r.next_key(key));
    EXPECT_EQ(key, "z");
    Number n;
    ASSERT_TRUE(r.read_number("u64", n).has_value());
    EXPECT_EQ(n.u64, 1u);
    EXPECT_FALSE(*r.next_key(key));
    EXPECT_TRUE(r.finish().has_value());
  }
  // Nothing has been read from this reader yet, hence column 0.
  EXPECT_EQ(Reader("[]").invalid_length(5, "struct CoreQuery with 6 elements").description,
            "invalid length 5, expected struct CoreQuery with 6 elements at line 1 column 0");
}

// Damaged text never crashes the reader: it either fails with a placed
// description or yields a value that survives a write and a re-read.
TEST(JsonReader, DamagedTextFailsCleanly) {
  const std::string seeds[] = {
      R"({"a": [1, -2, 3.5e-7, true, false, null], "b": {"c": "x\u00e9\ud83d\ude00"}})",
      R"([[[]], {}, "", 0, -0.0, 18446744073709551615, "\"\\\/\b\f\n\r\t"])",
      "{\"caf\xc3\xa9\": \"\xf0\x9f\x98\x80\"}",
  };
  const char alphabet[] = "[]{}\",:.-+eE0123456789 \n\\u\x80\xc3\xed\xf0tfnal";
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can leave the text empty, and taking a position modulo a size of zero would be
    // undefined, so the edits stop there.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // `sizeof` counts the array's terminating NUL; the `- 1` keeps it from being drawn.
          text[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(at, 1 + rng() % 3);
          break;
        default:
          text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
      }
    }
    auto v = parse(text);
    if (!v) {
      ASSERT_NE(v.error().description.find(" at line "), std::string::npos) << text;
      continue;
    }
    auto again = parse(write_compact(*v));
    ASSERT_TRUE(again.has_value()) << text;
    // The canonical texts are compared rather than the values, because the compact writer sorts
    // keys and drops repeated ones. After an edit that makes two keys alike, the value read again
    // can have fewer members than the first.
    ASSERT_EQ(write_canonical(*again), write_canonical(*v)) << text;
  }
}

}  // namespace
}  // namespace mirldb::json
