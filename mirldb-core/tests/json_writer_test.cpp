/*
 * Checks the two forms in which JSON values are written. The compact form has no blanks and keeps
 * UTF-8 as it is; the canonical form matches Python's `json.dumps` with sorted keys, with a blank
 * after commas and colons and pure ASCII strings. Both sort keys by their bytes, keep the last of
 * a repeated key, and choose between plain and exponent notation by their own limits. Expected
 * texts are spelt out where the form matters, and elsewhere the output goes back through `parse`
 * to show that nothing was lost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::json {
namespace {

std::string f32(float v) {
  std::string out;
  append_compact_f32(out, v);
  return out;
}

std::string f64(double v) {
  std::string out;
  append_compact_f64(out, v);
  return out;
}

// `from_double` keeps the number a double even when it is whole, so 1.0 is written `1.0` and not
// `1`.
std::string canonical_f64(double v) { return write_canonical(Value::from_double(v)); }

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(JsonCompactWriter, SinglePrecisionForms) {
  struct Case {
    float value;
    std::string text;
  };
  // Single precision is written plainly from 1e-6 up to below 1e13 and with an exponent outside
  // that: 1e12 gives `1000000000000.0`, 1e13 gives `1e+13`. A whole number in plain form gets
  // `.0`, so it reads back as a double. Infinities and NaN have no JSON form and become `null`.
  const Case cases[] = {
      {0.5f, "0.5"},
      {3.0f, "3.0"},
      {1e13f, "1e+13"},
      {1e-7f, "1e-7"},
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e-6f, "0.000001"},
      {1.5e-7f, "1.5e-7"},
      {0.00000015f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1.5e12f, "1500000000000.0"},
      {-2.25f, "-2.25"},
      {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {1.17549435e-38f, "1.1754944e-38"},
      {-1e20f, "-1e+20"},
      {kInf, "null"},
      {-kInf, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32(c.value), c.text) << c.text;
}

TEST(JsonCompactWriter, DoublePrecisionForms) {
  struct Case {
    double value;
    std::string text;
  };
  // The limits differ from single precision: 1e-5 is still plain but 1e-6 is not, and the upper
  // change comes at 1e16. The widened 0.1f shows why floats have a writer of their own: as a
  // double it needs `0.10000000149011612`, while the float writer gives `0.1`.
  const Case cases[] = {
      {12.0, "12.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64(c.value), c.text) << c.text;
}

// Every float32 written compactly reads back as the same float32.
TEST(JsonCompactWriter, SinglePrecisionRoundTrips) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = f32(v);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // The reader yields a double, which is then narrowed; the digits written must be enough for
    // that to land on the same float. Comparing bytes also catches a lost sign on zero.
    const float back = static_cast<float>(parsed->number_as_double());
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(JsonCompactWriter, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"caf\xc3\xa9/x", "\"caf\xc3\xa9/x\""},
      {"\x01", "\"\\u0001\""},
      {"\t", "\"\\t\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("\0\x1f", 2), "\"\\u0000\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_compact_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonCompactWriter, WritesValuesCompactWithSortedUniqueKeys) {
  // The later `b` replaces the first together with its whole array. The key `é` comes after `z`
  // because its first UTF-8 byte, 0xc3, is greater than 0x7a.
  auto v = parse(R"({"b": [1, -2, 2.5, 1e16, true, null], "a": {"y": 1, "x": "s"}, "b": 0,
                     "\u00e9": 1, "z": {}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), "{\"a\":{\"x\":\"s\",\"y\":1},\"b\":0,\"z\":{},\"\xc3\xa9\":1}");
  EXPECT_EQ(write_compact(*parse("[1.0, 3, -0.0, 18446744073709551615, -9223372036854775808]")),
            "[1.0,3,-0.0,18446744073709551615,-9223372036854775808]");
  EXPECT_EQ(write_compact(Value(Array{})), "[]");
  EXPECT_EQ(write_compact(Value(Object{})), "{}");
}

// Long containers are written in pieces: the text is the one a walk in
// order gives, with keys sorted (the last of a repeated key winning) across
// piece boundaries and long containers nested in long ones.
TEST(JsonWriters, LongContainersReadAsOneWalkInOrder) {
  constexpr int kItems = 70000;
  Array items;
  std::string compact_items, canonical_items;
  for (int i = 0; i < kItems; ++i) {
    const std::string sep_compact = i > 0 ? "," : "", sep_canonical = i > 0 ? ", " : "";
    // Every third element is a number and the rest are strings whose `é` takes two bytes in the
    // compact text and six in the canonical one, so the elements differ in length and each form
    // needs its own expected text.
    if (i % 3 == 0) {
      items.push_back(Value::from_u64(static_cast<std::uint64_t>(i)));
      compact_items += sep_compact + std::to_string(i);
      canonical_items += sep_canonical + std::to_string(i);
    } else {
      items.emplace_back("s\u00e9" + std::to_string(i));
      compact_items += sep_compact + "\"s\xc3\xa9" + std::to_string(i) + "\"";
      canonical_items += sep_canonical + "\"s\\u00e9" + std::to_string(i) + "\"";
    }
  }
  // Keys written from the highest down, one of them twice: the later wins.
  Object members;
  for (int i = kItems - 1; i >= 0; --i) {
    char key[16];
    // Padding to six digits makes byte order agree with number order. Without it `k10` would sort
    // before `k9`, and the expected text built by counting upwards would be wrong.
    std::snprintf(key, sizeof key, "k%06d", i);
    members.push_back({key, Value::from_u64(static_cast<std::uint64_t>(i))});
  }
  members.push_back({"k000007", Value("last")});
  members.push_back({"list", Value(items)});
  std::string compact = "{", canonical = "{";
  for (int i = 0; i < kItems; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    const std::string value = i == 7 ? "\"last\"" : std::to_string(i);
    compact += (i > 0 ? ",\"" : "\"") + std::string(key) + "\":" + value;
    canonical += (i > 0 ? ", \"" : "\"") + std::string(key) + "\": " + value;
  }
  // `list` sorts after all the `k` keys, so the long array nested in the long object ends the
  // text.
  compact += ",\"list\":[" + compact_items + "]}";
  canonical += ", \"list\": [" + canonical_items + "]}";
  const Value object(std::move(members));
  EXPECT_EQ(write_compact(object), compact);
  EXPECT_EQ(write_canonical(object), canonical);
  EXPECT_EQ(write_canonical(Value(Array{object, Value(true)})), "[" + canonical + ", true]");
  std::string appended = "x";
  // Appending must leave what the string already holds in place, also when the value is long
  // enough to be written in pieces.
  append_canonical(appended, object);
  EXPECT_EQ(appended, "x" + canonical);
}

TEST(JsonCanonicalWriter, PythonFloatForms) {
  struct Case {
    double value;
    std::string text;
  };
  // As in Python's `repr`, plain notation runs from 0.0001 to below 1e16, and an exponent has at
  // least two digits. So 0.00001 is `1e-05` here, where the compact writer gives `0.00001`.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {1e-10, "1e-10"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_f64(c.value), c.text) << c.text;
}

TEST(JsonCanonicalWriter, StructureAndStrings) {
  Object obj;
  obj.push_back({"b", Value(Array{Value::from_u64(1), Value::from_double(2.5), Value("x\xc3\xa9")})});
  obj.push_back({"a", Value()});
  obj.push_back({"c", Value(true)});
  EXPECT_EQ(write_canonical(Value(obj)), R"({"a": null, "b": [1, 2.5, "x\u00e9"], "c": true})");

  EXPECT_EQ(write_canonical(*parse(R"({"a": {}, "b": [[]]})")), R"({"a": {}, "b": [[]]})");
  EXPECT_EQ(write_canonical(Value(Object{})), "{}");
  EXPECT_EQ(write_canonical(Value(Array{})), "[]");
  // z sorts before é by UTF-8 bytes, then é is escaped.
  EXPECT_EQ(write_canonical(*parse("{\"\xc3\xa9\": 1, \"z\": 2}")), R"({"z": 2, "\u00e9": 1})");
  // A repeated key keeps its last value, as Python's reader does.
  EXPECT_EQ(write_canonical(*parse(R"({"k": 1, "k": 2})")), R"({"k": 2})");
  EXPECT_EQ(write_canonical(Value::from_u64(3)), "3");
  EXPECT_EQ(write_canonical(Value::from_u64(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(write_canonical(Value::from_i64(INT64_MIN)), "-9223372036854775808");

  // Unlike the compact form, this one also escapes 0x7f and everything beyond ASCII; a character
  // above U+FFFF becomes a surrogate pair. The slash stays as it is.
  EXPECT_EQ(encode_json_string_ascii("\xc3\xa9\x1f\x7f\xf0\x9f\x98\x80/"),
            R"("\u00e9\u001f\u007f\ud83d\ude00/")");
  EXPECT_EQ(encode_json_string_ascii("\"\\\b\t\n\f\r"), R"("\"\\\b\t\n\f\r")");
  // Invalid UTF-8 cannot come from the reader; it is still written as ASCII.
  EXPECT_EQ(encode_json_string_ascii("a\xff"), R"("a\ufffd")");
}

TEST(JsonCanonicalWriter, StringsReadBackUnchanged) {
  std::string all;
  // Covers all 32 control characters, NUL included, so a writer or reader that stopped at a zero
  // byte would return a shorter string.
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\\\"\x7f\xf0\x9f\x98\x80\xc3\xa9\xef\xbf\xbf";
  for (const std::string& text : {all, std::string("plain")}) {
    auto back = parse(encode_json_string_ascii(text));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->as_string(), text);
    std::string compact;
    append_compact_string(compact, text);
    EXPECT_EQ(parse(compact)->as_string(), text);
  }
}

// Lines written by Python's json.dumps(value, sort_keys=True) (see
// data/make_canonical_corpus.py) come back byte for byte.
TEST(JsonCanonicalWriter, MatchesPythonCorpus) {
  std::ifstream in(std::string(SPINDREL_TEST_DATA_DIR) + "/canonical_corpus.jsonl");
  // Stops here when the corpus cannot be opened, before the loop runs over nothing.
  ASSERT_TRUE(in.good());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto value = parse(line);
    ASSERT_TRUE(value.has_value()) << "line " << lines << ": " << value.error().description;
    ASSERT_EQ(write_canonical(*value), line) << "line " << lines;
    // The compact form carries the same value.
    auto again = parse(write_compact(*value));
    ASSERT_TRUE(again.has_value()) << "line " << lines;
    // The compact text has to keep the kinds of numbers apart for this to hold: had it written 1.0
    // as `1`, the canonical text would come back without its `.0`.
    ASSERT_EQ(write_canonical(*again), line) << "line " << lines;
  }
  // An empty or cut-off corpus would pass the loop without checking much, so a minimum number of
  // lines is required.
  EXPECT_GT(lines, 1000);
}

}  // namespace
}  // namespace mirldb::json
