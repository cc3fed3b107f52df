// Persist cut short: by SIGKILL of a writer process at random points of a
// seeded write-and-persist loop, and by each file step of a persist failing
// in turn. A fresh open must always find exactly the state of one commit:
// never older than the last acknowledged persist, never a mix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/src/file_io.h"
#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
using testing::create_options;
using testing::open_options;
using testing::ScratchDir;
using testing::vector_doc;
using testing::wait_for_acks;
using testing::last_ack;

constexpr std::uint64_t kDim = 16;
constexpr int kPool = 40;

struct ModelDocument {
  std::vector<float> vector;
  Metadata metadata;
  std::string text;
  friend bool operator==(const ModelDocument&, const ModelDocument&) = default;
};
using Model = std::map<std::string, ModelDocument>;

// Step i of the seeded loop: a few upserts, sometimes a delete, now and
// then a compact.
struct Step {
  std::vector<CoreVectorDocument> upserts;
  std::vector<std::string> deletes;
  bool compact = false;
};

Step make_step(std::uint32_t seed, std::uint64_t i) {
  std::mt19937 rng(seed * 1000003u + static_cast<std::uint32_t>(i));
  std::normal_distribution<float> normal;
  Step step;
  const int upserts = 1 + static_cast<int>(rng() % 4);
  for (int u = 0; u < upserts; ++u) {
    const std::string id = "d" + std::to_string(rng() % kPool);
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    step.upserts.push_back(vector_doc(id, v, {{"step", std::to_string(i)}},
                                      "text " + id + " at " + std::to_string(i)));
  }
  if (rng() % 3 == 0) step.deletes.push_back("d" + std::to_string(rng() % kPool));
  step.compact = rng() % 9 == 0;
  return step;
}

Model model_after(std::uint32_t seed, std::uint64_t steps) {
  Model model;
  for (std::uint64_t i = 1; i <= steps; ++i) {
    const Step step = make_step(seed, i);
    for (const CoreVectorDocument& doc : step.upserts) {
      model[doc.document_id] = ModelDocument{doc.vector, doc.metadata, *doc.text};
    }
    for (const std::string& id : step.deletes) model.erase(id);
  }
  return model;
}

// With ANN clusters, so that each base first lays the rows out by cluster.
CoreIndexCreateOptions index_options() {
  CoreIndexCreateOptions options = create_options("docs", kDim);
  options.rescore = CoreRescoreOptions{"original", std::string("float32"), std::nullopt};
  options.ann = CoreAnnOptions{"cluster", 4, 1};
  return options;
}

CoreResult<void> apply_step(CoreEngine& engine, const Step& step) {
  RETURN_IF_ERROR(engine.upsert_vectors("docs", step.upserts));
  if (!step.deletes.empty()) RETURN_IF_ERROR(engine.delete_documents("docs", step.deletes));
  VectorOnlyIndex& index = engine.indexes.at("docs");
  if (step.compact) index.force_base = true;
  // The clusters a query would build, before the persist that follows.
  RETURN_IF_ERROR(warm_ann(index));
  return {};
}

// The loaded index equals the model: documents, metadata, texts, and exact
// (rescored) scores for a query at each document's own vector.
bool matches(CoreEngine& engine, const Model& model) {
  const auto found = engine.indexes.find("docs");
  if (found == engine.indexes.end()) return model.empty();
  const VectorOnlyIndex& index = found->second;
  if (index.documents.size() != model.size()) return false;
  for (const auto& [id, expected] : model) {
    const auto doc = index.documents.find(id);
    if (doc == index.documents.end()) return false;
    if (doc->second.metadata != expected.metadata || doc->second.text != expected.text) {
      return false;
    }
  }
  // Every document is among the hits of its own vector with its exact
  // score: the full-precision rows committed with it.
  for (const auto& [id, expected] : model) {
    auto hits = query_vector(engine, "docs", expected.vector, model.size(), nullptr);
    if (!hits) return false;
    float self = 0;
    for (const float x : expected.vector) self += x * x;
    const auto hit = std::find_if(hits->hits.begin(), hits->hits.end(),
                                  [&](const CoreSearchHit& h) { return h.document_id == id; });
    if (hit == hits->hits.end() || std::abs(hit->score - self) > 1e-4f * self) return false;
  }
  return true;
}

