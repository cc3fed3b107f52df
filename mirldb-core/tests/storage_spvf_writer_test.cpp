// Writers of the full-precision store: byte-exact segments and manifests
// against fixtures built by hand, the input checks, and the files left
// behind by each failure.
#include <gtest/gtest.h>

#include "base/src/file_io.h"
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

// Pairs row bytes with the spans the writers take. The strings in bytes own the data and rows only
// points into them, so the object has to outlive any use of rows. A copy would not be independent,
// since its spans would still refer to the strings of the original.
struct Rows {
  std::vector<std::string> bytes;
  std::vector<EncodedRow> rows;
  Rows(std::initializer_list<std::pair<std::uint64_t, std::string>> items) {
    // The reservation has to come first. Without it a push_back could reallocate the vector and
    // move the strings, and a short string keeps its characters inside the string object, so spans
    // taken earlier would dangle. The rows used here are a few bytes long, which is that case.
    bytes.reserve(items.size());
    for (const auto& [id, row] : items) {
      bytes.push_back(row);
      rows.push_back({id, bytes_of(bytes.back())});
    }
  }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    for (const EncodedRow& r : rows) out.push_back(r.stable_id);
    return out;
  }
};

// Lists the direct entries of a directory, subdirectories included, by bare name. The names are
// sorted because directory iteration has no specified order and the callers compare whole lists. A
// missing directory gives an empty list, so a test can ask about a place that was not created.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The ids go in as 9 then 4, and the fixture expects that same order in the id section, the
// checksums and the payload. A writer that sorted base rows by id would fail here.
TEST(SpvfWriter, BaseAndManifestMatchAHandBuiltFixture) {
  ScratchDir dir;
  const std::string r9 = half_row({0x3C00, 0xC000});
  const std::string r4 = half_row({0x0001, 0x7C00});
  Rows input{{9, r9}, {4, r4}};
  auto manifest = record_encoded_base_with_fsync(dir.path(), "idx", 3, SpvfDtype::Float16, 2,
                                                 input.rows, true);
  ASSERT_TRUE(manifest) << manifest.error();

  const std::vector<std::uint64_t> ids{9, 4};
  const std::string header = "{\"dim\": 2, \"dtype\": \"float16\", \"ids_checksum\": " +
                             std::to_string(fnv64(le64(9) + le64(4))) +
                             ", \"row_count\": 2, \"schema_version\": 1}";
  // Ties the header_text helper to a header spelled out in this test, so the later tests that
  // build their fixtures with the helper rest on a checked form.
  ASSERT_EQ(header, header_text("float16", 2, ids));
  const std::string expected = segment_bytes("QZVFB001", header, ids, {r9, r4});
  const fs::path base = dir / "idx.gen/vf3.spvf";
  EXPECT_EQ(read_file(base), expected);

  // A row checksum is the low 32 bits of the row's FNV-1a hash, four bytes little-endian. The
  // manifest's row_checksums_sha256 digests these eight bytes alone, the same digest that closes
  // the segment.
  const std::string checksums =
      le32(static_cast<std::uint32_t>(fnv64(r9))) + le32(static_cast<std::uint32_t>(fnv64(r4)));
  // Here file_bytes and sha256 cover the complete segment with its trailer, unlike
  // row_checksums_sha256. The directory held no manifest before, so next_seq starts at 0.
  const json::Value want = json_of(
      "{\"base\": {\"dim\": 2, \"dtype\": \"float16\", \"file_bytes\": " +
      std::to_string(expected.size()) + ", \"file_name\": \"vf3.spvf\", \"ids_checksum\": " +
      std::to_string(fnv64(ids_section(ids))) + ", \"row_checksums_sha256\": \"" +
      base::sha256_bytes_hex(checksums) + "\", \"row_count\": 2, \"sha256\": \"" +
      base::sha256_bytes_hex(expected) +
      "\"}, \"deltas\": [], \"index_key\": \"idx\", \"next_seq\": 0, \"schema_version\": 1, "
      "\"vf_epoch\": 3}");
  EXPECT_EQ(*manifest, want);
  EXPECT_EQ(read_file(dir / "idx.gen/vf3.spvf.spvf-delta/manifest.json"),
            json::write_pretty_json(want));
  // The complete listing also shows that no temporary file stays beside the base once the call has
  // returned.
  EXPECT_EQ(files_in(dir / "idx.gen"), (std::vector<std::string>{"vf3.spvf", "vf3.spvf.spvf-delta"}));
}

