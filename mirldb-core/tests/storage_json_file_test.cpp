/*
 * Checks how JSON is encoded, written to disk, read back and refused when damaged, plain or zstd
 * compressed. Most file tests write chosen bytes into a scratch directory, read them through one
 * of the readers, and compare either the value or the start of the error message. That message
 * matters because different faults share one error code. Each test builds its own inputs and
 * directory, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/zstd_json.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using base::sha256_bytes_hex;
using json::encode_json_string_ascii;
using json::py_canonical_json;
using json::write_pretty_json;
using testing::ScratchDir;
using testing::write_file;

TEST(Zstd, DetectsAndDecompressesStreams) {
  const std::string plain = R"({"k": "value value value value value"})";
  // ZSTD_compressBound gives the worst-case size, so the compressor cannot run out of room; the
  // resize then drops the unused tail, which would otherwise follow the frame as stray bytes.
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 19));
  ASSERT_TRUE(starts_with_zstd_frame(frame));
  EXPECT_FALSE(starts_with_zstd_frame(std::string_view("\x28\xB5\x2F", 3)));
  EXPECT_TRUE(starts_with_zstd_frame(std::string_view("\x28\xB5\x2F\xFD", 4)));

  std::string out, error;
  ASSERT_TRUE(zstd_decompress(frame, out, error)) << error;
  EXPECT_EQ(out, plain);
  // Two frames back to back decode to the two texts joined.
  ASSERT_TRUE(zstd_decompress(frame + frame, out, error)) << error;
  // `out` still held the first result before this call, so two copies and not three show that
  // decoding replaces the old content.
  EXPECT_EQ(out, plain + plain);
  // A cut stream and the bare magic are errors.
  EXPECT_FALSE(zstd_decompress(frame.substr(0, frame.size() - 3), out, error));
  EXPECT_FALSE(error.empty());
  // These four bytes passed the detection above: a match on the magic only selects the
  // decompressor and does not promise a whole stream.
  EXPECT_FALSE(zstd_decompress(std::string_view("\x28\xB5\x2F\xFD", 4), out, error));
}

using json::Value;

// Members may come unsorted or repeat a key; tests below rely on both.
Value object(json::Object members) { return Value(std::move(members)); }
Value u(std::uint64_t n) { return Value::from_u64(n); }

TEST(CanonicalJson, WorkedExampleAndDigest) {
  const Value value = object({{"b", Value(json::Array{u(1), Value::from_double(2.5), "x\xC3\xA9"})},
                              {"a", nullptr},
                              {"c", true}});
  const std::string text = py_canonical_json(value);
  EXPECT_EQ(text, R"({"a": null, "b": [1, 2.5, "x\u00e9"], "c": true})");
  // The digest covers the exact bytes, so a change in spacing, key order or escaping changes it.
  EXPECT_EQ(sha256_bytes_hex(text),
            "8eb5816c2a36ab1ac7492da6de9803f67dc2d5c813ac7dd7e64c8e893ee03f3b");
  // A character beyond U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose high
  // ten bits 0x3D give d83d and low ten bits 0x200 give de00. The slash stays bare, while 0x7F is
  // escaped although it is ASCII.
  EXPECT_EQ(encode_json_string_ascii("\xF0\x9F\x98\x80/\x7F"), R"("\ud83d\ude00/\u007f")");
}

TEST(PrettyJson, ManifestLayout) {
  const Value value = object({{"b", Value(json::Array{u(1), object({})})},
                              {"a", object({{"y", Value(json::Array{})}, {"x", "\xC3\xA9"}})},
                              {"c", Value::from_double(1.5)},
                              {"c", Value::from_i64(-2)}});
  // Keys are sorted and the later of the two "c" members wins. Empty containers stay on one line,
  // and non-ASCII text is kept as UTF-8, unlike in the canonical form.
  EXPECT_EQ(write_pretty_json(value),
            "{\n  \"a\": {\n    \"x\": \"\xC3\xA9\",\n    \"y\": []\n  },\n  \"b\": [\n    1,\n"
            "    {}\n  ],\n  \"c\": -2\n}");
  EXPECT_EQ(write_pretty_json(object({})), "{}");

  ScratchDir dir;
  ASSERT_TRUE(write_pretty_json_atomic(dir / "m/manifest.json", value, true));
  auto back = read_json(dir / "m/manifest.json", "manifest");
  ASSERT_TRUE(back) << back.error();
  // `value` still holds "c" twice but the file holds it once, so this also needs the canonical
  // writer to keep the last duplicate.
  EXPECT_EQ(py_canonical_json(*back), py_canonical_json(value));
}

// `count` short strings, comma separated: a text long enough to be read
// in ranges side by side.
std::string many_strings(int count) {
  // Gives "s0", "s1" and so on without brackets, so callers can add an element before closing the
  // array.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ", \"s" : "\"s") + std::to_string(i) + "\"";
  return out;
}

TEST(ReadJson, LabelledFailures) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string message_prefix;  // empty: success
  };
  // Bad UTF-8 reports "could not be read", bad syntax "is corrupt". The bytes E0 80 AF look like a
  // lead byte with two continuations but are an overlong form, so checking byte classes alone
  // would miss them.
  const Case cases[] = {
      {"trailing blanks", "{\"a\": 1} \n\t\r ", ""},
      {"second value", "{\"a\": 1} 2", "thing is corrupt: "},
      {"empty", "", "thing is corrupt: "},
      {"invalid utf-8", "\"\xFF\"", "thing could not be read: "},
      {"invalid utf-8 outside a string", "[1, \xFF]", "thing could not be read: "},
      {"valid utf-8 outside a string", "[1, \xC3\xA9]", "thing is corrupt: "},
      // A UTF-8 fault wins over a syntax fault before it, at every size,
      // and texts read in ranges side by side check their strings' UTF-8.
      {"large, syntax then invalid utf-8",
       "[" + std::string(1 << 20, ' ') + "x, \"\xFF\"]", "thing could not be read: "},
      {"large, syntax", "[" + std::string(1 << 20, ' ') + "x]", "thing is corrupt: "},
      {"large, well formed", "[" + std::string(1 << 20, ' ') + "1]", ""},
      {"ranges, invalid utf-8 in a late string",
       "[" + many_strings(500000) + ", \"\xE0\x80\xAF\"]", "thing could not be read: "},
      {"ranges, well formed", "[" + many_strings(500000) + ", \"\xE2\x82\xAC\"]", ""},
  };
  // Keeps the range cases above 4 MiB: 500000 strings take 5388888 bytes against 4194304. A
  // smaller count could leave them testing another path.
  ASSERT_GT(many_strings(500000).size(), std::size_t{4} << 20);
  for (const Case& c : cases) {
    write_file(dir / "f.json", c.content);
    auto value = read_json(dir / "f.json", "thing");
    if (c.message_prefix.empty()) {
      EXPECT_TRUE(value) << c.name;
    } else {
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.error().code, CoreErrorCode::CorruptStore);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and the detail after it is free to vary.
      EXPECT_EQ(value.error().message.rfind(c.message_prefix, 0), 0u)
          << c.name << ": " << value.error().message;
    }
  }
  auto missing = read_json(dir / "missing", "thing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("thing could not be read: ", 0), 0u);

  write_file(dir / "a.json", "[1]");
  // The text is valid JSON of the wrong kind, so the message has no "corrupt" prefix and is
  // compared whole.
  auto not_object = read_json_object(dir / "a.json", "thing");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "thing is not a JSON object");
  auto bad_value = value_object(Value(json::Array{}), "thing");
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().message, "thing must be a JSON object");
}

TEST(ReadJson, LargeSnapshotsGiveTheSequentialValueOrError) {
  // Large enough to be read in ranges side by side.
  std::string text = "{\"chunks\": [";
  // Each record takes at least 105 bytes with its separator, so 60000 of them come to about 6 MB.
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) text += ", ";
    text.append("{\"chunk_id\": \"doc-").append(std::to_string(i));
    text.append("\", \"content_hash\": \"")
        .append(64, static_cast<char>('a' + i % 6))
        .append("\"}");
  }
  // The repeated key and the negative number follow the big array, so the tail must also come out
  // as the plain parser reads it.
  text += "], \"document_hashes\": {\"doc-0\": \"x\", \"doc-0\": \"y\"}, \"n\": -1}";
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  ScratchDir dir;
  write_file(dir / "f.json", text);
  auto value = read_json(dir / "f.json", "thing");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_TRUE(*value == *json::parse(text));

  std::string damaged = text;
  // No string here contains a comma, so this breaks a separator deep inside the chunks array, and
  // the length stays the same.
  damaged[text.find(',', text.size() * 2 / 3)] = ';';
  write_file(dir / "f.json", damaged);
  auto refused = read_json(dir / "f.json", "thing");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "thing is corrupt: " + json::parse(damaged).error().description);
}

TEST(ReadJson, PlainOrZstdCompressed) {
  ScratchDir dir;
  const std::string plain = R"({"k": [1, 2, 3]})";
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 19));
  for (const std::string& content : {plain, frame}) {
    write_file(dir / "f", content);
    auto value = read_maybe_zstd_json(dir / "f", "text base");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(py_canonical_json(*value), R"({"k": [1, 2, 3]})");
  }
  // Three magic bytes are text (and not JSON); four go to the decompressor.
  write_file(dir / "f", std::string("\x28\xB5\x2F", 3));
  // The byte B5 is not valid UTF-8 here, yet this reader says "is corrupt" where read_json says
  // "could not be read".
  auto three = read_maybe_zstd_json(dir / "f", "text base");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message.rfind("text base is corrupt: ", 0), 0u);
  write_file(dir / "f", std::string("\x28\xB5\x2F\xFD", 4));
  auto four = read_maybe_zstd_json(dir / "f", "text base");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message.rfind("text base could not be decompressed: ", 0), 0u);
  // The magic is intact, so the cut frame reaches the decompressor and must fail instead of
  // yielding partial text.
  write_file(dir / "f", frame.substr(0, frame.size() - 2));
  EXPECT_FALSE(read_maybe_zstd_json(dir / "f", "text base"));
}

TEST(FieldAccessors, OnlyIntegersOfTheRangeCount) {
  const Value value = object({{"five", u(5)},
                              {"negative", Value::from_i64(-3)},
                              {"double", Value::from_double(5.0)},
                              {"big", u(std::uint64_t{1} << 63)},
                              {"text", "5"},
                              {"twice", u(1)},
                              {"twice", u(2)}});
  // -1 stands for absent or unusable, so callers cannot tell it from a stored -1. A whole double
  // such as 5.0 is refused, and 2^63 is one above the signed maximum.
  EXPECT_EQ(get_i64(value, "five"), 5);
  EXPECT_EQ(get_i64(value, "negative"), -3);
  EXPECT_EQ(get_i64(value, "double"), -1);
  EXPECT_EQ(get_i64(value, "big"), -1);
  EXPECT_EQ(get_i64(value, "text"), -1);
  EXPECT_EQ(get_i64(value, "absent"), -1);
  EXPECT_EQ(get_i64(value, "twice"), 2);
  EXPECT_EQ(get_str(value, "text"), "5");
  EXPECT_EQ(get_str(value, "five"), std::nullopt);
  EXPECT_EQ(invalid("m"), CoreError::invalid_argument("m"));
  EXPECT_EQ(corrupt("m"), CoreError::corrupt_store("m"));
}

}  // namespace
}  // namespace mirldb::storage
