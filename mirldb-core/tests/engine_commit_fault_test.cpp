// Commits outside a generation-mode persist, each file step failing in turn:
// a WAL-mode persist (delta, folding the full-precision vectors, base), the
// watermark a replay that changed nothing commits, a checkpoint and an
// append. Whatever step fails, the store opens with every acknowledged
// write, as it stood right after the failure, and the same handle's next try
// succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/src/file_io.h"
#include "mirldb-core/src/engine/appender.h"
#include "mirldb-core/src/engine/checkpointer.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
using testing::axis;
using testing::create_options;
using testing::expect_ok;
using testing::open_options;
using testing::ScratchDir;
using testing::vector_doc;

constexpr std::uint64_t kDim = 8;

// Document id to its version: the metadata "v" and the scale of its vector.
using Model = std::map<std::string, int>;

CoreOpenOptions durable_options(const fs::path& store) {
  CoreOpenOptions options = open_options(store, "wal");
  options.durability = "fsync";
  return options;
}

CoreVectorDocument versioned(const std::string& id, int version) {
  return vector_doc(id, axis(id.size() + static_cast<std::size_t>(version), kDim,
                             1.0f + static_cast<float>(version)),
                    {{"v", std::to_string(version)}});
}

CoreResult<void> write(CoreEngine& engine, Model& model, const std::string& id, int version) {
  RETURN_IF_ERROR(engine.upsert_vectors("docs", std::vector{versioned(id, version)}));
  model[id] = version;
  return {};
}

// The documents and their metadata equal the model, and each document's own
// vector finds it with its exact (rescored) score.
void expect_holds(CoreEngine& engine, const Model& model) {
  ASSERT_TRUE(engine.indexes.contains("docs"));
  const VectorOnlyIndex& index = engine.indexes.at("docs");
  std::map<std::string, int> found;
  for (const auto& [id, doc] : index.documents) found[id] = std::stoi(doc.metadata.at("v"));
  EXPECT_EQ(found, model);
  for (const auto& [id, version] : model) {
    const CoreVectorDocument doc = versioned(id, version);
    auto hits = query_vector(engine, "docs", doc.vector, model.size(), nullptr);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    const float self = (1.0f + static_cast<float>(version)) * (1.0f + static_cast<float>(version));
    bool exact = false;
    for (const CoreSearchHit& hit : hits->hits) {
      exact = exact || (hit.document_id == id && std::abs(hit.score - self) <= 1e-4f * self);
    }
    EXPECT_TRUE(exact) << id << " is not found by its own vector with its exact score";
  }
}

void expect_store_holds(const fs::path& store, const Model& model) {
  auto opened = CoreEngine::open(durable_options(store));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  expect_holds(*opened, model);
  expect_ok(opened->close());
}

// As the store stood right after a failure: a copy taken before the handle
// that failed tries again.
fs::path snapshot(const fs::path& store) {
  const fs::path copy = store.string() + "-after-failure";
  fs::copy(store, copy, fs::copy_options::recursive);
  return copy;
}

// After a failed step: the store as the failure left it, and the store after
// `retry` (the same handle trying again, which must succeed), both hold
// `model`.
template <typename Retry>
void expect_failure_then_retry_hold(const fs::path& store, const Model& model, Retry&& retry) {
  const fs::path after = snapshot(store);
  retry();
  expect_store_holds(after, model);
  expect_store_holds(store, model);
}

// Runs `round(store, nth)` on a fresh store for nth = 0, 1, ..., where the
// round fails its action's nth file step, until a round's action meets no
// failure (the round returns whether one fired).
void each_step_fails(const std::string& name,
                     const std::function<bool(const fs::path&, std::uint64_t)>& round) {
  ScratchDir dir(name);
  std::uint64_t failed = 0;
  for (std::uint64_t nth = 0;; ++nth) {
    SCOPED_TRACE("failed step " + std::to_string(nth));
    const bool fired = round(dir.path() / ("s" + std::to_string(nth)), nth);
    if (::testing::Test::HasFailure() || !fired) break;
    ++failed;
    ASSERT_LT(nth, 1000u) << "the action never ran without a failure";
  }
  EXPECT_GT(failed, 3u);
}

struct Outcome {
  bool ok = false;
  bool fired = false;
};

template <typename Action>
Outcome with_failing_step(std::uint64_t nth, Action&& action) {
  base::file::FaultInjector faults(base::file::FaultPlan(nth, EIO));
  const bool ok = action();
  return {ok, faults.fired()};
}

CoreEngine store_with_base(const fs::path& store, Model& model) {
  CoreEngine engine = expect_ok(CoreEngine::open(durable_options(store)));
  CoreIndexCreateOptions options = create_options("docs", kDim);
  options.rescore = CoreRescoreOptions{"original", std::string("float32"), std::nullopt};
  expect_ok(engine.create_index_with_options(options));
  for (int i = 0; i < 12; ++i) expect_ok(write(engine, model, "d" + std::to_string(i), 0));
  expect_ok(engine.persist());
  return engine;
}

enum class Change { kDelta, kFold, kBase };