// With no rows the id, checksum and payload sections all have zero length. The ids checksum is
// then the FNV-1a starting value, 14695981039346656037, because no byte was mixed in.
TEST(SpvfWriter, EmptyBaseIsPrefixHeaderAndTrailerOnly) {
  ScratchDir dir;
  auto manifest =
      record_encoded_base_with_fsync(dir.path(), "k", 0, SpvfDtype::Int8, 8, {}, false);
  ASSERT_TRUE(manifest) << manifest.error();
  const std::string header =
      "{\"dim\": 8, \"dtype\": \"int8\", \"ids_checksum\": 14695981039346656037, "
      "\"row_count\": 0, \"schema_version\": 1}";
  const std::string bytes = read_file(dir / "k.gen/vf0.spvf");
  EXPECT_EQ(bytes, "QZVFB001" + le64(header.size()) + header + "QZVFT001" +
                       std::string(kEmptySha256));
  // The 16 bytes are the magic and the header length, eight each. The 72 are the eight-byte
  // trailer magic and 64 hex digits of SHA-256.
  EXPECT_EQ(bytes.size(), 16 + header.size() + 72);
  const json::Value* base = manifest->find("base");
  EXPECT_EQ(*base->find("row_checksums_sha256"), json::Value(kEmptySha256));
  // The value lies above the largest signed 64-bit number, so it has to be built and compared as
  // an unsigned one.
  EXPECT_EQ(*base->find("ids_checksum"), json::Value::from_u64(14695981039346656037ull));
}

TEST(SpvfWriter, DeltaSortsTombstonesAndExtendsTheManifest) {
  ScratchDir dir;
  const std::string r1 = half_row({1, 2});
  Rows base{{1, r1}};
  ASSERT_TRUE(record_encoded_base_with_fsync(dir.path(), "idx", 0, SpvfDtype::Float16, 2,
                                             base.rows, false));
  const std::string r7 = half_row({0x7E00, 0x8000});
  Rows upserts{{7, r7}};
  const std::uint64_t tombstones[] = {9, 2};
  // The append is given neither dtype nor dim. The header expected below has float16 and 2, the
  // values the base was recorded with.
  auto manifest =
      append_encoded_delta_with_fsync(dir.path(), "idx", 0, upserts.rows, tombstones, false);
  ASSERT_TRUE(manifest) << manifest.error();

  const std::string deleted = "[2, 9]";
  // The tombstones were passed as 9, 2 and the header has to list them as 2, 9. The deleted_ids
  // member is what sets a delta header apart from a base header.
  const std::string expected =
      segment_bytes("QZVFD001", header_text("float16", 2, {7}, &deleted), {7}, {r7});
  const fs::path delta = dir / "idx.gen/vf0.spvf.spvf-delta/delta-00000000.spfd";
  EXPECT_EQ(read_file(delta), expected);
  const json::Value* deltas = manifest->find("deltas");
  ASSERT_EQ(deltas->as_array().size(), 1u);
  EXPECT_EQ(deltas->as_array()[0],
            json_of("{\"deleted_rows\": 2, \"file_bytes\": " + std::to_string(expected.size()) +
                    ", \"file_name\": \"delta-00000000.spfd\", \"seq\": 0, \"sha256\": \"" +
                    base::sha256_bytes_hex(expected) + "\", \"upsert_rows\": 1}"));
  EXPECT_EQ(*manifest->find("next_seq"), json::Value::from_u64(1));
  // The returned manifest must equal the stored one, as a caller may keep the returned value
  // instead of reading the file again.
  EXPECT_EQ(json_of(read_file(manifest_path(dir.path(), "idx", 0))), *manifest);

  // Neither rows nor tombstones: still written and listed, as seq 1.
  auto empty = append_encoded_delta_with_fsync(dir.path(), "idx", 0, {}, {}, false);
  ASSERT_TRUE(empty) << empty.error();
  const std::string none = "[]";
  // A delta without tombstones still carries deleted_ids, as an empty list; the member is not left
  // out as it is in a base.
  EXPECT_EQ(read_file(dir / "idx.gen/vf0.spvf.spvf-delta/delta-00000001.spfd"),
            segment_bytes("QZVFD001", header_text("float16", 2, {}, &none), {}, {}));
  EXPECT_EQ(*empty->find("next_seq"), json::Value::from_u64(2));
}

