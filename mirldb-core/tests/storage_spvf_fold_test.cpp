// Keeping a resident reader current with new deltas, and folding an epoch
// into the base of the next.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "mirldb-core/src/storage/spvf_fold.h"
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

// int8 rows (dim 2): scale 1.0, then two codes naming the id and the write.
std::string row_for(std::uint64_t id, int tag) {
  // 0x3F800000 is the bit pattern of the float 1.0, so a row is six bytes: four of scale, then one
  // per code. Both casts keep only the low byte, so ids 1 and 257 would give equal rows; ids and
  // tags here stay small.
  std::string row = le32(0x3F800000u);
  row.push_back(static_cast<char>(id));
  row.push_back(static_cast<char>(tag));
  return row;
}

// Owns the strings behind the rows it returns, so it must outlive the write call that reads them.
struct Writes {
  std::deque<std::string> keep;  // rows stay where they are as it grows
  std::vector<EncodedRow> rows(std::initializer_list<std::pair<std::uint64_t, int>> items) {
    std::vector<EncodedRow> out;
    for (auto [id, tag] : items) {
      keep.push_back(row_for(id, tag));
      out.push_back({id, bytes_of(keep.back())});
    }
    return out;
  }
};

// Rows are stored in the order of items. A failed write aborts the process, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
json::Value base_of(const fs::path& dir, std::initializer_list<std::pair<std::uint64_t, int>> items,
                    std::uint64_t epoch = 0) {
  Writes w;
  auto manifest =
      record_encoded_base_with_fsync(dir, "idx", epoch, SpvfDtype::Int8, 2, w.rows(items), false);
  if (!manifest) std::abort();
  return *manifest;
}

// The store numbers deltas itself: the first one appended to an epoch gets seq 0, the next seq 1.
// Call order therefore decides which write of an id is the newest.
json::Value delta_of(const fs::path& dir, std::initializer_list<std::pair<std::uint64_t, int>> items,
                     std::vector<std::uint64_t> tombstones, std::uint64_t epoch = 0) {
  Writes w;
  auto manifest =
      append_encoded_delta_with_fsync(dir, "idx", epoch, w.rows(items), tombstones, false);
  if (!manifest) std::abort();
  return *manifest;
}

// Builds the expected segment without going through the fold or the writer. Callers compare whole
// files, so items must be listed in the order the fold emits them.
std::string folded_bytes(std::vector<std::pair<std::uint64_t, int>> items) {
  std::vector<std::uint64_t> ids;
  std::vector<std::string> rows;
  for (auto [id, tag] : items) {
    ids.push_back(id);
    rows.push_back(row_for(id, tag));
  }
  return segment_bytes("QZVFB001", header_text("int8", 2, ids), ids, rows);
}

// Id 2 is deleted by delta 0. Id 4 arrives in delta 0 and is deleted by delta 1, which also
// rewrites id 1. That leaves ids 3 and 1, hence a row count of 2.
TEST(SpvfFold, WorkedExampleKeepsNewestRowsAndDropsTombstones) {
  ScratchDir dir;
  base_of(dir.path(), {{1, 0}, {2, 0}, {3, 0}});
  delta_of(dir.path(), {{4, 1}}, {2});
  delta_of(dir.path(), {{1, 2}}, {4});
  auto folded = fold_with_fsync(dir.path(), "idx", 0, true);
  ASSERT_TRUE(folded) << folded.error();
  // 3 from the base, then 1 from delta 1.
  EXPECT_EQ(read_file(dir / "idx.gen/vf1.spvf"), folded_bytes({{3, 0}, {1, 2}}));
  EXPECT_EQ(*folded->find("base")->find("row_count"), json::Value::from_u64(2));
  EXPECT_EQ(*folded->find("vf_epoch"), json::Value::from_u64(1));
  // Nothing stood at epoch 1 before this fold, so its numbering starts at 0;
  // EpochLimitsAndCarriedSequence covers a target that already has a manifest.
  EXPECT_EQ(*folded->find("next_seq"), json::Value::from_u64(0));
  EXPECT_TRUE(folded->find("deltas")->as_array().empty());
  auto reader = SpvfReader::open(dir.path(), *folded);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->sidecar_rows(), 2u);
  EXPECT_EQ(reader->tombstones(), 0u);
  // Epoch 0 is untouched.
  EXPECT_TRUE(SpvfReader::open(dir.path(), json_of(read_file(manifest_path(dir.path(), "idx", 0)))));
}

