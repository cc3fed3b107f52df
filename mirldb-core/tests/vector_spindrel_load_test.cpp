/*
 * Checks that loading a stored index replays its delta segments into exactly the index that was
 * changed in memory, and that inconsistent files or manifests are refused with the right error.
 * Store keeps a live index and, at each step, writes the same change as a segment and replaces its
 * manifest, so a load can be compared with the live rows. The refusal tests alter part of that
 * data before loading. The last tests give rows their chunk and document names, both when the load
 * reads the file and when it is handed an earlier read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "mirldb-core/src/vector/spindrel_load.h"
#include "mirldb-core/src/vector/stable_ids.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::vector {
namespace {

namespace fs = std::filesystem;
using spindrel::id_map::IdMapIndex;
using storage::spim_delta::SpimDeltaWrite;
using storage::testing::ScratchDir;

// Every index here uses 4 bits per value, so a row's codes take 32 * 4 / 8 = 16 bytes.
constexpr std::size_t kDim = 32;

// Draws from the caller's generator, so successive calls give different rows while a fixed seed
// still repeats the whole test.
std::vector<float> random_rows(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> rows(n * kDim);
  for (float& v : rows) v = normal(rng);
  return rows;
}

// A live index changed by the same steps that the deltas record, and the
// files of a base written before the changes plus one segment per step.
struct Store {
  // Declared before `base`, whose initializer uses it; members are initialized in declaration
  // order, so swapping the two would read an unconstructed directory.
  ScratchDir dir;
  fs::path base = dir / "g3.spim";
  IdMapIndex live = IdMapIndex::create(kDim, 4).value();
  json::Value manifest;
  std::mt19937 rng{7};
  std::uint64_t generation = 3;

  Store() {
    std::vector<std::uint64_t> ids(200);
    // The base holds 200 rows with ids 1000 to 1199; the tests rely on these numbers to choose
    // present and absent ids.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i;
    EXPECT_TRUE(live.add_with_ids_2d(random_rows(ids.size(), rng), kDim, ids));
    EXPECT_TRUE(live.write(base.string()));
    manifest = storage::spim_delta::record_base(base, live.n_vectors(),
                                                live.calibration_fingerprint(), false)
                   .value();
  }

  // Removes `removed`, then upserts `upserted` (present ids are overwritten)
  // in the live index, and appends the segment that records it.
  void step(std::vector<std::uint64_t> removed, std::vector<std::uint64_t> upserted) {
    // The count must equal the list's length, so a step may name only ids the live index holds.
    EXPECT_EQ(live.remove_many(removed), removed.size());
    if (!upserted.empty()) {
      EXPECT_TRUE(live.upsert_with_ids_2d(random_rows(upserted.size(), rng), kDim, upserted));
    }
    SpimDeltaWrite d;
    d.upsert_stable_ids = upserted;
    if (!upserted.empty()) {
      // Exported after the upsert, so the segment carries the very codes and scales the live index
      // now holds instead of encoding the floats a second time.
      auto [codes, scales] = live.export_encoded(upserted).value();
      d.upsert_codes = std::move(codes);
      d.upsert_scales = std::move(scales);
    }
    d.removed_stable_ids = removed;
    // Taken after both changes: the load compares it with the row count reached once the segment
    // is replayed.
    d.rows_after = live.n_vectors();
    d.calibration_fingerprint = live.calibration_fingerprint();
    // The counter is raised before use, so the first segment gets generation 4, one past the
    // starting 3. The returned manifest replaces the old one and is the one that lists the new
    // segment.
    manifest = storage::spim_delta::append_delta_arrays(base, d, ++generation, false).value();
  }

  // `i` counts from 0 and must be below the number of steps taken, since the file name is read
  // from the manifest's `deltas` list.
  fs::path segment(std::size_t i) const {
    return storage::spim_delta::delta_dir(base) /
           manifest.find("deltas")->as_array()[i].find("file_name")->as_string();
  }
};

// Overwrites the first member with this key, or appends one when there is none, so a case can also
// add a field the object lacked.
void set_member(json::Value& object, const std::string& key, json::Value value) {
  for (json::Member& m : object.as_object()) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.as_object().push_back({key, std::move(value)});
}

TEST(SpindrelLoad, BasePlusTwoDeltasEqualsTheLiveIndex) {
  Store s;
  // The first step goes from 200 to 197 rows, then overwrites 1005 and 1006 and appends 5000 and
  // 5001, making 199. The second removes one row added by the first and one base row, overwrites
  // 1003 and appends 6000, ending at 198.
  s.step({1000, 1001, 1199}, {1005, 1006, 5000, 5001});
  s.step({5000, 1002}, {1003, 6000});
  auto loaded = load_id_map_with_manifest(s.base, &s.manifest);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->n_vectors(), s.live.n_vectors());
  // Comparing slot order as well as ids shows that replay moved rows just as the live removals
  // did; search results are then compared exactly, scores included.
  EXPECT_EQ(loaded->slot_to_id(), s.live.slot_to_id());
  EXPECT_EQ(loaded->calibration_fingerprint(), s.live.calibration_fingerprint());
  std::vector<std::uint64_t> ids = s.live.slot_to_id();
  EXPECT_EQ(loaded->export_encoded(ids).value(), s.live.export_encoded(ids).value());
  const std::vector<float> queries = random_rows(5, s.rng);
  auto got = loaded->search_with_allowlist(queries, 10, std::nullopt).value();
  auto want = s.live.search_with_allowlist(queries, 10, std::nullopt).value();
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_EQ(got.scores, want.scores);
}

TEST(SpindrelLoad, WithoutDeltasTheBaseIsReturned) {
  Store s;
  const json::Value* none = nullptr;
  // Both a null manifest and one that records a base but no segments must load the base alone.
  for (const json::Value* manifest : {none, static_cast<const json::Value*>(&s.manifest)}) {
    auto loaded = load_id_map_with_manifest(s.base, manifest);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->slot_to_id(), s.live.slot_to_id());
  }
}

TEST(SpindrelLoad, MismatchesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Store&)> edit;
    CoreErrorCode code;
    std::string message;  // prefix; empty: loads
  };
  auto edit_base = [](Store& s, json::Value v) {
    for (json::Member& m : s.manifest.as_object()) {
      if (m.key == "base") set_member(m.value, "calibration_fingerprint", std::move(v));
    }
  };
  auto edit_entry = [](Store& s, std::size_t i, const std::string& key, json::Value v) {
    for (json::Member& m : s.manifest.as_object()) {
      if (m.key == "deltas") set_member(m.value.as_array()[i], key, std::move(v));
    }
  };
  // Writes a segment built by hand in place of segment 1 (manifest digests
  // are not consulted here).
  auto rewrite_first = [](Store& s, std::function<void(SpimDeltaWrite&)> change) {
    // By default this repeats what the first step recorded, removing 1000 and leaving 199 rows, so
    // each case breaks only what `change` sets.
    SpimDeltaWrite d;
    d.removed_stable_ids = {1000};
    d.rows_after = 199;
    d.calibration_fingerprint = s.live.calibration_fingerprint();
    change(d);
    ScratchDir other;
    // The segment is made beside a copy of the base in its own directory, then copied over the
    // real one. The zeros given to record_base stay in that directory's manifest, which the load
    // never sees.
    fs::copy_file(s.base, other / "g3.spim");
    storage::spim_delta::record_base(other / "g3.spim", 0, 0, false).value();
    auto m = storage::spim_delta::append_delta_arrays(other / "g3.spim", d, 4, false).value();
    fs::copy_file(storage::spim_delta::delta_dir(other / "g3.spim") / "delta-00000001.spd",
                  s.segment(0), fs::copy_options::overwrite_existing);
  };
  // Messages are matched as prefixes, which lets the missing-segment case leave out what follows
  // the colon. The case with wrong codes supplies 3 bytes where a row takes 16, and pins only the
  // error code.
  const std::vector<Case> cases = {
      {"base fingerprint differs", [&](Store& s) { edit_base(s, json::Value::from_u64(12345)); },
       CoreErrorCode::CorruptStore,
       "Spindrel delta replay rejected: base calibration fingerprint mismatch"},
      {"base fingerprint 0 skips the check",
       [&](Store& s) { edit_base(s, json::Value::from_u64(0)); }, CoreErrorCode::CorruptStore, ""},
      {"no base block", [&](Store& s) {
         std::erase_if(s.manifest.as_object(),
                       [](const json::Member& m) { return m.key == "base"; });
       }, CoreErrorCode::CorruptStore, ""},
      {"segment fingerprint differs",
       [&](Store& s) {
         rewrite_first(s, [](SpimDeltaWrite& d) { d.calibration_fingerprint ^= 1; });
       },
       CoreErrorCode::CorruptStore,
       "Spindrel delta replay rejected: segment calibration fingerprint mismatch"},
      {"removed id absent",
       [&](Store& s) {
         rewrite_first(s, [](SpimDeltaWrite& d) { d.removed_stable_ids = {424242}; });
       },
       CoreErrorCode::CorruptStore, "Spindrel delta replay rejected: removed-id count mismatch"},
      {"rows_after differs",
       [&](Store& s) { rewrite_first(s, [](SpimDeltaWrite& d) { d.rows_after = 7; }); },
       CoreErrorCode::CorruptStore, "Spindrel delta replay rejected: row count mismatch"},
      {"seq repeated", [&](Store& s) { edit_entry(s, 1, "seq", json::Value::from_u64(1)); },
       CoreErrorCode::CorruptStore, "Spindrel delta manifest has out-of-order segments"},
      {"first seq missing is not checked",
       [&](Store& s) { edit_entry(s, 0, "seq", json::Value("x")); }, CoreErrorCode::CorruptStore,
       ""},
      {"segment gone", [&](Store& s) { fs::remove(s.segment(0)); }, CoreErrorCode::Internal,
       "CorruptStore: Spindrel delta segment could not be read: "},
      {"segment damaged",
       [&](Store& s) {
         std::string b = storage::testing::read_file(s.segment(1));
         b.back() ^= 1;
         storage::testing::write_file(s.segment(1), b);
       },
       CoreErrorCode::Internal,
       "CorruptStore: Spindrel delta array removed_stable_ids failed checksum"},
      {"codes of the wrong length",
       [&](Store& s) {
         rewrite_first(s, [](SpimDeltaWrite& d) {
           d.removed_stable_ids = {};
           d.rows_after = 200;
           d.upsert_stable_ids = {1000};
           d.upsert_codes = {1, 2, 3};
           d.upsert_scales = {1.0f};
         });
       },
       CoreErrorCode::Internal, ""},
      {"base not a spim file",
       [&](Store& s) { storage::testing::write_file(s.base, "SPPI\x03"); }, CoreErrorCode::Internal,
       "not a SPIM file: wrong magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, because the edits damage files. Its two steps leave 199 and
    // then 198 rows: 1002 is already held, so upserting it adds none.
    Store s;
    s.step({1000}, {});
    s.step({1001}, {1002});
    c.edit(s);
    auto loaded = load_id_map_with_manifest(s.base, &s.manifest);
    // An empty message means success only together with CorruptStore; with Internal it still
    // expects a refusal whose text is left open.
    if (c.message.empty() && c.code == CoreErrorCode::CorruptStore) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->slot_to_id(), s.live.slot_to_id());
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().code, c.code) << loaded.error();
      EXPECT_EQ(loaded.error().message.rfind(c.message, 0), 0u) << loaded.error().message;
    }
  }
}

TEST(SpindrelLoad, RemovingAnIdTwiceAcrossSegmentsIsRefused) {
  Store s;
  s.step({1000}, {});
  // The second segment claims to remove the same id again.
  SpimDeltaWrite d;
  d.removed_stable_ids = {1000};
  // The live index is untouched by this segment, so the count of 199 and the fingerprint are as
  // the load expects and only the repeated removal can cause the refusal.
  d.rows_after = s.live.n_vectors();
  d.calibration_fingerprint = s.live.calibration_fingerprint();
  s.manifest = storage::spim_delta::append_delta_arrays(s.base, d, 9, false).value();
  auto loaded = load_id_map_with_manifest(s.base, &s.manifest);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Spindrel delta replay rejected: removed-id count mismatch");
}

TEST(SpindrelLoad, UpsertOfAPresentIdOverwritesInPlace) {
  Store s;
  s.step({}, {1010});
  auto loaded = load_id_map_with_manifest(s.base, &s.manifest);
  ASSERT_TRUE(loaded) << loaded.error();
  // Id 1010 is in the base, so the count stays 200 and the row keeps its slot while its codes
  // change to the new vector's.
  EXPECT_EQ(loaded->n_vectors(), 200u);
  EXPECT_EQ(loaded->slot_of(1010), s.live.slot_of(1010));
  const std::uint64_t id = 1010;
  EXPECT_EQ(loaded->export_encoded({&id, 1}).value(), s.live.export_encoded({&id, 1}).value());
}

// A stored index whose rows are held under the stable ids of `chunk_ids`
// (in a shuffled slot order) against the chunk names a committed state lists:
// each row is named by its chunk, and any mismatch is refused in the order
// the checks are documented.
TEST(SpindrelLoad, NativeIndexNamesTheRowsOfTheCommittedChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> stored;  // chunk ids whose rows the file holds
    std::vector<std::pair<std::string, std::string>> listed;  // (chunk, document)
    std::uint64_t dim = kDim;
    std::string error = {};  // empty: loads
    ChunkVectors vectors = ChunkVectors::kElsewhere;
    CoreErrorCode code = CoreErrorCode::CorruptStore;
  };
  const std::vector<std::string> abc = {"a", "b", "c", "d", "e"};
  // Both dimension cases list one chunk for five rows, so they also show that the dimension is
  // checked before the count. In the last case the second "d" derives a different id, so the names
  // match the rows in number but one id is not in the file.
  const std::vector<Case> cases = {
      {"exact", abc, {{"a", "d1"}, {"b", "d1"}, {"c", "d2"}, {"d", "d3"}, {"e", "d2"}}},
      // A repeated chunk id takes the next free id for its second row, and
      // looks up the later row.
      {"repeated chunk id", {"a", "a", "b"}, {{"a", "d1"}, {"a", "d2"}, {"b", "d3"}}},
      {"dimension", abc, {{"a", "d1"}}, 16,
       "persisted Spindrel dimension does not match the committed state"},
      // Vectors taken from the rows: the dimension is checked first, as the
      // state's.
      {"dimension, vectors from the rows", abc, {{"a", "d1"}}, 16,
       "persisted Spindrel dimension does not match JSON state", ChunkVectors::kFromRows,
       CoreErrorCode::InvalidArgument},
      {"fewer chunks, vectors from the rows", abc, {{"a", "d1"}, {"b", "d1"}}, kDim,
       "persisted Spindrel row count does not match the committed state's chunks",
       ChunkVectors::kFromRows},
      {"exact, vectors from the rows", abc,
       {{"a", "d1"}, {"b", "d1"}, {"c", "d2"}, {"d", "d3"}, {"e", "d2"}}, kDim, "",
       ChunkVectors::kFromRows},
      {"fewer chunks", abc, {{"a", "d1"}, {"b", "d1"}},
       kDim, "persisted Spindrel row count does not match the committed state's chunks"},
      {"another chunk", abc, {{"a", "d1"}, {"b", "d1"}, {"c", "d2"}, {"d", "d3"}, {"x", "d2"}},
       kDim, "committed state lists a chunk absent from the persisted Spindrel index"},
      {"one chunk twice", abc, {{"a", "d1"}, {"b", "d1"}, {"c", "d2"}, {"d", "d3"}, {"d", "d2"}},
       kDim, "committed state lists a chunk absent from the persisted Spindrel index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path base = dir / "g1.spim";
    std::vector<std::uint64_t> ids = stable_uint64_ids_for_chunk_ids(c.stored);
    std::mt19937 rng(3);
    // Slot order is shuffled so that names matched by position instead of by id would show up as
    // wrong.
    std::shuffle(ids.begin(), ids.end(), rng);
    IdMapIndex stored = IdMapIndex::create(kDim, 4).value();
    ASSERT_TRUE(stored.add_with_ids_2d(random_rows(ids.size(), rng), kDim, ids));
    ASSERT_TRUE(stored.write(base.string()));

    std::vector<ChunkName> names;
    std::vector<std::string> listed_chunks;
    for (const auto& [chunk, document] : c.listed) {
      names.push_back({chunk, document});
      listed_chunks.push_back(chunk);
    }
    // The same whether the load reads the file or is handed what was read.
    for (const bool read_before : {false, true}) {
      SCOPED_TRACE(read_before ? "read before" : "read by the load");
      auto loaded = read_before ? name_native_index(load_id_map_with_manifest(base, nullptr),
                                                    names, c.dim, c.vectors)
                                : load_native_index(base, nullptr, names, c.dim, c.vectors);
      if (!c.error.empty()) {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, c.code);
        EXPECT_EQ(loaded.error().message, c.error);
        continue;
      }
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->index().slot_to_id(), stored.slot_to_id());
      EXPECT_EQ(loaded->named_row_count(), names.size());
      const std::vector<std::uint64_t> listed_ids =
          stable_uint64_ids_for_chunk_ids(listed_chunks);
      // Later entries overwrite earlier ones, so a repeated chunk id is expected to resolve to the
      // id of its last row.
      std::map<std::string, std::uint64_t> latest;
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(loaded->chunk_id_of(listed_ids[i]), names[i].chunk_id);
        EXPECT_EQ(loaded->document_id_of(listed_ids[i]), names[i].document_id);
        latest[c.listed[i].first] = listed_ids[i];
      }
      for (const auto& [chunk, id] : latest) EXPECT_EQ(loaded->stable_id_of(chunk), id) << chunk;
    }
  }
}

TEST(SpindrelLoad, AFailedReadHandedToTheNamingIsItsError) {
  ScratchDir dir;
  const fs::path missing = dir / "g1.spim";
  const std::vector<ChunkName> names = {{"a", "d1"}};
  // Both routes open the same missing file; handing over a failed read must pass its code and
  // message through unchanged.
  auto read_by_load = load_native_index(missing, nullptr, names, kDim, ChunkVectors::kElsewhere);
  auto handed = name_native_index(load_id_map_with_manifest(missing, nullptr), names, kDim,
                                  ChunkVectors::kElsewhere);
  ASSERT_FALSE(read_by_load);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().code, read_by_load.error().code);
  EXPECT_EQ(handed.error().message, read_by_load.error().message);
}

}  // namespace
}  // namespace mirldb::vector
