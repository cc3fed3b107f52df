/*
 * Tests how the text store and the lexical store keep documents on disk: a base file, delta
 * segments beside it and a manifest that ties them together. The usual path is record_base, then
 * append_delta, then load with the manifest returned by the last append, and the merged map is
 * compared whole. Other tests write envelopes by hand, with valid checksums, so that load gets
 * past the checksum and meets odd values or shapes. The two stores differ on compression: text
 * segments may be zstd frames or plain JSON, while a compressed lexical segment is a load error.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/lexical_store.h"
#include "mirldb-core/src/storage/text_store.h"
#include "base/src/coding.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// True when the bytes start with the zstd frame magic and hold something after it; the four magic
// bytes alone do not count.
bool zstd_framed(const std::string& bytes) {
  return bytes.size() > 4 && bytes.compare(0, 4, "\x28\xB5\x2F\xFD") == 0;
}

// Writes `body` as a checksummed envelope of `version` to `path`, plain.
void write_envelope(const fs::path& path, const json::Value& body, std::uint64_t version) {
  // The version goes into the envelope and is independent of any schema_version inside the body,
  // so a test can make the two disagree.
  write_file(path, json::py_canonical_json(checksummed_body_payload(version, body)));
}

TEST(TextStore, CompressionIsRecognisedByMagicNotBySetting) {
  ScratchDir dir;
  const fs::path base = dir / "g1.sptext";
  auto manifest =
      text_store::record_base(base, {{"doc", std::string(5000, 'x') + "é"}}, false, true);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->find("compress")->as_bool(), true);
  EXPECT_TRUE(zstd_framed(read_file(base)));
  EXPECT_LT(read_file(base).size(), 1000u);
  // Deleting an id the store does not hold, here "nope", is accepted and leaves the loaded map
  // unchanged.
  auto after = text_store::append_delta(base, {{"two", "2"}}, {"nope"}, 2, true, false);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(zstd_framed(read_file(text_store::delta_dir(base) / "text-00000001.txd")));
  // A plain segment in a store whose setting is on reads as plain JSON.
  auto plain = text_store::append_delta(base, {{"three", "3"}}, {}, 3, false, false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(read_file(text_store::delta_dir(base) / "text-00000002.txd").front(), '{');
  auto loaded = text_store::load(base, *plain);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (text_store::DocumentTextMap{
                         {"doc", std::string(5000, 'x') + "é"}, {"three", "3"}, {"two", "2"}}));
}

TEST(TextStore, BaseBytesAreTheCanonicalEnvelope) {
  ScratchDir dir;
  const fs::path base = dir / "g1.sptext";
  ASSERT_TRUE(text_store::record_base(base, {{"b", "ü"}, {"a", "x\"y"}}, false, false));
  const json::Value body = parse(R"({"documents": {"a": "x\"y", "b": "ü"}, "schema_version": 2})");
  // Compares the whole file, so a change in key order, escaping or spacing fails here even if the
  // content still parses to the same documents.
  EXPECT_EQ(read_file(base), json::py_canonical_json(checksummed_body_payload(2, body)));
  auto manifest = read_json(text_store::manifest_path(base), "m");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->find("base")->find("document_count")->as_u64(), 2u);
  EXPECT_EQ(manifest->find("base")->find("file_name")->as_string(), "g1.sptext");
  EXPECT_EQ(manifest->find("schema_version")->as_u64(), 2u);
}

TEST(TextStore, ReadWrappedDocumentMapChecks) {
  ScratchDir dir;
  const fs::path path = dir / "k.sptext";
  struct Case {
    std::string name;
    std::string file;
    std::uint64_t version;
    std::string message;  // empty: success
  };
  const json::Value body = parse(R"({"documents": {"a": "t", "n": 7}, "schema_version": 1})");
  const std::string good_v1 = json::py_canonical_json(checksummed_body_payload(1, body));
  std::string tampered = good_v1;
  // Swaps one letter and keeps the length, so the file stays valid JSON and only the checksum,
  // still that of the old body, can give it away.
  tampered.replace(tampered.find("\"t\""), 3, "\"u\"");
  const std::vector<Case> cases = {
      {"version 1 read as 1", good_v1, 1, ""},
      {"version 1 read as 2", good_v1, 2, "unsupported document text base schema version"},
      {"not an object", "[]", 1, "document text base must be a JSON object"},
      {"no body", R"({"schema_version": 1})", 1, "document text base body is missing"},
      {"body not object", R"({"body": 3, "schema_version": 1})", 1,
       "document text base body must be a JSON object"},
      {"tampered body", tampered, 1, "document text base failed checksum"},
      {"documents not object",
       json::py_canonical_json(checksummed_body_payload(1, parse(R"({"documents": []})"))), 1,
       "document text base documents must be an object"},
  };
  // The bad shapes without a checksum must report their shape, not a checksum failure, so the
  // order of checks in the reader is part of what is tested. The last case has a valid checksum
  // and so reaches the check on documents.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    auto map = text_store::read_wrapped_document_map(path, c.version);
    if (c.message.empty()) {
      ASSERT_TRUE(map) << map.error();
      // A text that is not a string reads as "".
      EXPECT_EQ(*map, (text_store::DocumentTextMap{{"a", "t"}, {"n", ""}}));
    } else {
      ASSERT_FALSE(map);
      EXPECT_EQ(map.error().message, c.message);
    }
  }
}

TEST(TextStore, SegmentValuesAreReadLeniently) {
  // Deleted ids that are not strings are skipped, upserted non-strings are "".
  ScratchDir dir;
  const fs::path base = dir / "g1.sptext";
  auto manifest = text_store::record_base(base, {{"a", "1"}, {"b", "2"}}, false, false);
  ASSERT_TRUE(manifest);
  // "a" is both upserted and deleted in one segment. The upsert wins: "a" loads as "new".
  auto m = text_store::append_delta(base, {{"a", "new"}}, {"a", "zz"}, 2, false, false);
  ASSERT_TRUE(m);
  // Hand-written segment with odd values, registered in the manifest.
  const json::Value body = parse(R"({"deleted": [7, null, "b"], "schema_version": 2,
                                    "upserted": {"c": 5}})");
  json::Value seg = checksummed_body_payload(2, body);
  // The sequence number sits beside the body, not in it, so adding it after the checksum was
  // computed does not invalidate the body. It jumps from 1 to 9, which load accepts.
  seg.as_object().push_back({"seq", json::Value::from_u64(9)});
  const fs::path path = text_store::delta_dir(base) / "text-00000009.txd";
  write_file(path, json::py_canonical_json(seg));
  // Only this copy is edited; the manifest on disk does not list segment 9. Load has to follow the
  // manifest it is given for the segment to count.
  json::Value pinned = *m;
  for (json::Member& member : pinned.as_object()) {
    if (member.key == "deltas") {
      // The digest is taken from the file on disk, so the segment must be written before this
      // entry is built.
      member.value.as_array().push_back(json::Value(json::Object{
          {"file_name", json::Value("text-00000009.txd")},
          {"seq", json::Value::from_u64(9)},
          {"sha256", json::Value(sha256_file_hex(path).value())},
      }));
    }
  }
  auto loaded = text_store::load(base, pinned);
  ASSERT_TRUE(loaded) << loaded.error();
  // Base {a: 1, b: 2} becomes {a: new, b: 2} after the first segment. The second drops "b", skips
  // 7 and null, and adds "c" as "".
  EXPECT_EQ(*loaded, (text_store::DocumentTextMap{{"a", "new"}, {"c", ""}}));
}

TEST(LexicalStore, TokenListsNormaliseOnLoad) {
  ScratchDir dir;
  const fs::path base = dir / "g2.splex";
  // Worked value: [["a", 7, null], []] loads as [["a", "", ""], []].
  write_envelope(base, parse(R"({"documents": {"d": [["a", 7, null], []]}, "schema_version": 1})"),
                 1);
  // A manifest with no base entry and no deltas is enough to load a base on its own.
  const json::Value manifest = parse(R"({"schema_version": 1})");
  auto loaded = lexical_store::load(base, manifest);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (lexical_store::TokenListMap{{"d", {{"a", "", ""}, {}}}}));
}

TEST(LexicalStore, BaseShapeErrors) {
  ScratchDir dir;
  const fs::path base = dir / "g2.splex";
  const json::Value manifest = parse(R"({"schema_version": 1})");
  struct Case {
    std::string body;
    std::uint64_t version;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"documents": {"d": "text"}})", 1, "lexical index token lists must be a list of chunks"},
      {R"({"documents": {"d": ["chunk"]}})", 1, "lexical index chunk must be a list of tokens"},
      {R"({"schema_version": 1})", 1, "lexical index base documents must be an object"},
      {R"([1])", 1, "lexical index base body must be a JSON object"},
      {R"({"documents": {}})", 2, "unsupported lexical index base schema version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each round overwrites the same base file, and the manifest stays at version 1, so only the
    // envelope varies between cases.
    write_envelope(base, parse(c.body), c.version);
    auto loaded = lexical_store::load(base, manifest);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.message);
  }
  // An empty documents object is valid and loads as an empty map, unlike a missing one, which is
  // an error above.
  write_envelope(base, parse(R"({"documents": {}})"), 1);
  auto empty = lexical_store::load(base, manifest);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(LexicalStore, CompressedSegmentIsNotDecompressed) {
  ScratchDir dir;
  const fs::path base = dir / "g2.splex";
  ASSERT_TRUE(lexical_store::record_base(base, {{"a", {{"x"}}}}, false));
  auto m = lexical_store::append_delta(base, {{"b", {{"y"}}}}, {}, 2, false);
  ASSERT_TRUE(m);
  // The same segment, compressed, with a matching digest in the manifest.
  const fs::path seg = lexical_store::delta_dir(base) / "lexical-00000001.lxd";
  // The segment is read in full before the call starts to overwrite the same path. The last
  // argument turns compression on.
  ASSERT_TRUE(text_store::write_base_payload(seg, read_json(seg, "x").value(), false, true));
  json::Value pinned = *m;
  for (json::Member& member : pinned.as_object()) {
    if (member.key != "deltas") continue;
    for (json::Member& e : member.value.as_array()[0].as_object()) {
      // Without the new digest the entry would still describe the plain file, and load could fail
      // on the mismatch instead of on reading the compressed bytes.
      if (e.key == "sha256") e.value = json::Value(sha256_file_hex(seg).value());
    }
  }
  auto loaded = lexical_store::load(base, pinned);
  ASSERT_FALSE(loaded);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the reader's own detail after it open.
  EXPECT_EQ(loaded.error().message.rfind("lexical index segment could not be read: ", 0), 0u)
      << loaded.error().message;
}

}  // namespace
}  // namespace mirldb::storage