// The ids are deliberately unsorted: equal bytes show that the fold keeps the base's row order,
// and that a segment holds nothing that differs between the two epochs.
TEST(SpvfFold, WithoutDeltasTheBaseIsRewrittenAsIs) {
  ScratchDir dir;
  base_of(dir.path(), {{5, 0}, {1, 0}, {9, 0}});
  auto folded = fold_with_fsync(dir.path(), "idx", 0, false);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_EQ(read_file(dir / "idx.gen/vf1.spvf"), read_file(dir / "idx.gen/vf0.spvf"));
}

// Id 1 is deleted and no row of delta 0 survives. Output follows segment order, not id order, so 8
// from delta 1 comes before 7 from delta 2.
TEST(SpvfFold, RepeatedRewritesKeepOnlyTheNewest) {
  ScratchDir dir;
  base_of(dir.path(), {{1, 0}});
  delta_of(dir.path(), {{7, 1}, {8, 1}}, {});
  delta_of(dir.path(), {{8, 2}}, {});
  delta_of(dir.path(), {{7, 3}}, {1});
  auto folded = fold_with_fsync(dir.path(), "idx", 0, false);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_EQ(read_file(dir / "idx.gen/vf1.spvf"), folded_bytes({{8, 2}, {7, 3}}));
}

TEST(SpvfFold, OnlyKeptRowsAreChecksumTested) {
  ScratchDir dir;
  base_of(dir.path(), {{1, 0}, {2, 0}, {3, 0}});
  delta_of(dir.path(), {{2, 1}}, {});
  // Opened for the layout of the base only: its row offset and stride locate the bytes to damage
  // below.
  auto reader = SpvfReader::open(dir.path(), json_of(read_file(manifest_path(dir.path(), "idx", 0))));
  ASSERT_TRUE(reader);
  const fs::path base = dir / "idx.gen/vf0.spvf";
  std::string bytes = read_file(base);
  const std::uint64_t stride = reader->base().stride;
  // Row 1 (id 2) is rewritten by the delta: its damage does not matter.
  bytes[reader->base().rows_offset + stride * 1 + 4] ^= 1;
  write_file(base, bytes);
  ASSERT_TRUE(fold_with_fsync(dir.path(), "idx", 0, false));
  // Row 2 (id 3) is kept: its damage fails the fold, which writes nothing.
  fs::remove_all(dir / "idx.gen/vf1.spvf.spvf-delta");
  // The fold above succeeded and left this segment behind; unless it is removed, the existence
  // check at the end could not show that the failed fold wrote nothing.
  fs::remove(dir / "idx.gen/vf1.spvf");
  // Offset 5 in the row is its second code, after four scale bytes and the first code. The earlier
  // damage to row 1 is still in bytes, yet the error names only id 3.
  bytes[reader->base().rows_offset + stride * 2 + 5] ^= 1;
  write_file(base, bytes);
  auto folded = fold_with_fsync(dir.path(), "idx", 0, false);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().to_string(),
            "corrupt spvf sidecar: spvf fold found corrupt source row for stable id 3");
  EXPECT_FALSE(fs::exists(dir / "idx.gen/vf1.spvf"));
  EXPECT_FALSE(fs::exists(dir / "idx.gen/vf1.spvf.tmp"));
}

TEST(SpvfFold, EpochLimitsAndCarriedSequence) {
  ScratchDir dir;
  // The largest 64-bit epoch can hold a base, but the next one would wrap to 0, so only the fold
  // is refused.
  const std::uint64_t last = ~0ull;
  base_of(dir.path(), {{1, 0}}, last);
  auto folded = fold_with_fsync(dir.path(), "idx", last, false);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().to_string(), "invalid spvf input: spvf epoch overflow");

  base_of(dir.path(), {{1, 0}}, 4);
  const fs::path next = manifest_path(dir.path(), "idx", 5);
  fs::create_directories(next.parent_path());
  // A manifest with nothing but next_seq is enough for the fold to carry the number over: the new
  // epoch continues at 31 instead of restarting at 0.
  write_file(next, "{\"next_seq\": 31}");
  folded = fold_with_fsync(dir.path(), "idx", 4, false);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_EQ(*folded->find("next_seq"), json::Value::from_u64(31));

  // Epoch 9 was never recorded, and a missing source is reported as an I/O error rather than as
  // corruption.
  auto missing = fold_with_fsync(dir.path(), "idx", 9, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SpvfErrorKind::Io);
}