// More tombstones than one header may list (a commit that deletes millions
// of chunks): the append splits them over segments that every reader opens,
// rows first, all under one manifest write.
TEST(SpvfWriter, TombstonesBeyondOneHeaderSpreadOverSegmentsThatOpen) {
  ScratchDir dir;
  const std::string r1 = half_row({1, 2});
  const std::string r5 = half_row({3, 4});
  // Twenty-digit ids, the longest a header lists: the first of them is live.
  constexpr std::uint64_t kFirst = 10000000000000000000ull;
  Rows base{{kFirst, r1}};
  ASSERT_TRUE(record_encoded_base_with_fsync(dir.path(), "idx", 0, SpvfDtype::Float16, 2,
                                             base.rows, false));
  // One full segment and 1000 left over, so exactly two segments are expected.
  const std::size_t count = kMaxTombstonesPerSegment + 1000;
  std::vector<std::uint64_t> tombstones(count);
  // The ids run downwards, from kFirst + count - 1 to kFirst, the reverse of the order a header
  // lists them in. The live id kFirst is therefore the last one handed over.
  for (std::size_t i = 0; i < count; ++i) tombstones[i] = kFirst + count - 1 - i;
  Rows upserts{{5, r5}};
  auto manifest =
      append_encoded_delta_with_fsync(dir.path(), "idx", 0, upserts.rows, tombstones, false);
  ASSERT_TRUE(manifest) << manifest.error();

  const json::Array& deltas = manifest->find("deltas")->as_array();
  ASSERT_EQ(deltas.size(), 2u);
  // The single upserted row belongs to the first segment and the second holds tombstones alone.
  // Both take a sequence number of their own, which is why next_seq ends at 2 after one append.
  EXPECT_EQ(*deltas[0].find("upsert_rows"), json::Value::from_u64(1));
  EXPECT_EQ(*deltas[0].find("deleted_rows"), json::Value::from_u64(kMaxTombstonesPerSegment));
  EXPECT_EQ(*deltas[1].find("upsert_rows"), json::Value::from_u64(0));
  EXPECT_EQ(*deltas[1].find("deleted_rows"), json::Value::from_u64(1000));
  EXPECT_EQ(*manifest->find("next_seq"), json::Value::from_u64(2));

  auto reader = SpvfReader::open(dir.path(), *manifest);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->sidecar_rows(), 1u);
  EXPECT_EQ(reader->tombstones(), count);
  const std::uint64_t wanted[] = {kFirst, 5};
  // The base row kFirst is now deleted and is left out of the result altogether. The one row that
  // comes back is id 5, and its position 1 is its index in wanted, not its place in the result.
  const auto fetched = reader->fetch_rows(wanted);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].position, 1u);
  EXPECT_TRUE(fetched[0].row.has_value());
}

