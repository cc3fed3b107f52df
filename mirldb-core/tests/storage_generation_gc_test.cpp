#include <gtest/gtest.h>

#include <set>

#include "base/src/file_io.h"
#include "mirldb-core/src/storage/generation_gc.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_file;

const char* const kBaseSuffixes[] = {".json", ".spim", ".sptext", ".splex", ".spmv", ".spann"};
const char* const kDeltaSuffixes[] = {".json.json-delta", ".spim.spim-delta",
                                      ".sptext.sptext-delta", ".splex.splex-delta",
                                      ".spmv.spmv-delta"};

// Every base file and delta directory (with a segment in it) of generation n.
void make_generation(const fs::path& gen, std::uint64_t n) {
  const std::string stem = "g" + std::to_string(n);
  fs::create_directories(gen);
  for (const char* suffix : kBaseSuffixes) write_file(gen / (stem + suffix), "x");
  for (const char* suffix : kDeltaSuffixes) {
    fs::create_directories(gen / (stem + suffix));
    write_file(gen / (stem + suffix) / "manifest.json", "{}");
  }
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(GenerationGc, ParsesSnapshotNames) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> n;
  } cases[] = {
      {"g7.json", 7},       {"g+7.json", 7},      {"g007.json", 7},
      {"g0.json", 0},       {"g18446744073709551615.json", UINT64_MAX},
      {"g.json", {}},       {"gx.json", {}},      {"g-1.json", {}},
      {"g+.json", {}},      {"g18446744073709551616.json", {}},
      {"g5.json.tmp", {}},  {"g5.spim", {}},      {"G5.json", {}},
      {"g 5.json", {}},     {"g5.json.json-delta", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_generation_snapshot_name(c.name), c.n) << c.name;
  }
}

// Generations 1 to 9 present: the four highest stay, and the current one
// wherever it lies; every file of the others goes, multi-vector sidecars
// included, while epochs, temporaries and foreign entries stay.
TEST(GenerationGc, KeepsFourHighestAndCurrent) {
  const struct {
    std::uint64_t current;
    std::set<std::uint64_t> kept;
  } cases[] = {{9, {6, 7, 8, 9}}, {3, {3, 6, 7, 8, 9}}, {12, {6, 7, 8, 9, 12}}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path gen = dir / "k.gen";
    for (std::uint64_t n = 1; n <= 9; ++n) make_generation(gen, n);
    fs::create_directories(gen / "vf2.spvf.spvf-delta");
    write_file(gen / "vf2.spvf", "v");
    write_file(gen / "g2.json.tmp", "t");
    write_file(gen / "g4.spim.tmp", "t");
    write_file(gen / "notes", "n");
    write_file(dir / "k.commit.json", "{}");

    ASSERT_TRUE(gc_after_base_rewrite(dir.path(), "k", c.current));

    std::set<std::string> expected{"vf2.spvf", "vf2.spvf.spvf-delta", "g2.json.tmp",
                                   "g4.spim.tmp", "notes"};
    for (std::uint64_t n : c.kept) {
      if (n > 9) continue;
      for (const char* suffix : kBaseSuffixes) expected.insert("g" + std::to_string(n) + suffix);
      for (const char* suffix : kDeltaSuffixes) expected.insert("g" + std::to_string(n) + suffix);
    }
    EXPECT_EQ(entries(gen), expected) << "current " << c.current;
    EXPECT_TRUE(fs::exists(dir / "k.commit.json"));
  }
}

TEST(GenerationGc, EdgeCases) {
  ScratchDir dir;
  // No generation directory, or a file in its place: nothing to do.
  EXPECT_TRUE(gc_after_base_rewrite(dir.path(), "k", 1));
  write_file(dir / "f.gen", "x");
  EXPECT_TRUE(gc_after_base_rewrite(dir.path(), "f", 1));

  // Only the current generation: untouched.
  const fs::path gen = dir / "k.gen";
  make_generation(gen, 4);
  const std::set<std::string> one = entries(gen);
  ASSERT_TRUE(gc_after_base_rewrite(dir.path(), "k", 4));
  EXPECT_EQ(entries(gen), one);

  // Files of a generation whose snapshot is gone never count; a collected
  // generation missing some files loses the rest.
  make_generation(gen, 1);
  fs::remove(gen / "g1.json");
  for (std::uint64_t n : {5, 6, 7}) make_generation(gen, n);
  write_file(gen / "g0.json", "x");
  ASSERT_TRUE(gc_after_base_rewrite(dir.path(), "k", 7));
  EXPECT_FALSE(fs::exists(gen / "g0.json"));
  EXPECT_TRUE(fs::exists(gen / "g1.spim"));
  EXPECT_TRUE(fs::exists(gen / "g4.json"));
}

// A link standing in the place of a delta directory or a base file is
// removed itself; what it points at, outside the store, stays.
TEST(GenerationGc, UnlinksLinksWithoutFollowingThem) {
  ScratchDir dir;
  ScratchDir outside;
  write_file(outside / "precious", "keep");
  const fs::path gen = dir / "k.gen";
  for (std::uint64_t n = 1; n <= 5; ++n) make_generation(gen, n);
  fs::remove_all(gen / "g1.spmv.spmv-delta");
  fs::create_directory_symlink(outside.path(), gen / "g1.spmv.spmv-delta");
  fs::remove(gen / "g1.spann");
  fs::create_symlink(outside / "precious", gen / "g1.spann");

  ASSERT_TRUE(gc_after_base_rewrite(dir.path(), "k", 5));
  EXPECT_FALSE(fs::exists(fs::symlink_status(gen / "g1.spmv.spmv-delta")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(gen / "g1.spann")));
  EXPECT_EQ(testing::read_file(outside / "precious"), "keep");
}

// Removals that fail leave the snapshot to the last, so the generation still
// counts and the next collection removes what is left of it.
TEST(GenerationGc, CollectionCutShortIsFinishedNextTime) {
  ScratchDir dir;
  const fs::path gen = dir / "k.gen";
  for (std::uint64_t n = 1; n <= 5; ++n) make_generation(gen, n);
  {
    base::file::FaultPlan plan(1, EIO);
    plan.only = base::file::Step::kUnlink;
    plan.sticky = true;
    base::file::FaultInjector fault(plan);
    ASSERT_TRUE(gc_after_base_rewrite(dir.path(), "k", 5));
  }
  EXPECT_FALSE(fs::exists(gen / "g1.spim"));
  EXPECT_TRUE(fs::exists(gen / "g1.json"));
  EXPECT_TRUE(fs::exists(gen / "g1.spann"));
  ASSERT_TRUE(gc_after_base_rewrite(dir.path(), "k", 5));
  for (const std::string& name : entries(gen)) EXPECT_FALSE(name.starts_with("g1.")) << name;
}

TEST(GenerationGc, UnlistableDirectoryRemovesNothing) {
  ScratchDir dir;
  const fs::path gen = dir / "k.gen";
  for (std::uint64_t n = 1; n <= 6; ++n) make_generation(gen, n);
  CoreResult<void> collected;
  {
    base::file::FaultPlan plan(0, EACCES);
    plan.only = base::file::Step::kOpen;
    base::file::FaultInjector fault(plan);
    collected = gc_after_base_rewrite(dir.path(), "k", 6);
  }
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message,
            "generation directory could not be read: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(gen / "g1.json"));
  EXPECT_TRUE(fs::exists(gen / "g1.spmv"));
}

}  // namespace
}  // namespace mirldb::storage