// The resident reader takes in one segment per round while a fresh one recomputes everything from
// the manifest. Drawing from only 12 ids makes rewrites, repeated deletes, returning ids and
// tombstones for absent ids frequent, which is where incremental counts could drift.
TEST(SpvfResident, MergedCountsEqualThoseOfAFreshOpen) {
  ScratchDir dir;
  std::mt19937_64 rng(7);
  json::Value manifest = base_of(dir.path(), {{1, 0}, {2, 0}, {3, 0}, {5, 0}, {8, 0}});
  auto resident = SpvfReader::open(dir.path(), manifest);
  ASSERT_TRUE(resident);
  for (int round = 0; round < 40; ++round) {
    std::map<std::uint64_t, bool> touched;
    // Zero to four draws, so some rounds append an empty delta, which must still load and merge.
    const int n = static_cast<int>(rng() % 5);
    // A repeated id overwrites its earlier draw, so no delta both writes and deletes the same id.
    for (int i = 0; i < n; ++i) touched[rng() % 12] = rng() % 2 == 0;
    std::vector<std::string> keep;
    // Without the reserve, growth could move the short strings and leave earlier entries of rows
    // pointing at freed memory.
    keep.reserve(touched.size());
    std::vector<EncodedRow> rows;
    std::vector<std::uint64_t> tombstones;
    for (auto [id, up] : touched) {
      if (!up) {
        tombstones.push_back(id);
        continue;
      }
      // Tagging with the round makes each rewrite's bytes distinct, so a stale row shows up in the
      // fetch comparison.
      keep.push_back(row_for(id, round));
      rows.push_back({id, bytes_of(keep.back())});
    }
    auto next = append_encoded_delta_with_fsync(dir.path(), "idx", 0, rows, tombstones, false);
    ASSERT_TRUE(next) << next.error();
    manifest = *next;
    auto loaded = load_latest_delta_segment(dir.path(), "idx", 0, manifest);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(resident->append_delta_segment(std::move(*loaded)));

    auto fresh = SpvfReader::open(dir.path(), manifest);
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_EQ(resident->sidecar_rows(), fresh->sidecar_rows()) << round;
    ASSERT_EQ(resident->tombstones(), fresh->tombstones()) << round;
    ASSERT_EQ(resident->overlay(), fresh->overlay()) << round;
    ASSERT_EQ(resident->last_delta_seq(), fresh->last_delta_seq());
    std::vector<std::uint64_t> all(12);
    std::iota(all.begin(), all.end(), 0);
    // Comparing the vectors of pairs also checks that both readers return entries in the same
    // order, not just the same rows.
    std::vector<std::pair<std::size_t, std::optional<std::vector<float>>>> a, b;
    for (auto& e : resident->fetch_rows(all)) a.emplace_back(e.position, e.row);
    for (auto& e : fresh->fetch_rows(all)) b.emplace_back(e.position, e.row);
    ASSERT_EQ(a, b) << round;
  }
}