TEST(SpvfWriter, InputChecksFailBeforeAnyFileIsWritten) {
  const std::string ok = half_row({1, 2});
  const std::string short_row = half_row({1});
  // An error of "-" means that the writer is not tried with this input, and an empty delta_error
  // means that the append must fail with the text in base_error.
  struct Case {
    const char* name;
    std::uint64_t dim;
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    std::vector<std::uint64_t> tombstones;
    std::string key;
    std::string base_error;   // record_encoded_base_with_fsync
    std::string delta_error;  // append_encoded_delta_with_fsync (empty: as base_error)
  };
  // The overflow case uses 2^63 dimensions of two bytes each, which makes 2^64 and wraps to 0 in
  // 64 bits. In the case of a short row under a repeated id both checks would fail, and the width
  // error is the one reported. The plain duplicate puts another id between the two 3s, so
  // comparing neighbours would not find it.
  const Case cases[] = {
      {"zero dim", 0, {}, {}, "idx", "invalid spvf input: spvf dim must be positive", "-"},
      {"stride overflow", 1ull << 63, {}, {}, "idx", "invalid spvf input: spvf row stride overflow",
       "-"},
      {"width", 2, {{1, ok}, {5, short_row}}, {}, "idx",
       "invalid spvf input: spvf encoded row 5 has unexpected width", ""},
      {"width before duplicate", 2, {{5, ok}, {5, short_row}}, {}, "idx",
       "invalid spvf input: spvf encoded row 5 has unexpected width", ""},
      {"duplicate", 2, {{3, ok}, {4, ok}, {3, ok}}, {}, "idx",
       "invalid spvf input: spvf input contains duplicate stable id 3", ""},
      {"empty key", 2, {}, {}, "", "invalid spvf input: spvf index key must not be empty", "-"},
      {"repeated tombstone", 2, {}, {5, 5}, "idx", "-",
       "invalid spvf input: spvf delta contains duplicate tombstones"},
      {"tombstone upserted", 2, {{9, ok}}, {9}, "idx", "-",
       "invalid spvf input: spvf delta both upserts and deletes a stable id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keep;
    std::vector<EncodedRow> rows;
    // The same rule as in Rows: the spans point into keep, so it may not reallocate while it is
    // being filled.
    keep.reserve(c.rows.size());
    for (const auto& [id, bytes] : c.rows) {
      keep.push_back(bytes);
      rows.push_back({id, bytes_of(keep.back())});
    }
    if (c.base_error != "-") {
      ScratchDir dir;
      auto made =
          record_encoded_base_with_fsync(dir.path(), c.key, 1, SpvfDtype::Float16, c.dim, rows, true);
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().to_string(), c.base_error);
      // Not even the generation directory may exist after a refused base, so the checks have to
      // run before any directory is made.
      EXPECT_TRUE(files_in(dir.path()).empty());
    }
    if (c.delta_error != "-") {
      ScratchDir dir;
      // The append needs a base to extend, so a valid empty one with dim 2 is recorded first. The
      // dim of the case plays no part from here on, which is why the dimension cases skip the
      // append.
      ASSERT_TRUE(record_encoded_base_with_fsync(dir.path(), "idx", 1, SpvfDtype::Float16, 2, {},
                                                 false));
      const fs::path deltas = dir / "idx.gen/vf1.spvf.spvf-delta";
      const std::string before = read_file(deltas / "manifest.json");
      auto made = append_encoded_delta_with_fsync(dir.path(), "idx", 1, rows, c.tombstones, true);
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().to_string(), c.delta_error.empty() ? c.base_error : c.delta_error);
      // After the refusal the delta directory holds just the manifest of the base, byte for byte
      // as it was, so no sequence number has been used up.
      EXPECT_EQ(files_in(deltas), std::vector<std::string>{"manifest.json"});
      EXPECT_EQ(read_file(deltas / "manifest.json"), before);
    }
  }
}

TEST(SpvfWriter, BaseManifestCarriesNextSeqFromTheManifestAtItsPath) {
  struct Case {
    std::optional<std::string> old_manifest;
    std::uint64_t next_seq;
  };
  // A whole non-negative number is carried over. An array in place of an object, a missing member,
  // a negative number, a fraction and a string all count as no number, and the numbering starts at
  // 0 without an error.
  const Case cases[] = {
      {std::nullopt, 0},
      {"{\"next_seq\": 12}", 12},
      {"[1, 2]", 0},
      {"{\"deltas\": []}", 0},
      {"{\"next_seq\": -3}", 0},
      {"{\"next_seq\": 4.5}", 0},
      {"{\"next_seq\": \"7\"}", 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const fs::path path = manifest_path(dir.path(), "idx", 2);
    if (c.old_manifest) {
      // The writer has not run yet in this directory, so the test has to make the manifest's
      // parent itself before it can plant an old manifest.
      fs::create_directories(path.parent_path());
      write_file(path, *c.old_manifest);
    }
    auto manifest =
        record_encoded_base_with_fsync(dir.path(), "idx", 2, SpvfDtype::Float32, 1, {}, false);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(*manifest->find("next_seq"), json::Value::from_u64(c.next_seq))
        << c.old_manifest.value_or("none");
  }
}

// A manifest that cannot be looked at is not a missing one: restarting the
// numbering at 0 would overwrite delta files that older commits still pin.
TEST(SpvfWriter, BaseManifestFailsWhenTheOldOneCannotBeStatted) {
  ScratchDir dir;
  const fs::path path = manifest_path(dir.path(), "idx", 2);
  fs::create_directories(path.parent_path());
  write_file(path, "{\"next_seq\": 12}");
  // The manifest step is called directly with made-up segment facts. No base file exists in this
  // test, so a failure can come from the manifest step alone.
  const WrittenSegment written{std::string(64, 'a'), std::string(kEmptySha256), 100, 1};
  base::file::FaultPlan plan(0, EIO);
  // Restricts the fault to the stat step, so the error shows how a failed look at the old manifest
  // is handled and not a failed read or write.
  plan.only = base::file::Step::kStat;
  SpvfResult<json::Value> manifest;
  {
    // The injector is confined to this block, so that the read of the manifest further down runs
    // without it. The result is declared outside for the same reason.
    base::file::FaultInjector fault(plan);
    manifest = write_base_manifest(base_path(dir.path(), "idx", 2), "idx", 2, SpvfDtype::Int8, 4,
                                   0, written, false);
  }
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind, SpvfErrorKind::Io);
  EXPECT_EQ(manifest.error().os_error, EIO);
  EXPECT_EQ(read_file(path), "{\"next_seq\": 12}");
}

