// Every file step of a base or delta commit failing in turn: a commit that
// reports failure leaves the previous commit live byte for byte, and one that
// reports success (a failure after its commit point) is live and said so on
// standard error. Either way the store loads and a retry commits.
#include <gtest/gtest.h>

#include <functional>

#include "base/src/file_io.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/generation_commit.h"
#include "mirldb-core/src/storage/generation_delta.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "mirldb-core/tests/storage_generation_test_support.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using base::file::FaultInjector;
using base::file::FaultPlan;
using testing::ScratchDir;

using Commit = std::function<CoreResult<json::Value>(const fs::path&, bool durable)>;

// Generation 2 live: base 1 and one delta.
void prepare(const fs::path& dir) {
  ASSERT_TRUE(write_generation_commit(dir, testing::model_base("k", 1, true), false));
  ASSERT_TRUE(write_generation_delta(dir, testing::model_delta("k", 1, 2, true), false));
}

// The generation the store loads at, or 0 when it does not load the model.
std::uint64_t loaded_generation(const fs::path& dir) {
  auto manifest = commit_manifest::read_commit_manifest(dir / "k.commit.json");
  if (!manifest || !*manifest) return 0;
  auto store = load_generation_store(dir, **manifest);
  if (!store) return 0;
  const bool model = json::py_canonical_json(store->state) ==
                         json::py_canonical_json(testing::model_state(store->generation)) &&
                     testing::holds_model_sidecars(*store, store->generation);
  return model ? store->generation : 0;
}

void fail_each_step(const char* name, const Commit& commit) {
  for (bool durable : {false, true}) {
    std::uint64_t steps = 0;
    {
      ScratchDir dir(testing::memory_scratch_root());
      prepare(dir.path());
      FaultInjector counter;
      ASSERT_TRUE(commit(dir.path(), durable)) << name;
      steps = counter.steps();
    }
    ASSERT_GT(steps, 8u) << name;
    int reported = 0, after_commit_point = 0;
    for (std::uint64_t nth = 0; nth < steps; ++nth) {
      for (int variant = 0; variant < 3; ++variant) {
        FaultPlan plan(nth, variant == 0 ? EIO : ENOSPC);
        plan.torn_write = variant == 1;
        plan.sticky = variant == 2;
        ScratchDir dir(testing::memory_scratch_root());
        prepare(dir.path());
        const std::string before = testing::read_file(dir / "k.commit.json");
        ::testing::internal::CaptureStderr();
        CoreResult<json::Value> result;
        {
          FaultInjector fault(plan);
          result = commit(dir.path(), durable);
          ASSERT_TRUE(fault.fired()) << name << " step " << nth;
        }
        const std::string warned = ::testing::internal::GetCapturedStderr();
        const std::string where = std::string(name) + " step " + std::to_string(nth) +
                                  " variant " + std::to_string(variant);
        const std::uint64_t live = loaded_generation(dir.path());
        if (!result) {
          ++reported;
          if (warned.find("could not be undone") == std::string::npos) {
            EXPECT_EQ(testing::read_file(dir / "k.commit.json"), before) << where;
            EXPECT_EQ(live, 2u) << where;
          } else {
            // Only a dead disk can keep a failed commit from being undone.
            EXPECT_EQ(variant, 2) << where;
            EXPECT_TRUE(live == 2 || live == 3) << where;
          }
        } else {
          // A failed read that the commit could do without, or a failure
          // after the commit point, which is told on standard error.
          EXPECT_EQ(live, 3u) << where;
          if (!warned.empty()) {
            ++after_commit_point;
            EXPECT_TRUE(warned.starts_with("mirldb: ")) << where << ": " << warned;
          }
        }
        // The store takes the commit again once the fault is gone.
        if (live == 2) {
          ASSERT_TRUE(commit(dir.path(), durable)) << where;
          EXPECT_EQ(loaded_generation(dir.path()), 3u) << where;
        }
      }
    }
    EXPECT_GT(reported, 0) << name;
    if (std::string_view(name) == "base") {
      EXPECT_GT(after_commit_point, 0) << name;
    }
  }
}

TEST(GenerationFaults, EachStepOfABaseCommitFailsInTurn) {
  fail_each_step("base", [](const fs::path& dir, bool durable) {
    return write_generation_commit(dir, testing::model_base("k", 3, true), durable);
  });
}