TEST(CommitFault, WalModePersistKeepsEveryLoggedWrite) {
  for (const Change change : {Change::kDelta, Change::kFold, Change::kBase}) {
    SCOPED_TRACE(static_cast<int>(change));
    each_step_fails("wal-persist", [&](const fs::path& store, std::uint64_t nth) -> bool {
      Model model;
      CoreEngine engine = store_with_base(store, model);
      // A delta of one upsert, or enough upserts that the full-precision
      // vectors fold into a new epoch, or a base; a delete in each.
      const int changed = change == Change::kDelta ? 1 : 6;
      for (int i = 0; i < changed; ++i) expect_ok(write(engine, model, "d" + std::to_string(i), 1));
      expect_ok(engine.delete_documents("docs", std::vector<std::string>{"d11"}));
      model.erase("d11");
      if (change == Change::kBase) engine.indexes.at("docs").force_base = true;

      const Outcome run = with_failing_step(nth, [&] { return engine.persist().has_value(); });
      expect_failure_then_retry_hold(store, model, [&] {
        expect_ok(engine.persist());
        expect_ok(engine.close());
      });
      return run.fired;
    });
  }
}

// An appended delete of a document the index does not hold: the writable
// open replays it, which changes nothing but the applied LSN, and commits
// that as a watermark.
TEST(CommitFault, WatermarkOfAReplayThatChangedNothing) {
  each_step_fails("watermark", [&](const fs::path& store, std::uint64_t nth) -> bool {
    Model model;
    expect_ok(store_with_base(store, model).close());
    const fs::path gen = store / "docs.gen";
    std::set<std::string> files_before;
    for (const auto& entry : fs::recursive_directory_iterator(gen)) {
      files_before.insert(entry.path().string());
    }
    const std::uint64_t lsn = [&] {
      CoreAppender appender = expect_ok(CoreAppender::open(durable_options(store)));
      return expect_ok(appender.append_deletes(std::vector<std::string>{"missing"}));
    }();

    const Outcome run = with_failing_step(
        nth, [&] { return CoreEngine::open(durable_options(store)).has_value(); });
    const fs::path after = snapshot(store);
    for (const fs::path& dir : {after, store}) {
      CoreEngine reopened = expect_ok(CoreEngine::open(durable_options(dir)));
      expect_holds(reopened, model);
      EXPECT_EQ(reopened.indexes.at("docs").applied_lsn, lsn);
      expect_ok(reopened.close());
      auto manifest = expect_ok(storage::commit_manifest::read_commit_manifest(
          storage::commit_manifest::commit_manifest_path(dir, "docs")));
      EXPECT_TRUE(manifest.has_value());
      if (manifest) {
        EXPECT_EQ(storage::get_u64(manifest->body, "applied_lsn"), lsn);
      }
    }
    if (!run.fired) {
      // A watermark: the generation directory gained nothing.
      std::set<std::string> files_after;
      for (const auto& entry : fs::recursive_directory_iterator(gen)) {
        files_after.insert(entry.path().string());
      }
      EXPECT_EQ(files_after, files_before);
    }
    return run.fired;
  });
}

TEST(CommitFault, CheckpointKeepsEveryAppendedRecord) {
  each_step_fails("checkpoint", [&](const fs::path& store, std::uint64_t nth) -> bool {
    Model model;
    expect_ok(store_with_base(store, model).close());
    CoreCheckpointer checkpointer = expect_ok(CoreCheckpointer::open(durable_options(store)));
    {
      CoreAppender appender = expect_ok(CoreAppender::open(durable_options(store)));
      for (const char* id : {"d0", "a1", "a2"}) {
        expect_ok(appender.append_vectors(std::vector{versioned(id, 2)}));
        model[id] = 2;
      }
      expect_ok(appender.append_deletes(std::vector<std::string>{"d5"}));
      model.erase("d5");
    }

    const Outcome run = with_failing_step(nth, [&] { return checkpointer.checkpoint().has_value(); });
    expect_failure_then_retry_hold(store, model, [&] {
      expect_ok(checkpointer.checkpoint());
      if (!run.fired) {
        EXPECT_FALSE(fs::exists(storage::wal::wal_path(store, "docs"))) << "the log was not folded";
      }
    });
    return run.fired;
  });
}

TEST(CommitFault, AppendKeepsEveryAcknowledgedRecord) {
  each_step_fails("append", [&](const fs::path& store, std::uint64_t nth) -> bool {
    Model model;
    expect_ok(store_with_base(store, model).close());
    CoreAppender appender = expect_ok(CoreAppender::open(durable_options(store)));
    expect_ok(appender.append_vectors(std::vector{versioned("a0", 3)}));
    model["a0"] = 3;

    const Outcome run = with_failing_step(nth, [&] {
      return appender.append_vectors(std::vector{versioned("a1", 3)}).has_value();
    });
    // An append that failed acknowledged nothing; it may still have been
    // logged whole, so its retry is what the model holds either way.
    const fs::path after = snapshot(store);
    {
      CoreEngine reopened = expect_ok(CoreEngine::open(durable_options(after)));
      Model expected = model;
      if (run.ok || reopened.indexes.at("docs").documents.contains("a1")) expected["a1"] = 3;
      expect_holds(reopened, expected);
      expect_ok(reopened.close());
    }
    expect_ok(appender.append_vectors(std::vector{versioned("a1", 3)}));
    expect_ok(appender.append_vectors(std::vector{versioned("a2", 3)}));
    model["a1"] = 3;
    model["a2"] = 3;
    expect_store_holds(store, model);
    return run.fired;
  });
}

}  // namespace
}  // namespace mirldb::engine