TEST(SpvfWriter, UnparsableOldManifestFailsAfterTheBaseIsInPlace) {
  ScratchDir dir;
  const fs::path path = manifest_path(dir.path(), "idx", 2);
  fs::create_directories(path.parent_path());
  write_file(path, "{not json");
  auto manifest =
      record_encoded_base_with_fsync(dir.path(), "idx", 2, SpvfDtype::Float32, 1, {}, false);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind, SpvfErrorKind::Corrupt);
  EXPECT_EQ(manifest.error().message.rfind("spvf manifest is corrupt: ", 0), 0u)
      << manifest.error();
  // The base goes into place before the old manifest is parsed, so a failed call can leave a new
  // base next to the old manifest. The error alone tells the caller that the record is not
  // complete.
  EXPECT_TRUE(fs::exists(dir / "idx.gen/vf2.spvf"));
  EXPECT_EQ(read_file(path), "{not json");
}

TEST(SpvfWriter, AppendRefusesABadManifest) {
  // The flag segment_left tells whether the failed append leaves its delta file behind, which
  // depends on whether the fault is found before or after the segment is written.
  struct Case {
    std::string manifest_edit;  // replaces the manifest before the append
    std::string error;
    bool segment_left;
  };
  // Identity, schema version and next_seq are checked before the segment is written. A next_seq of
  // 2^64 - 1 is refused because the number after it would wrap to 0. The type of deltas comes to
  // light when the new entry is to be added, and by then the file exists.
  const Case cases[] = {
      {"{\"schema_version\": 1, \"index_key\": \"other\", \"vf_epoch\": 0, \"next_seq\": 0, "
       "\"deltas\": []}",
       "corrupt spvf sidecar: spvf manifest index key or epoch does not match its path", false},
      {"{\"schema_version\": 1, \"index_key\": \"idx\", \"vf_epoch\": 0, \"deltas\": []}",
       "corrupt spvf sidecar: spvf manifest is missing next_seq", false},
      {"{\"schema_version\": 1, \"index_key\": \"idx\", \"vf_epoch\": 0, \"deltas\": [], "
       "\"next_seq\": 18446744073709551615}",
       "corrupt spvf sidecar: spvf manifest next_seq overflow", false},
      {"{\"schema_version\": 1, \"index_key\": \"idx\", \"vf_epoch\": 0, \"deltas\": {}, "
       "\"next_seq\": 4}",
       "corrupt spvf sidecar: spvf manifest deltas must be an array", true},
      {"{\"schema_version\": 2, \"index_key\": \"idx\", \"vf_epoch\": 0}",
       "corrupt spvf sidecar: unsupported spvf manifest schema version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScratchDir dir;
    ASSERT_TRUE(record_encoded_base_with_fsync(dir.path(), "idx", 0, SpvfDtype::Float16, 1, {},
                                               false));
    const fs::path path = manifest_path(dir.path(), "idx", 0);
    write_file(path, c.manifest_edit);
    const std::uint64_t tombstone[] = {1};
    auto made = append_encoded_delta_with_fsync(dir.path(), "idx", 0, {}, tombstone, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), c.error);
    EXPECT_EQ(read_file(path), c.manifest_edit);
    // Two entries are the manifest and a delta that no manifest lists; one entry is the manifest
    // alone.
    EXPECT_EQ(files_in(path.parent_path()).size(), c.segment_left ? 2u : 1u);
  }
  // A missing base is an I/O failure of the open.
  ScratchDir dir;
  auto made = append_encoded_delta_with_fsync(dir.path(), "idx", 0, {}, {}, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SpvfErrorKind::Io);
  EXPECT_EQ(made.error().os_error, ENOENT);
}