TEST(SpvfResident, RefusedMergesLeaveTheReaderAsItWas) {
  ScratchDir dir;
  base_of(dir.path(), {{1, 0}});
  delta_of(dir.path(), {}, {77});
  json::Value manifest = delta_of(dir.path(), {{2, 1}}, {1});
  auto reader = SpvfReader::open(dir.path(), manifest);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->tombstones(), 2u);  // 77 was never stored, and still counts
  EXPECT_EQ(reader->sidecar_rows(), 1u);

  // The newest delta of this manifest is seq 1, which the reader already holds, so merging it
  // again is out of order.
  auto same = load_latest_delta_segment(dir.path(), "idx", 0, manifest);
  ASSERT_TRUE(same);
  auto refused = reader->append_delta_segment(std::move(*same));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "spvf resident reader received an out-of-order segment");
  EXPECT_EQ(reader->deltas().size(), 2u);
  EXPECT_EQ(reader->last_delta_seq(), 1u);

  // A delta of another dim, handed over directly.
  const std::string none = "[]";
  const fs::path foreign = dir / "foreign.spfd";
  write_file(foreign, segment_bytes("QZVFD001", header_text("int8", 3, {4}, &none), {4},
                                    {le32(0x3F800000u) + "abc"}));
  // The file is valid by itself, with a scale and three codes for dim 3. The mismatch only appears
  // against the reader's dim 2.
  auto segment = read_index(foreign, kDeltaMagic, true, std::nullopt);
  ASSERT_TRUE(segment) << segment.error();
  // 9 lies beyond the reader's last sequence number 1, so the order check passes and the dim is
  // what gets refused.
  refused = reader->append_delta_segment(LoadedDeltaSegment{"foreign.spfd", std::move(*segment), 9});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "spvf delta segment has incompatible dtype or dim: foreign.spfd");
  EXPECT_EQ(reader->deltas().size(), 2u);
  EXPECT_EQ(reader->sidecar_rows(), 1u);
  EXPECT_EQ(reader->tombstones(), 2u);

  // A reader without deltas accepts any sequence number.
  ScratchDir other;
  json::Value first = base_of(other.path(), {{1, 0}});
  auto bare = SpvfReader::open(other.path(), first);
  ASSERT_TRUE(bare);
  // Written after bare was opened, so that reader still has no last sequence number to compare
  // with.
  json::Value with_delta = delta_of(other.path(), {{3, 0}}, {});
  auto loaded = load_latest_delta_segment(other.path(), "idx", 0, with_delta);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(bare->append_delta_segment(std::move(*loaded)));
  EXPECT_EQ(bare->sidecar_rows(), 2u);
}

TEST(SpvfResident, LoadingTheNewestDeltaChecksItsEntry) {
  ScratchDir dir;
  const json::Value manifest = base_of(dir.path(), {{1, 0}});
  const json::Value with_delta = delta_of(dir.path(), {{2, 0}}, {});
  // Replaces one existing field in the newest delta entry of a copied manifest; a key that is not
  // there changes nothing. The segment on disk stays intact, so each refusal comes from the entry
  // alone.
  auto edited = [&](const std::string& key, json::Value value) {
    json::Value copy = with_delta;
    for (json::Member& m : copy.as_object()) {
      if (m.key != "deltas") continue;
      for (json::Member& e : m.value.as_array().back().as_object()) {
        if (e.key == key) e.value = value;
      }
    }
    return copy;
  };
  struct Case {
    json::Value manifest;
    std::string message;
  };
  // Each edited case changes a single field, so one check is hit at a time. A seq of -1 is present
  // but not an unsigned number, and is reported as missing. The digest of 64 letters has the right
  // length and fails only against the file's contents.
  const Case cases[] = {
      {manifest, "spvf manifest has no delta segment to load"},
      {edited("seq", json::Value::from_i64(-1)), "spvf delta entry is missing seq"},
      {edited("file_name", ".."), "spvf delta entry has invalid file_name"},
      {edited("sha256", ""), "spvf delta entry is missing sha256"},
      {edited("sha256", std::string(64, 'a')),
       "spvf delta segment failed checksum: delta-00000000.spfd"},
  };
  for (const Case& c : cases) {
    auto loaded = load_latest_delta_segment(dir.path(), "idx", 0, c.manifest);
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(loaded.error().message, c.message);
  }
  // The manifest is intact but describes epoch 0, so asking for epoch 1 is refused rather than
  // loading the other epoch's delta.
  auto wrong_epoch = load_latest_delta_segment(dir.path(), "idx", 1, with_delta);
  ASSERT_FALSE(wrong_epoch);
  EXPECT_EQ(wrong_epoch.error().message, "spvf manifest index key or epoch does not match its path");
}

}  // namespace
}  // namespace mirldb::storage::spvf_store