// Child: opens the store and runs steps from `from` on, persisting after
// each and appending its number to "acks" once the persist returned.
[[noreturn]] void writer_loop(const fs::path& dir, const fs::path& acks, std::uint32_t seed,
                              std::uint64_t from) {
  auto opened = CoreEngine::open(open_options(dir, "generation"));
  if (!opened) ::_exit(10);
  CoreEngine engine = std::move(opened).value();
  if (!engine.indexes.count("docs") &&
      !engine.create_index_with_options(index_options()).has_value()) {
    ::_exit(11);
  }
  const int ack = ::open(acks.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  for (std::uint64_t i = from; i < from + 400; ++i) {
    if (!apply_step(engine, make_step(seed, i)) || !engine.persist()) ::_exit(12);
    const std::string line = std::to_string(i) + "\n";
    if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(13);
  }
  ::_exit(0);
}

// Child: a fresh process opens the store and reports which of the candidate
// step counts it holds (exit status = index into the candidates, 100 for none).
int verify_in_child(const fs::path& dir, std::uint32_t seed, std::uint64_t low,
                    std::uint64_t high) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto opened = CoreEngine::open(open_options(dir, "generation"));
    if (!opened) ::_exit(101);
    for (std::uint64_t k = low; k <= high; ++k) {
      if (matches(*opened, model_after(seed, k))) ::_exit(static_cast<int>(k - low));
    }
    ::_exit(100);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

TEST(PersistCrash, KilledWritersNeverLoseAnAcknowledgedCommitNorOpenAMix) {
  ScratchDir dir("persist-crash");
  const fs::path store = dir.path() / "store";
  const fs::path acks = dir.path() / "acks";
  constexpr std::uint32_t kSeed = 20261212;
  std::mt19937 rng(kSeed);
  std::uint64_t committed = 0;  // steps the store is known to hold
  bool created = false;
  for (int round = 0; round < 14; ++round) {
    fs::remove(acks);
    const pid_t pid = ::fork();
    if (pid == 0) writer_loop(store, acks, kSeed, committed + 1);
    // Odd rounds kill at any moment, even rounds only after a first
    // acknowledged commit, so the loop makes progress on a loaded machine.
    if (round % 2 == 0) wait_for_acks(acks, pid, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 300));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "writer failed with " << WEXITSTATUS(status);
    const std::uint64_t acked = last_ack(acks, committed);
    created = created || fs::exists(store / "docs.commit.json");
    if (!created) continue;
    // The kill may have hit after the commit point of the next step.
    const int found = verify_in_child(store, kSeed, acked, acked + 1);
    ASSERT_LT(found, 2) << "round " << round << ": the store holds neither step " << acked
                        << " nor " << acked + 1 << " (status " << found << ")";
    committed = acked + static_cast<std::uint64_t>(found);
  }
  EXPECT_GT(committed, 5u) << "the writers made too little progress to test anything";
}

TEST(PersistCrash, EachFailedFileStepLeavesThePreviousCommit) {
  ScratchDir dir("persist-fault");
  ScratchDir tmp("persist-fault-tmp");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  constexpr std::uint32_t kSeed = 77;
  std::uint64_t steps = 0;
  std::uint64_t failures = 0;
  for (std::uint64_t nth = 0;; ++nth) {
    const fs::path store = dir.path() / ("s" + std::to_string(nth));
    auto opened = CoreEngine::open(open_options(store, "generation"));
    ASSERT_TRUE(opened.has_value());
    CoreEngine engine = std::move(opened).value();
    ASSERT_TRUE(engine.create_index_with_options(index_options()).has_value());
    // A base, then a delta, then the step whose persist fails (a base
    // every third store, forced by compact).
    for (steps = 1; steps <= 2; ++steps) {
      ASSERT_TRUE(apply_step(engine, make_step(kSeed, steps)).has_value());
      ASSERT_TRUE(engine.persist().has_value());
    }
    ASSERT_TRUE(apply_step(engine, make_step(kSeed, 3)).has_value());
    if (nth % 3 == 0) engine.indexes.at("docs").force_base = true;
    // A failed step may also be one the commit tolerates (an old file that
    // a collection could not remove): then the persist succeeds.
    bool fired = false;
    bool ok = false;
    {
      base::file::FaultInjector faults(base::file::FaultPlan(nth, EIO));
      ok = engine.persist().has_value();
      fired = faults.fired();
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "scratch left after step " << nth;
    engine.discard();
    {
      auto reopened = CoreEngine::open(open_options(store, "generation"));
      ASSERT_TRUE(reopened.has_value()) << nth << ": " << reopened.error().to_string();
      const bool old_state = matches(*reopened, model_after(kSeed, 2));
      const bool new_state = matches(*reopened, model_after(kSeed, 3));
      EXPECT_TRUE(old_state || new_state) << "failed step " << nth << " left a mix";
      if (ok) {
        EXPECT_TRUE(new_state) << "a persist reported as done did not commit " << nth;
      }
      // The store stays writable: the next persist commits on top.
      ASSERT_TRUE(apply_step(*reopened, make_step(kSeed, 4)).has_value());
      ASSERT_TRUE(reopened->persist().has_value()) << nth;
    }
    if (!fired) break;
    ++failures;
    ASSERT_LT(nth, 400u) << "the persist never ran without a failure";
  }
  ::unsetenv("TMPDIR");
  EXPECT_GT(failures, 10u);
}

}  // namespace
}  // namespace mirldb::engine