TEST(SpvfWriter, StreamsThatChangeBetweenPassesFailAndLeaveNoFile) {
  const std::string row = half_row({1, 2});
  const std::string wide = half_row({1, 2, 3});
  // The segment writer runs both callbacks twice, the ids for the header checksum and then for the
  // id section, the rows for their checksums and then for the payload. The two counts in a case
  // let the passes disagree with each other or with the declared two rows.
  struct Case {
    const char* name;
    int id_counts[2];   // ids yielded by the first and second id pass
    int row_counts[2];  // rows yielded by the checksum and payload passes
    bool wide_row;
    std::string error;
  };
  const Case cases[] = {
      {"ids first pass", {1, 2}, {2, 2}, false,
       "corrupt spvf sidecar: spvf writer id stream changed row count"},
      {"ids second pass", {2, 3}, {2, 2}, false,
       "corrupt spvf sidecar: spvf writer id stream changed row count"},
      {"checksum pass", {2, 2}, {1, 2}, false,
       "corrupt spvf sidecar: spvf writer checksum stream changed row count"},
      {"payload pass", {2, 2}, {2, 3}, false,
       "corrupt spvf sidecar: spvf writer payload stream changed row count"},
      {"row width", {2, 2}, {2, 2}, true,
       "corrupt spvf sidecar: spvf writer row has unexpected encoded length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    int id_pass = 0;
    int row_pass = 0;
    IdSource ids = [&](const IdVisitor& visit) -> SpvfResult<void> {
      // The pass counter is capped at index 1, so any pass after the second would repeat the
      // second count and not read beyond the array.
      const int n = c.id_counts[std::min(id_pass++, 1)];
      // An error from the visitor has to be handed back at once, since this is how the writer
      // stops a stream that yields too much.
      for (int i = 0; i < n; ++i) RETURN_IF_ERROR(visit(i));
      return {};
    };
    RowSource rows = [&](const RowVisitor& visit) -> SpvfResult<void> {
      const int n = c.row_counts[std::min(row_pass++, 1)];
      for (int i = 0; i < n; ++i) RETURN_IF_ERROR(visit(bytes_of(c.wide_row ? wide : row)));
      return {};
    };
    // The declared shape is two rows of two float16 values, four bytes a row. The wide row has six
    // bytes and fails on its length although the row counts agree.
    auto written = write_segment(dir / "seg.spvf", kBaseMagic, SpvfDtype::Float16, 2, 2,
                                 std::nullopt, true, ids, rows);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), c.error);
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

TEST(SpvfWriter, RestoreChecksIdentityBeforeWriting) {
  ScratchDir dir;
  auto manifest =
      record_encoded_base_with_fsync(dir.path(), "idx", 5, SpvfDtype::Float16, 1, {}, false);
  ASSERT_TRUE(manifest);
  const fs::path path = manifest_path(dir.path(), "idx", 5);
  // The file at the path is not even JSON. A restore replaces it from the manifest passed in and
  // does not need to read what was there.
  write_file(path, "garbage");
  // The manifest was made for epoch 5 and the call names epoch 6, so the identity check refuses
  // it.
  auto wrong = restore_manifest_with_fsync(dir.path(), "idx", 6, *manifest, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "spvf manifest index key or epoch does not match its path");
  EXPECT_EQ(read_file(path), "garbage");
  ASSERT_TRUE(restore_manifest_with_fsync(dir.path(), "idx", 5, *manifest, true));
  EXPECT_EQ(json_of(read_file(path)), *manifest);
}

}  // namespace
}  // namespace mirldb::storage::spvf_store