TEST(GenerationFaults, EachStepOfADeltaCommitFailsInTurn) {
  fail_each_step("delta", [](const fs::path& dir, bool durable) {
    return write_generation_delta(dir, testing::model_delta("k", 1, 3, true), durable);
  });
}

// Without durability a commit flushes nothing at all.
// The first manifest of a pre-generation store replaces the link standing in
// its place: whichever step fails, a failed commit leaves that link as it
// was, so the store still opens in its older layout.
TEST(GenerationFaults, FailedFirstManifestKeepsThePreGenerationLink) {
  const json::Value body = testing::model_base("k", 1, true).state_snapshot;
  std::uint64_t steps = 0;
  {
    ScratchDir dir(testing::memory_scratch_root());
    fs::create_symlink("nowhere", dir / "k.commit.json");
    FaultInjector counter;
    ASSERT_TRUE(replace_commit_manifest(dir.path(), "k", body, true));
    steps = counter.steps();
  }
  ASSERT_GT(steps, 2u);
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    ScratchDir dir(testing::memory_scratch_root());
    fs::create_symlink("nowhere", dir / "k.commit.json");
    CoreResult<void> replaced;
    {
      FaultInjector fault(FaultPlan(nth, EIO));
      replaced = replace_commit_manifest(dir.path(), "k", body, true);
    }
    if (replaced) continue;  // a failure the write could do without
    ASSERT_TRUE(fs::is_symlink(dir / "k.commit.json")) << "step " << nth;
    EXPECT_EQ(fs::read_symlink(dir / "k.commit.json"), "nowhere") << "step " << nth;
  }
}

TEST(GenerationFaults, NoFsyncWithoutDurability) {
  for (base::file::Step kind : {base::file::Step::kFsync, base::file::Step::kFsyncDir}) {
    ScratchDir dir(testing::memory_scratch_root());
    FaultPlan plan;
    plan.only = kind;
    FaultInjector counter(plan);
    prepare(dir.path());
    ASSERT_TRUE(write_generation_commit(dir.path(), testing::model_base("k", 3, true), false));
    ASSERT_TRUE(write_generation_delta(dir.path(), testing::model_delta("k", 3, 4, true), false));
    EXPECT_EQ(counter.steps(), 0u);
  }
}

// The collection runs after the commit point: its failure leaves the new
// generation live and the commit acknowledged, with a warning.
TEST(GenerationFaults, FailedCollectionIsAWarning) {
  ScratchDir dir(testing::memory_scratch_root());
  for (std::uint64_t g = 1; g <= 5; ++g) {
    ASSERT_TRUE(write_generation_commit(dir.path(), testing::model_base("k", g, true), false));
  }
  FaultPlan opens;
  opens.only = base::file::Step::kOpen;
  std::uint64_t count = 0;
  {
    ScratchDir probe(testing::memory_scratch_root());
    for (std::uint64_t g = 1; g <= 5; ++g) {
      ASSERT_TRUE(write_generation_commit(probe.path(), testing::model_base("k", g, true), false));
    }
    FaultInjector counter(opens);
    ASSERT_TRUE(write_generation_commit(probe.path(), testing::model_base("k", 6, true), false));
    count = counter.steps();
  }
  // The listing of the generation directory is the commit's last open.
  opens.nth = count - 1;
  ::testing::internal::CaptureStderr();
  CoreResult<json::Value> body;
  {
    FaultInjector fault(opens);
    body = write_generation_commit(dir.path(), testing::model_base("k", 6, true), false);
  }
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(warned,
            "mirldb: old generations of index k were not collected: generation directory could "
            "not be read: Input/output error (os error 5)\n");
  EXPECT_EQ(loaded_generation(dir.path()), 6u);
  EXPECT_TRUE(fs::exists(dir / "k.gen/g2.json"));
  // The next base commit collects what this one left.
  ASSERT_TRUE(write_generation_commit(dir.path(), testing::model_base("k", 7, true), false));
  EXPECT_FALSE(fs::exists(dir / "k.gen/g2.json"));
  EXPECT_FALSE(fs::exists(dir / "k.gen/g3.json"));
}

}  // namespace
}  // namespace mirldb::storage
