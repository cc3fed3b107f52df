/*
 * Checks the on-disk form of two stores: multi-vector records kept as a binary base with deltas,
 * and an index of chunk ids grouped in clusters kept as checksummed JSON. Each writer returns a
 * JSON block describing what it wrote. The multi-vector loader needs that block to load, while the
 * index loader takes only the path and the block is compared with the file separately. Other tests
 * write damaged files by hand and expect a particular error for each defect.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/multivec_store.h"
#include "mirldb-core/src/storage/spann_store.h"
#include "base/src/coding.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using multivec_store::MultiVecRecord;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Unwraps the result without checking it, so callers must pass valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Takes the blob as a string so that literals can stand for bytes. The patch count is stored as
// given, with no check against the blob's length.
MultiVecRecord record(std::string dtype, std::uint64_t patches, std::string bytes) {
  return {std::move(dtype), patches, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// The layout is an 8-byte magic, a little-endian 64-bit header length, the JSON header, then the
// blobs back to back. The records go in as b, a but are listed by id.
TEST(MultivecStore, BaseFileLayout) {
  ScratchDir dir;
  const fs::path base = dir / "g4.spmv";
  auto manifest = multivec_store::record_base(
      base, {{"b", record("int8", 0, "")}, {"a", record("float16", 3, "12345")}}, false);
  ASSERT_TRUE(manifest) << manifest.error();
  // Compared byte for byte, so key order and the lack of spaces matter. The header holds no
  // offsets: a blob's place follows from the nbytes of the entries before it.
  const std::string header =
      std::string(R"({"documents":[{"dtype":"float16","id":"a","nbytes":5,"patch_count":3,)") +
      R"("sha256":")" + base::sha256_bytes_hex(std::string_view("12345")) +
      R"("},{"dtype":"int8","id":"b","nbytes":0,"patch_count":0,"sha256":")" +
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" +
      R"("}],"schema_version":1})";
  std::string expected = "QZMVB001";
  base::put_u64_le(expected, header.size());
  expected += header + "12345";
  EXPECT_EQ(read_file(base), expected);
  // The 16 is the magic plus the length field, 8 bytes each; the 5 is a's blob, as b adds none.
  EXPECT_EQ(read_file(base).size(), 16 + header.size() + 5);
  auto loaded = multivec_store::load(base, *manifest);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->at("a"), record("float16", 3, "12345"));
  EXPECT_EQ(loaded->at("b"), record("int8", 0, ""));
  EXPECT_EQ(manifest->find("base")->find("document_count")->as_u64(), 2u);
}

// Writes a file of the multi-vector layout with a hand-written header.
void write_raw(const fs::path& path, std::string_view magic, const std::string& header,
               const std::string& blobs) {
  std::string bytes(magic);
  // The length always matches the header given, so a case built with this helper fails for its
  // magic, header or blobs and not for this field.
  base::put_u64_le(bytes, header.size());
  bytes += header + blobs;
  write_file(path, bytes);
}

// The cases follow the file from front to back: magic, header length, JSON shape, version, then
// each document's fields and blob. Every case is sound up to the defect it names, so an earlier
// check cannot hide the one under test.
TEST(MultivecStore, ReadSegmentChecks) {
  ScratchDir dir;
  const fs::path path = dir / "f";
  const std::string sha_ab = base::sha256_bytes_hex(std::string_view("ab"));
  // Wraps the fields of one document in a header with a supported version.
  auto spec = [&](const std::string& rest) {
    return R"({"documents":[{)" + rest + R"(}],"schema_version":1})";
  };
  struct Case {
    std::string name;
    // Run just before the read, because all cases overwrite the same path.
    std::function<void()> write;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short", [&] { write_file(path, "QZMVB00"); }, "not a multi-vector base: " + path.string()},
      {"segment magic", [&] { write_raw(path, "QZMVD001", "{}", ""); },
       "not a multi-vector base: " + path.string()},
      {"huge header length",
       [&] {
         std::string b = "QZMVB001";
         // Adding this length to the 16 bytes before the header would wrap round to 15 and seem to
         // fit, so the reader has to refuse it without relying on such a sum.
         base::put_u64_le(b, ~std::uint64_t{0});
         write_file(path, b);
       },
       "multi-vector base header is truncated"},
      {"header not json", [&] { write_raw(path, "QZMVB001", "{x", ""); },
       "multi-vector base header is corrupt: "},
      {"header not object", [&] { write_raw(path, "QZMVB001", "[]", ""); },
       "multi-vector base must be a JSON object"},
      {"version", [&] { write_raw(path, "QZMVB001", R"({"schema_version":2})", ""); },
       "unsupported multi-vector base schema version"},
      {"spec not object",
       [&] { write_raw(path, "QZMVB001", R"({"documents":[1],"schema_version":1})", ""); },
       "multi-vector document spec must be a JSON object"},
      {"empty id", [&] { write_raw(path, "QZMVB001", spec(R"("id":"","nbytes":0)"), ""); },
       "multi-vector base document is missing its id"},
      {"negative nbytes", [&] { write_raw(path, "QZMVB001", spec(R"("id":"a","nbytes":-1)"), ""); },
       "multi-vector base document byte count is missing"},
      {"fractional nbytes",
       [&] { write_raw(path, "QZMVB001", spec(R"("id":"a","nbytes":2.5)"), "ab"); },
       "multi-vector base document byte count is missing"},
      {"blob past the end",
       [&] { write_raw(path, "QZMVB001", spec(R"("id":"a","nbytes":3)"), "ab"); },
       "multi-vector base document blob is truncated"},
      {"blob length near 2^64",
       [&] {
         // The expected message is about truncation, not a missing count, so 2^64 - 1 must be read
         // as a valid unsigned integer and then fail against the 2 bytes present.
         write_raw(path, "QZMVB001", spec(R"("id":"a","nbytes":18446744073709551615)"), "ab");
       },
       "multi-vector base document blob is truncated"},
      {"blob checksum",
       [&] { write_raw(path, "QZMVB001", spec(R"("id":"a","nbytes":2,"sha256":"00")"), "ab"); },
       "multi-vector base document a failed checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    auto read = multivec_store::read_segment(path, multivec_store::kBaseMagic, "multi-vector base");
    ASSERT_FALSE(read);
    // Tests for a prefix, since some messages go on with details such as the JSON parser's own
    // text.
    EXPECT_EQ(read.error().message.rfind(c.message, 0), 0u) << read.error().message;
  }
  // Lenient fields: odd patch_count and missing dtype; a repeated id keeps
  // the second; trailing bytes are accepted.
  write_raw(path, "QZMVB001",
            R"({"documents":[{"id":"a","nbytes":2,"patch_count":-3,"sha256":")" + sha_ab +
                R"("},{"id":"a","nbytes":2,"patch_count":1.5,"dtype":"x","sha256":")" + sha_ab +
                R"("}],"schema_version":1})",
            "ababTRAILING");
  auto read = multivec_store::read_segment(path, multivec_store::kBaseMagic, "multi-vector base");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->records.size(), 1u);
  // The count 1.5 reads as 0 and is not cut to 1. Both entries take their own 2 bytes of "abab",
  // although only the later one is kept.
  EXPECT_EQ(read->records.at("a"), record("x", 0, "ab"));
}

// An id may be both deleted and upserted in one delta. The deletion must act on the older state
// only, or the new record would be lost; the manifest still counts one of each.
TEST(MultivecStore, DeltaThatDeletesAndUpsertsKeepsTheNewRecord) {
  ScratchDir dir;
  const fs::path base = dir / "g4.spmv";
  ASSERT_TRUE(multivec_store::record_base(base, {{"a", record("float32", 1, "old!")}}, false));
  auto m = multivec_store::append_delta(base, {{"a", record("float32", 2, "new!")}}, {"a"}, 1,
                                        false);
  ASSERT_TRUE(m) << m.error();
  // A reference into *m, so it is valid only while that manifest lives.
  const json::Value& entry = m->find("deltas")->as_array()[0];
  EXPECT_EQ(entry.find("file_name")->as_string(), "mv-00000001.mvd");
  EXPECT_EQ(entry.find("upserted")->as_u64(), 1u);
  EXPECT_EQ(entry.find("deleted")->as_u64(), 1u);
  auto loaded = multivec_store::load(base, *m);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->at("a"), record("float32", 2, "new!"));
  // A segment where a base is expected is refused by its magic.
  auto wrong = multivec_store::read_segment(multivec_store::delta_dir(base) / "mv-00000001.mvd",
                                            multivec_store::kBaseMagic, "multi-vector base");
  ASSERT_FALSE(wrong);
}

TEST(MultivecStore, PatchValuesOfARecord) {
  // The explicit length is needed because the first byte is zero and would end a plain C string at
  // once.
  const MultiVecRecord half = record("float16", 1, std::string("\x00\x3C\x00\xC0", 4));
  EXPECT_EQ(multivec_store::patch_values(half, 2), (std::vector<float>{1.0f, -2.0f}));
  const MultiVecRecord ten = record("float32", 1, std::string(10, '\0'));
  // A float32 patch of dimension 2 takes 8 bytes, so 10 bytes yield one patch of two values and
  // the last 2 bytes are ignored.
  EXPECT_EQ(multivec_store::patch_values(ten, 2).size(), 2u);
}

TEST(SpannStore, RecordAndLoad) {
  ScratchDir dir;
  const fs::path path = dir / "g5.spann";
  // The empty middle cluster has to survive, as a cluster's position would otherwise shift. The
  // largest 64-bit fingerprint shows that it is kept as an integer; a double would round it to
  // 2^64.
  LoadedAnn ann{"ivf-flat", {{"c:1", "c:2"}, {}, {"c:3"}}, 16, 0xFFFFFFFFFFFFFFFFull};
  auto block = spann_store::record_base(path, ann, false);
  ASSERT_TRUE(block) << block.error();
  const std::string first = read_file(path);
  EXPECT_EQ(block->find("schema_version")->as_u64(), 1u);
  const json::Value* b = block->find("base");
  EXPECT_EQ(b->find("file_name")->as_string(), "g5.spann");
  EXPECT_EQ(b->find("file_bytes")->as_u64(), first.size());
  // The block's size and digest cover the whole file, not just the body inside it.
  EXPECT_EQ(b->find("sha256")->as_string(), base::sha256_bytes_hex(first));
  EXPECT_EQ(b->find("cluster_count")->as_u64(), 3u);
  EXPECT_EQ(b->find("calibration_fingerprint")->as_u64(), ann.calibration_fingerprint);
  // Reproducible bytes.
  ASSERT_TRUE(spann_store::record_base(path, ann, false));
  EXPECT_EQ(read_file(path), first);
  auto loaded = spann_store::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // Two layers: the outer result carries errors, the inner optional says whether there was a file.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, ann);
  // The commit's check of the block against the file.
  EXPECT_TRUE(validate_sidecar_manifest(path, *block, 1, "spann index"));
  // Swapping the last byte keeps the length the same, so the size in the block still matches and
  // only the digest can reveal the change.
  write_file(path, first.substr(0, first.size() - 1) + " ");
  auto damaged = validate_sidecar_manifest(path, *block, 1, "spann index");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "spann index base failed manifest checksum");

  // An absent file is a success holding nothing, so callers must test the inner optional before
  // using it.
  auto missing = spann_store::load(dir / "nothing.spann");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A dim that is fractional or a string reads as 0, and 8 is kept, but a negative one is an error.
// The fingerprint is stricter: even 1.0 is refused, as it must be written as a non-negative
// integer.
TEST(SpannStore, BodyChecks) {
  ScratchDir dir;
  const fs::path path = dir / "g5.spann";
  struct Case {
    std::string body;
    std::string message;  // empty: loads
    // Cases that leave this out expect a loaded dim of 0.
    std::uint64_t dim = 0;
  };
  const std::vector<Case> cases = {
      {R"({"calibration_fingerprint": 1, "dim": 2.5, "postings": []})", ""},
      {R"({"calibration_fingerprint": 1, "dim": "8", "postings": []})", ""},
      {R"({"calibration_fingerprint": 1, "postings": [], "dim": 8})", "", 8},
      {R"({"calibration_fingerprint": 1, "dim": -8, "postings": []})",
       "spann index base has a negative dim"},
      {R"({"calibration_fingerprint": -1, "postings": []})",
       "spann index base is missing calibration_fingerprint"},
      {R"({"calibration_fingerprint": 1.0, "postings": []})",
       "spann index base is missing calibration_fingerprint"},
      {R"({"calibration_fingerprint": 1})", "spann index postings must be an array of clusters"},
      {R"({"calibration_fingerprint": 1, "postings": [["a"], "b"]})",
       "spann index cluster must be an array of chunk ids"},
      {R"({"calibration_fingerprint": 1, "postings": [["a", 3]]})",
       "spann index chunk id must be a string"},
      {R"([])", "spann index base body must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Wrapping the body with a matching digest gets it past the checksum, so the error comes from
    // the body itself.
    write_file(path, json::py_canonical_json(checksummed_body_payload(1, parse(c.body))));
    auto loaded = spann_store::load(path);
    if (c.message.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ((*loaded)->dim, c.dim);
      // None of these bodies names an algorithm, and that loads as an empty string instead of
      // failing.
      EXPECT_EQ((*loaded)->algorithm, "");
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, c.message);
    }
  }
  // A body edited without its digest.
  write_file(path, R"({"body": {"calibration_fingerprint": 2, "postings": []}, )"
                   R"("body_sha256": "00", "schema_version": 1})");
  // The body has a fingerprint and a postings array, so the wrong digest is what stops it.
  auto edited = spann_store::load(path);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message, "spann index base failed checksum");
}

}  // namespace
}  // namespace mirldb::storage
