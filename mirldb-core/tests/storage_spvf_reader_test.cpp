// Opening the full-precision store: every field of a segment and of the
// manifest checked, with the exact message of each corruption.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/spvf_writer.h"
#include "mirldb-core/tests/storage_spvf_test_support.h"

namespace mirldb::storage::spvf_store {
namespace {

namespace fs = std::filesystem;
using namespace spvf_testing;
using storage::testing::read_file;
using storage::testing::ScratchDir;
using storage::testing::write_file;

// Base of the corruption table: two float16 rows of dim 2, ids 9 and 4.
const std::vector<std::uint64_t> kIds{9, 4};
// Each row is two halves, so 4 bytes. The ids are deliberately out of order, which makes file
// order and id order differ in the index checks.
const std::vector<std::string> kRows{half_row({0x3C00, 0xC000}), half_row({0x0001, 0x7C00})};

std::string good_header() { return header_text("float16", 2, kIds); }

// Swaps the magic or header while the ids and rows stay the same, so a failure can be put down to
// the changed part.
std::string with_header(std::string_view magic, const std::string& header) {
  return segment_bytes(magic, header, kIds, kRows);
}

// Writes the bytes to a file and opens it as a base or a delta. The flag picks the expected magic
// and also turns on the checks of the deleted ids.
SpvfResult<SegmentIndex> read_bytes(const ScratchDir& dir, const std::string& bytes,
                                    bool is_delta = false) {
  const fs::path path = dir / "seg";
  write_file(path, bytes);
  return read_index(path, is_delta ? kDeltaMagic : kBaseMagic, is_delta, std::nullopt);
}

// Changes the first match only. It aborts when the pattern is absent, since the case would
// otherwise run on an undamaged header and prove nothing.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) std::abort();
  return text.replace(at, from.size(), to);
}

TEST(SpvfReadIndex, IntactSegmentIsIndexed) {
  ScratchDir dir;
  auto segment = read_bytes(dir, with_header("QZVFB001", good_header()));
  ASSERT_TRUE(segment) << segment.error();
  EXPECT_EQ(segment->ids, kIds);
  // This lists row numbers in ascending id order: id 4 sits in row 1 and id 9 in row 0. The
  // lookups below return the row number in the file, not the position in this list.
  EXPECT_EQ(segment->row_order, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(segment->find_row(4), 1u);
  EXPECT_EQ(segment->find_row(9), 0u);
  EXPECT_EQ(segment->find_row(5), std::nullopt);
  EXPECT_EQ(segment->stride, 4u);
  // The ids follow the 16-byte prefix and the header, 8 bytes each, so two take 16. The checksums
  // take 4 bytes each, which puts the rows 8 bytes further on.
  EXPECT_EQ(segment->checksums_offset, 16 + good_header().size() + 16);
  EXPECT_EQ(segment->rows_offset, segment->checksums_offset + 8);
}

TEST(SpvfReadIndex, CorruptionsGiveTheirOwnMessages) {
  const std::string good = with_header("QZVFB001", good_header());
  const std::size_t h = good_header().size();
  const std::size_t ids_at = 16 + h;
  // The trailer is the last 72 bytes: an 8-byte magic and then 64 hex digits of digest. The cases
  // below damage one part at a time, at offset 3 and at offset 8.
  const std::size_t trailer_at = good.size() - 72;
  auto header_with = [&](std::string_view from, std::string_view to) {
    return with_header("QZVFB001", replace(good_header(), from, to));
  };
  // Flips the lowest bit of one byte in a copy, keeping the file length, so the length check still
  // passes and a later check has to catch it.
  auto flip = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  // Overwrites only the length field in bytes 8 to 15. The header text stays as it was, so the
  // field alone is wrong.
  auto set_header_length = [&](std::uint64_t length) {
    std::string bytes = good;
    return bytes.replace(8, 8, le64(length));
  };
  // The header is built from the same repeated ids as the segment, so the ids checksum agrees and
  // the duplicate check is reached.
  const std::string dup_ids_header = header_text("float16", 2, {4, 4});
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Several numbers sit on a limit. A header length of 2^64 - 4 plus the 16-byte prefix would wrap
  // to 12, which looks as if it were inside the file. A float32 dim of 2^62 overflows the stride
  // itself, while an int8 dim of 2^64 - 5 gives a stride of 2^64 - 1, which fits, and only two
  // such rows overflow. The largest u32 row_count passes its range check and fails on the file
  // length.
  const Case cases[] = {
      {"short prefix", good.substr(0, 15),
       "spvf segment prefix is truncated: failed to fill whole buffer"},
      {"base magic", "QZVFD001" + good.substr(8), "not a spvf base segment"},
      {"header length past end", set_header_length(good.size()),
       "spvf header is truncated or too large"},
      {"header length above 64 MiB", set_header_length(67108865),
       "spvf header is truncated or too large"},
      {"header length wraps", set_header_length(~0ull - 3), "spvf header is truncated or too large"},
      {"header not json", header_with("{", "["), ""},
      {"header trailing text", header_with("1}", "1}x"), ""},
      {"header not object", with_header("QZVFB001", "[1, 2]"), "spvf segment header must be an object"},
      {"schema string", header_with("\"schema_version\": 1", "\"schema_version\": \"1\""),
       "unsupported spvf segment schema version"},
      {"schema 2", header_with("\"schema_version\": 1", "\"schema_version\": 2"),
       "unsupported spvf segment schema version"},
      {"dtype missing", header_with("\"dtype\"", "\"dtypo\""), "spvf segment is missing dtype"},
      {"dtype number", header_with("\"float16\"", "16"), "spvf segment is missing dtype"},
      {"dtype unknown", header_with("\"float16\"", "\"bfloat16\""), "spvf segment has invalid dtype"},
      {"dim float", header_with("\"dim\": 2", "\"dim\": 2.0"), "spvf segment has invalid dim"},
      {"dim zero", header_with("\"dim\": 2", "\"dim\": 0"), "spvf segment has invalid dim"},
      {"dim negative", header_with("\"dim\": 2", "\"dim\": -2"), "spvf segment has invalid dim"},
      {"row_count above u32", header_with("\"row_count\": 2", "\"row_count\": 4294967296"),
       "spvf segment has invalid row_count"},
      {"row_count u32 max", header_with("\"row_count\": 2", "\"row_count\": 4294967295"),
       "spvf segment has invalid length"},
      {"ids_checksum missing", header_with("\"ids_checksum\"", "\"ids_sum\""),
       "spvf segment is missing ids_checksum"},
      {"stride overflow", header_with("\"dim\": 2, \"dtype\": \"float16\"",
                                      "\"dim\": 4611686018427387904, \"dtype\": \"float32\""),
       "spvf row stride overflows"},
      {"rows overflow", header_with("\"dim\": 2, \"dtype\": \"float16\"",
                                    "\"dim\": 18446744073709551611, \"dtype\": \"int8\""),
       "spvf rows section overflows"},
      {"one byte long", good + "x", "spvf segment has invalid length"},
      {"one byte short", good.substr(0, good.size() - 1), "spvf segment has invalid length"},
      {"row_count short of file", header_with("\"row_count\": 2", "\"row_count\": 1"),
       "spvf segment has invalid length"},
      {"trailer magic", flip(trailer_at + 3), "spvf segment has invalid integrity trailer"},
      {"trailer digest", std::string(good).replace(trailer_at + 8, 1, "g"),
       "spvf segment has invalid row-checksum digest"},
      {"ids byte", flip(ids_at + 5), "spvf ids section failed checksum"},
      {"duplicate ids", segment_bytes("QZVFB001", dup_ids_header, {4, 4}, kRows),
       "spvf segment contains duplicate stable ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto segment = read_bytes(dir, c.bytes);
    ASSERT_FALSE(segment);
    // Even a file that ends too early counts as corruption here, not as an I/O error.
    EXPECT_EQ(segment.error().kind, SpvfErrorKind::Corrupt);
    // An empty message marks the cases that fail inside the JSON parser. Only the prefix is
    // checked for those, as the rest is the parser's own wording; rfind with position 0 is a
    // starts-with test.
    if (c.message.empty()) {
      EXPECT_EQ(segment.error().message.rfind("spvf header is corrupt: ", 0), 0u)
          << segment.error();
    } else {
      EXPECT_EQ(segment.error().message, c.message);
    }
  }
}

// Row checksums and the trailer digest are verified when rows are read,
// so damage there does not stop an open.
TEST(SpvfReadIndex, RowSectionsAreNotVerifiedAtOpen) {
  const std::string good = with_header("QZVFB001", good_header());
  // Two rows of 4 bytes come just before the 72-byte trailer.
  const std::size_t rows_at = good.size() - 72 - 8;
  // The three offsets are the first byte of the row checksums, the first byte of the rows and the
  // last digit of the trailer digest.
  for (std::size_t at : {rows_at - 8, rows_at, good.size() - 1}) {
    ScratchDir dir;
    std::string bytes = good;
    // The new byte always differs from the old one and is a lowercase hex digit. That matters for
    // the digest, whose form is checked at open: a "g" there is refused.
    bytes[at] = bytes[at] == 'a' ? 'b' : 'a';
    EXPECT_TRUE(read_bytes(dir, bytes)) << at;
  }
}

TEST(SpvfReadIndex, TrailerOverflowAndLargestHeader) {
  // An int8 dim so large that the rows end just below 2^64.
  for (std::uint64_t rows_end_gap : {10ull}) {
    std::string header;
    std::uint64_t dim = 0;
    // The dim depends on the header length, and the header length on the digits of the dim. Round
    // one finds a 20-digit dim, round two corrects it for the longer header, and round three
    // writes a header that holds the settled value.
    for (int round = 0; round < 3; ++round) {
      header = "{\"dim\": " + std::to_string(dim) +
               ", \"dtype\": \"int8\", \"ids_checksum\": " + std::to_string(fnv64(le64(1))) +
               ", \"row_count\": 1, \"schema_version\": 1}";
      // One row needs 8 bytes of id and 4 of checksum after the header, hence the 12.
      const std::uint64_t rows_offset = 16 + header.size() + 12;
      // The stride is dim + 4, so the rows end exactly 10 below the largest u64. That sum still
      // fits, and adding the 72 bytes of the trailer does not.
      dim = ~0ull - rows_end_gap - rows_offset - 4;
    }
    ScratchDir dir;
    // The file holds only four bytes of row data. The expected message shows that the overflow is
    // found from the header's numbers before they are compared with the real file length.
    auto segment = read_bytes(dir, segment_bytes("QZVFB001", header, {1}, {"abcd"}));
    ASSERT_FALSE(segment);
    EXPECT_EQ(segment.error().message, "spvf integrity trailer overflows");
  }
  // A header of exactly 64 MiB is accepted (padding is white space after
  // the object), one byte more is refused.
  for (std::uint64_t size : {67108864ull, 67108865ull}) {
    std::string header = good_header();
    // The padding becomes part of the header, so the length field counts it and the limit is met
    // to the byte.
    header.resize(size, ' ');
    ScratchDir dir;
    auto segment = read_bytes(dir, with_header("QZVFB001", header));
    if (size == 67108864ull) {
      EXPECT_TRUE(segment) << segment.error();
    } else {
      ASSERT_FALSE(segment);
      EXPECT_EQ(segment.error().message, "spvf header is truncated or too large");
    }
  }
}

TEST(SpvfReadIndex, EveryTruncationIsRefusedWithTheStepItFails) {
  const std::string good = with_header("QZVFB001", good_header());
  const std::size_t h = good_header().size();
  // Every proper prefix is tried, from the empty file to one byte short of the whole.
  for (std::size_t length = 0; length < good.size(); ++length) {
    ScratchDir dir;
    auto segment = read_bytes(dir, good.substr(0, length));
    ASSERT_FALSE(segment) << length;
    // The steps run in order: the 16-byte prefix is read whole before its magic is judged, then
    // the header must fit, then the total length must match. At 15 bytes the prefix fails; at 16
    // it is readable and the header is what is lacking.
    const std::string want = length < 16 ? "spvf segment prefix is truncated: failed to fill whole buffer"
                             : length < 16 + h ? "spvf header is truncated or too large"
                                               : "spvf segment has invalid length";
    ASSERT_EQ(segment.error().message, want) << length;
  }
}

TEST(SpvfReadIndex, DeltaHeaderChecks) {
  // The first argument is raw JSON for deleted_ids, so malformed lists can be written as they are.
  // Unless told otherwise, the delta upserts the single id 7, which is what the [3, 7] case
  // collides with.
  auto delta = [](const std::string& deleted, std::vector<std::uint64_t> ids = {7}) {
    const std::vector<std::string> rows(ids.size(), half_row({1, 2}));
    return segment_bytes("QZVFD001", header_text("float16", 2, ids, &deleted), ids, rows);
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  // A deleted_ids that is not an array is reported as missing, and a number written as 2.0 is not
  // an id. In [5, 1, 5] the equal ids are not neighbours, so comparing adjacent entries in file
  // order would not find them.
  const Case cases[] = {
      {with_header("QZVFB001", good_header()), "not a spvf delta segment"},
      {segment_bytes("QZVFD001", good_header(), kIds, kRows), "spvf delta is missing deleted_ids"},
      {delta("{}"), "spvf delta is missing deleted_ids"},
      {delta("[1, -2]"), "spvf delta has invalid deleted id"},
      {delta("[1, 2.0]"), "spvf delta has invalid deleted id"},
      {delta("[5, 1, 5]"), "spvf delta has duplicate deleted ids"},
      {delta("[3, 7]"), "spvf delta both upserts and deletes a stable id"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    auto segment = read_bytes(dir, c.bytes, true);
    ASSERT_FALSE(segment) << c.message;
    EXPECT_EQ(segment.error().message, c.message);
  }
  ScratchDir dir;
  auto ok = read_bytes(dir, delta("[9, 1]"), true);
  ASSERT_TRUE(ok) << ok.error();
  // The list is returned in ascending order, whatever its order in the header.
  EXPECT_EQ(ok->deleted_ids, (std::vector<std::uint64_t>{1, 9}));
  // A base ignores "deleted_ids", even a malformed one.
  const std::string odd = "\"x\"";
  auto base = read_bytes(dir, segment_bytes("QZVFB001", header_text("float16", 2, kIds, &odd),
                                            kIds, kRows));
  EXPECT_TRUE(base) << base.error();
}

// A store of one base (ids 1, 2, 3) and two deltas, written by the writer.
struct SmallStore {
  ScratchDir dir;
  json::Value manifest;
  std::deque<std::string> keep;  // rows stay where they are as it grows

  // The base must come first, and each append returns a new manifest that replaces the one held
  // here. The results are dereferenced unchecked, so the fixture relies on all three writes
  // succeeding.
  SmallStore() {
    std::vector<EncodedRow> base;
    for (std::uint64_t id : {1, 2, 3}) base.push_back(row(id, static_cast<std::uint16_t>(id)));
    manifest = *record_encoded_base_with_fsync(dir.path(), "idx", 4, SpvfDtype::Float16, 2, base,
                                               false);
    // The first delta adds id 4 and deletes id 2 from the base.
    const std::vector<EncodedRow> d0{row(4, 40)};
    const std::uint64_t t0[] = {2};
    manifest = *append_encoded_delta_with_fsync(dir.path(), "idx", 4, d0, t0, false);
    const std::vector<EncodedRow> d1{row(1, 10)};
    // The second delta rewrites id 1 and deletes id 4, which the first delta had added, so the
    // later entry has to win. It also deletes id 77, which no segment stored.
    const std::uint64_t t1[] = {4, 77};
    manifest = *append_encoded_delta_with_fsync(dir.path(), "idx", 4, d1, t1, false);
  }
  // Both values of the row are the same number, which fills the store's dim of 2. The bytes belong
  // to keep, so the returned row must not outlive this store.
  EncodedRow row(std::uint64_t id, std::uint16_t value) {
    keep.push_back(half_row({value, value}));
    return {id, bytes_of(keep.back())};
  }
  // The edit is made on a copy, so many cases can share one store and each starts from the intact
  // manifest. The files on disk are not touched.
  json::Value edited(const std::function<void(json::Object&)>& edit) const {
    json::Value copy = manifest;
    edit(copy.as_object());
    return copy;
  }
};

// Returns a pointer into the object, or null if the key is absent. The callers here dereference it
// at once, so they may name only keys that exist, and it should not be kept across an insertion or
// removal.
json::Value* member(json::Object& object, std::string_view key) {
  for (json::Member& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

TEST(SpvfReaderOpen, CountsOverlayAndIdentity) {
  SmallStore store;
  auto reader = SpvfReader::open(store.dir.path(), store.manifest);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->index_key(), "idx");
  EXPECT_EQ(reader->vf_epoch(), 4u);
  EXPECT_EQ(reader->dim(), 2u);
  EXPECT_EQ(reader->dtype(), SpvfDtype::Float16);
  // Sequence numbers start at 0, so two deltas end at 1.
  EXPECT_EQ(reader->last_delta_seq(), 1u);
  EXPECT_EQ(reader->deltas().size(), 2u);
  // Live: 1 (rewritten), 3. Tombstoned: 2, 4, 77 (never stored).
  EXPECT_EQ(reader->sidecar_rows(), 2u);
  EXPECT_EQ(reader->tombstones(), 3u);
  // True means the newest delta entry for the id wrote a row, false that it deleted it. Id 3 is
  // absent because no delta mentions it, and it is still live through the base.
  EXPECT_EQ(reader->overlay(), (std::unordered_map<std::uint64_t, bool>{
                                   {1, true}, {2, false}, {4, false}, {77, false}}));
  EXPECT_EQ(reader->corrupt_rows_seen(), 0u);

  // The delta files are still in the directory, but the manifest no longer lists them. The reader
  // must follow the manifest, so the three base rows come back and nothing is deleted.
  auto bare = SpvfReader::open(store.dir.path(), store.edited([](json::Object& m) {
    *member(m, "deltas") = json::Value(json::Array{});
  }));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->sidecar_rows(), 3u);
  EXPECT_EQ(bare->tombstones(), 0u);
  EXPECT_TRUE(bare->overlay().empty());
  // No value is distinct from 0, which would mean that one delta had been applied.
  EXPECT_EQ(bare->last_delta_seq(), std::nullopt);
}

TEST(SpvfReaderOpen, ManifestCorruptionsGiveTheirOwnMessages) {
  SmallStore store;
  using Edit = std::function<void(json::Object&)>;
  // Replaces the value of an existing top-level key. The key and value are captured by copy
  // because the edit runs long after this call has returned.
  auto set = [](std::string key, json::Value value) -> Edit {
    return [key, value](json::Object& m) { *member(m, key) = value; };
  };
  auto drop = [](std::string key) -> Edit {
    return [key](json::Object& m) {
      std::erase_if(m, [&](const json::Member& x) { return x.key == key; });
    };
  };
  // The same change one level down, inside the base object.
  auto base_set = [](std::string key, json::Value value) -> Edit {
    return [key, value](json::Object& m) { *member(member(m, "base")->as_object(), key) = value; };
  };
  auto base_drop = [](std::string key) -> Edit {
    return [key](json::Object& m) {
      std::erase_if(member(m, "base")->as_object(),
                    [&](const json::Member& x) { return x.key == key; });
    };
  };
  // Changes one key of the delta entry at index i, counted by position in the array and not by
  // seq.
  auto entry_set = [](std::size_t i, std::string key, json::Value value) -> Edit {
    return [i, key, value](json::Object& m) {
      *member(member(m, "deltas")->as_array()[i].as_object(), key) = value;
    };
  };
  auto u = [](std::uint64_t v) { return json::Value::from_u64(v); };
  // All differences between the manifest's base and the base file share this one message.
  const std::string mismatch = "spvf manifest base does not match committed base identity";
  const json::Value base = *store.manifest.find("base");
  const std::string digest = base.find("row_checksums_sha256")->as_string();
  // Same digest in uppercase: the text is compared exactly, so this must count as a mismatch even
  // though the hex value is equal.
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  // A value of the wrong type is mostly reported like a missing one: a null seq, a numeric sha256
  // or a negative epoch. A dim of 2.0 does not match the stored 2 although the numbers are equal.
  // Giving the second entry seq 0 repeats the first one's, so the order must be strictly
  // increasing. The sha256 of 64 zeros has the right form and fails only against the file's
  // contents.
  const Case cases[] = {
      {"schema", set("schema_version", u(2)), "unsupported spvf manifest schema version"},
      {"schema text", set("schema_version", "1"), "unsupported spvf manifest schema version"},
      {"key missing", drop("index_key"), "spvf manifest is missing index_key"},
      {"key empty", set("index_key", ""), "spvf manifest is missing index_key"},
      {"epoch missing", drop("vf_epoch"), "spvf manifest is missing vf_epoch"},
      {"epoch negative", set("vf_epoch", json::Value::from_i64(-1)),
       "spvf manifest is missing vf_epoch"},
      {"base missing", drop("base"), "spvf manifest is missing base"},
      {"base not object", set("base", u(1)), "spvf manifest base must be an object"},
      {"base file_name", base_set("file_name", "vf5.spvf"), mismatch},
      {"base dtype", base_set("dtype", "float32"), mismatch},
      {"base dim", base_set("dim", u(3)), mismatch},
      {"base dim float", base_set("dim", json::Value::from_double(2.0)), mismatch},
      {"base row_count", base_set("row_count", u(2)), mismatch},
      {"base file_bytes", base_set("file_bytes", u(1)), mismatch},
      {"base ids_checksum", base_set("ids_checksum", u(1)), mismatch},
      {"base digest case", base_set("row_checksums_sha256", upper_digest), mismatch},
      {"base digest missing", base_drop("row_checksums_sha256"), mismatch},
      {"deltas missing", drop("deltas"), "spvf manifest deltas must be an array"},
      {"deltas object", set("deltas", json::Value(json::Object{})),
       "spvf manifest deltas must be an array"},
      {"entry not object", [](json::Object& m) { member(m, "deltas")->as_array()[1] = "x"; },
       "spvf delta manifest entry must be an object"},
      {"seq missing", entry_set(0, "seq", nullptr), "spvf delta entry is missing seq"},
      {"seq repeated", entry_set(1, "seq", u(0)), "spvf manifest has out-of-order segments"},
      {"file_name empty", entry_set(0, "file_name", ""), "spvf delta entry has invalid file_name"},
      {"file_name dot", entry_set(0, "file_name", "."), "spvf delta entry has invalid file_name"},
      {"file_name parent", entry_set(0, "file_name", "../delta-00000000.spfd"),
       "spvf delta entry has invalid file_name"},
      {"file_name sub", entry_set(0, "file_name", "sub/x.spfd"),
       "spvf delta entry has invalid file_name"},
      {"sha missing", entry_set(0, "sha256", u(1)), "spvf delta entry is missing sha256"},
      {"sha empty", entry_set(0, "sha256", ""), "spvf delta entry is missing sha256"},
      {"sha other", entry_set(1, "sha256", std::string(64, '0')),
       "spvf delta segment failed checksum: delta-00000001.spfd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = SpvfReader::open(store.dir.path(), store.edited(c.edit));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, SpvfErrorKind::Corrupt);
    EXPECT_EQ(reader.error().message, c.message);
  }
  // The file digest text is compared exactly: uppercase hex of the right
  // digest fails too.
  std::string sha = store.manifest.find("deltas")->as_array()[0].find("sha256")->as_string();
  for (char& c : sha) c = static_cast<char>(std::toupper(c));
  auto upper = SpvfReader::open(store.dir.path(), store.edited(entry_set(0, "sha256", sha)));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, "spvf delta segment failed checksum: delta-00000000.spfd");

  // Seq gaps are fine; extra keys are ignored.
  auto gap = SpvfReader::open(store.dir.path(), store.edited([&](json::Object& m) {
    // The sequence becomes 0, 9. The edit returned by entry_set is called directly on the copy, so
    // both changes land in the same manifest.
    entry_set(1, "seq", u(9))(m);
    m.push_back({"zzz", "ignored"});
  }));
  EXPECT_TRUE(gap) << gap.error();
  // The number is taken from the entry, not counted from the list, which would give 1.
  EXPECT_EQ(gap->last_delta_seq(), 9u);
}

TEST(SpvfReaderOpen, MissingFilesAreIoAndForeignSegmentsAreRefused) {
  SmallStore store;
  const fs::path deltas = store.dir / "idx.gen/vf4.spvf.spvf-delta";
  // The file is moved aside instead of deleted so that it can be put back for the second half of
  // the test.
  fs::rename(deltas / "delta-00000001.spfd", deltas / "moved");
  auto missing = SpvfReader::open(store.dir.path(), store.manifest);
  ASSERT_FALSE(missing);
  // A listed file that is absent is an I/O error with the system's error code, which lets a caller
  // tell it from damaged contents.
  EXPECT_EQ(missing.error().kind, SpvfErrorKind::Io);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().to_string(),
            "spvf I/O error: No such file or directory (os error 2)");
  // The listed deltas must be intact again, or the next open would stop at this file and not reach
  // the foreign one.
  fs::rename(deltas / "moved", deltas / "delta-00000001.spfd");

  // A delta of another dim, listed with its right digest.
  const std::string deleted = "[]";
  const std::string foreign =
      segment_bytes("QZVFD001", header_text("float16", 3, {8}, &deleted), {8},
                    {half_row({1, 2, 3})});
  write_file(deltas / "foreign.spfd", foreign);
  auto listed = store.manifest;
  // Seq 5 is above the last one, 1, and the digest is computed from the very bytes written. The
  // order and checksum checks therefore pass, and only the dim of 3 against the base's 2 is left
  // to refuse.
  member(listed.as_object(), "deltas")->as_array().push_back(json_of(
      "{\"seq\": 5, \"file_name\": \"foreign.spfd\", \"sha256\": \"" +
      base::sha256_bytes_hex(foreign) + "\"}"));
  auto incompatible = SpvfReader::open(store.dir.path(), listed);
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().message,
            "spvf delta segment has incompatible dtype or dim: foreign.spfd");
}

TEST(SpvfManifestIdentity, ChecksKeyAndEpochOnlyWhenAsked) {
  SmallStore store;
  EXPECT_EQ(validate_manifest_identity(store.manifest, "", 0)->vf_epoch, 4u);
  EXPECT_EQ(validate_manifest_identity(store.manifest, "idx", 4)->index_key, "idx");
  // Each pair is wrong in one part only, so a check that looked at just the key or just the epoch
  // would let one of them through.
  for (auto [key, epoch] : {std::pair<const char*, std::uint64_t>{"idx", 5}, {"other", 4}}) {
    auto checked = validate_manifest_identity(store.manifest, key, epoch);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(),
              "corrupt spvf sidecar: spvf manifest index key or epoch does not match its path");
  }
  EXPECT_EQ(validate_manifest_identity(json::Value("x"), "", 0).error().message,
            "spvf manifest must be an object");
}

}  // namespace
}  // namespace mirldb::storage::spvf_store
