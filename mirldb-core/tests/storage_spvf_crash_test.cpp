// The full-precision store's writes as they fail: every file step of a base
// record, a delta append and a fold failed in turn (torn writes included),
// and writer processes killed at random points. After each, the store on
// disk must open and hold exactly the old state or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "base/src/file_io.h"
#include "mirldb-core/src/storage/spvf_fetch.h"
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

constexpr std::uint64_t kDim = 64;

// float16 row of an id at a version: every value is the half (id + version).
std::string row_for(std::uint64_t id, std::uint64_t version) {
  std::string out;
  const auto half = static_cast<std::uint16_t>((id * 31 + version * 7) & 0x3BFF);
  for (std::uint64_t i = 0; i < kDim; ++i) out += half_row({half});
  return out;
}

using Model = std::map<std::uint64_t, std::uint64_t>;  // live id -> version

// One delta of a seeded sequence: upserts and tombstones over ids 0..59.
struct Change {
  std::vector<std::string> keep;
  std::vector<EncodedRow> rows;
  std::vector<std::uint64_t> tombstones;

  Change(std::uint64_t seq, const Model& before) {
    std::mt19937_64 rng(seq * 977 + 13);
    std::map<std::uint64_t, bool> touched;
    for (int i = 0; i < 12; ++i) touched[rng() % 60] = rng() % 3 != 0;
    keep.reserve(touched.size());
    for (auto [id, up] : touched) {
      if (up) {
        keep.push_back(row_for(id, seq + 1));
        rows.push_back({id, bytes_of(keep.back())});
      } else if (before.count(id) != 0 || rng() % 2 == 0) {
        tombstones.push_back(id);
      }
    }
  }
  void apply(std::uint64_t seq, Model& model) const {
    for (std::uint64_t id : tombstones) model.erase(id);
    for (const EncodedRow& r : rows) model[r.stable_id] = seq + 1;
  }
};

Model base_model() {
  Model model;
  for (std::uint64_t id = 0; id < 40; id += 2) model[id] = 0;
  return model;
}

json::Value write_base(const fs::path& dir, std::uint64_t epoch = 0) {
  std::vector<std::string> keep;
  std::vector<EncodedRow> rows;
  keep.reserve(64);
  for (auto [id, version] : base_model()) {
    keep.push_back(row_for(id, version));
    rows.push_back({id, bytes_of(keep.back())});
  }
  auto manifest =
      record_encoded_base_with_fsync(dir, "idx", epoch, SpvfDtype::Float16, kDim, rows, false);
  if (!manifest) std::abort();
  return *manifest;
}

// The model a manifest stands for: the base, then its listed deltas by seq.
Model model_of(const json::Value& manifest) {
  Model model = base_model();
  for (const json::Value& entry : manifest.find("deltas")->as_array()) {
    const std::uint64_t seq = entry.find("seq")->as_u64();
    Change(seq, model).apply(seq, model);
  }
  return model;
}

// Opens the store the manifest file describes and checks every id against
// the model of that manifest.
void expect_store_matches(const fs::path& dir, std::uint64_t epoch, const Model& model) {
  const fs::path path = manifest_path(dir, "idx", epoch);
  auto parsed = json::parse(read_file(path));
  ASSERT_TRUE(parsed) << "manifest torn";
  auto reader = SpvfReader::open(dir, *parsed);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::uint64_t> ids(64);
  std::iota(ids.begin(), ids.end(), 0);
  Model seen;
  for (const FetchedRow& entry : reader->fetch_rows(ids)) {
    ASSERT_TRUE(entry.row);
    const std::uint64_t id = ids[entry.position];
    auto it = model.find(id);
    ASSERT_NE(it, model.end()) << id;
    const std::string want = row_for(id, it->second);
    const std::vector<float> decoded = decode_row(SpvfDtype::Float16, kDim, bytes_of(want));
    ASSERT_EQ(*entry.row, decoded) << id;
    seen[id] = it->second;
  }
  EXPECT_EQ(seen, model);
  EXPECT_EQ(reader->sidecar_rows(), model.size());
  EXPECT_EQ(reader->corrupt_rows_seen(), 0u);
}

bool has_segment_temp(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".spvf.tmp") || name.ends_with(".spfd.tmp")) return true;
  }
  return false;
}

// Runs `operation` once per file step with that step failing (and, for
// writes, once more with the write torn), then `check` on what is left.
void fail_each_step(const std::function<void(const fs::path&)>& prepare,
                    const std::function<bool(const fs::path&)>& operation,
                    const std::function<void(const fs::path&, bool succeeded)>& check) {
  std::uint64_t steps = 0;
  {
    ScratchDir dir;
    prepare(dir.path());
    base::file::FaultInjector counter;
    ASSERT_TRUE(operation(dir.path()));
    steps = counter.steps();
  }
  ASSERT_GT(steps, 5u);
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE("step " + std::to_string(nth) + (torn ? " torn" : ""));
      ScratchDir dir;
      prepare(dir.path());
      bool succeeded = false;
      std::optional<base::file::Step> failed;
      {
        base::file::FaultPlan plan(nth, EIO);
        plan.torn_write = torn;
        base::file::FaultInjector fault(plan);
        succeeded = operation(dir.path());
        failed = fault.failed_step();
      }
      if (torn && failed != base::file::Step::kWrite) continue;
      ASSERT_TRUE(failed.has_value());
      SCOPED_TRACE(std::string(base::file::step_name(*failed)));
      // Only a failure to open the directory to sync is skipped.
      if (succeeded) { EXPECT_EQ(*failed, base::file::Step::kOpen); }
      // The temporary segment is removed on every failure before its rename.
      if (*failed != base::file::Step::kRename) { EXPECT_FALSE(has_segment_temp(dir.path())); }
      check(dir.path(), succeeded);
    }
  }
}

TEST(SpvfFaults, EveryStepOfADeltaAppendFailsCleanly) {
  const Model before = [] {
    Model m = base_model();
    Change(0, m).apply(0, m);
    return m;
  }();
  Model after = before;
  Change(1, before).apply(1, after);
  auto prepare = [](const fs::path& dir) {
    write_base(dir);
    Change first(0, base_model());
    if (!append_encoded_delta_with_fsync(dir, "idx", 0, first.rows, first.tombstones, false)) {
      std::abort();
    }
  };
  auto append = [&](const fs::path& dir) {
    Change second(1, before);
    return append_encoded_delta_with_fsync(dir, "idx", 0, second.rows, second.tombstones, true)
        .has_value();
  };
  fail_each_step(prepare, append, [&](const fs::path& dir, bool succeeded) {
    const json::Value manifest = json_of(read_file(manifest_path(dir, "idx", 0)));
    const std::size_t listed = manifest.find("deltas")->as_array().size();
    if (succeeded) { EXPECT_EQ(listed, 2u); }
    expect_store_matches(dir, 0, listed == 2 ? after : before);
    // The store keeps accepting writes after the failure.
    EXPECT_TRUE(append_encoded_delta_with_fsync(dir, "idx", 0, {}, {}, false));
  });
}

TEST(SpvfFaults, EveryStepOfABaseRecordAndAFoldFailsCleanly) {
  // A base written where an older manifest of the epoch stands.
  fail_each_step([](const fs::path& dir) { write_base(dir); },
                 [](const fs::path& dir) {
                   std::vector<std::string> keep{row_for(1, 9)};
                   const std::vector<EncodedRow> rows{{1, bytes_of(keep[0])}};
                   return record_encoded_base_with_fsync(dir, "idx", 0, SpvfDtype::Float16, kDim,
                                                         rows, true)
                       .has_value();
                 },
                 [](const fs::path& dir, bool succeeded) {
                   const json::Value manifest = json_of(read_file(manifest_path(dir, "idx", 0)));
                   const bool replaced = manifest.find("base")->find("row_count")->as_u64() == 1;
                   if (succeeded) { EXPECT_TRUE(replaced); }
                   // A failure after the base was renamed but before the
                   // manifest leaves a base the old manifest does not match:
                   // the open refuses it instead of reading wrong rows.
                   auto reader = SpvfReader::open(dir, manifest);
                   if (reader) {
                     expect_store_matches(dir, 0, replaced ? Model{{1, 9}} : base_model());
                   } else {
                     EXPECT_EQ(reader.error().message,
                               "spvf manifest base does not match committed base identity");
                     EXPECT_FALSE(replaced);
                   }
                 });

  Model folded = base_model();
  for (std::uint64_t seq = 0; seq < 3; ++seq) Change(seq, folded).apply(seq, folded);
  fail_each_step(
      [](const fs::path& dir) {
        write_base(dir);
        Model m = base_model();
        for (std::uint64_t seq = 0; seq < 3; ++seq) {
          Change c(seq, m);
          c.apply(seq, m);
          if (!append_encoded_delta_with_fsync(dir, "idx", 0, c.rows, c.tombstones, false)) {
            std::abort();
          }
        }
      },
      [](const fs::path& dir) { return fold_with_fsync(dir, "idx", 0, true).has_value(); },
      [&](const fs::path& dir, bool succeeded) {
        expect_store_matches(dir, 0, folded);  // epoch 0 untouched
        if (fs::exists(manifest_path(dir, "idx", 1))) expect_store_matches(dir, 1, folded);
        if (succeeded) { EXPECT_TRUE(fs::exists(manifest_path(dir, "idx", 1))); }
      });
}

// ---- writer processes killed at random points ---------------------------

// Child: appends deltas until killed, acknowledging each seq on stdout once
// its append has returned.
TEST(SpvfCrashChild, AppendUntilKilled) {
  const char* store = std::getenv("SPVF_CRASH_STORE");
  if (store == nullptr) GTEST_SKIP() << "runs as a child of SpvfCrash.KilledWritersLoseNothingAcknowledged";
  for (;;) {
    auto manifest = json::parse(read_file(manifest_path(store, "idx", 0)));
    ASSERT_TRUE(manifest);
    const std::uint64_t seq = manifest->find("next_seq")->as_u64();
    const Model before = model_of(*manifest);
    Change change(seq, before);
    auto appended =
        append_encoded_delta_with_fsync(store, "idx", 0, change.rows, change.tombstones, false);
    ASSERT_TRUE(appended) << appended.error();
    const std::string ack = std::to_string(seq) + "\n";
    ASSERT_EQ(::write(1, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
  }
}

TEST(SpvfCrash, KilledWritersLoseNothingAcknowledged) {
  ScratchDir dir;
  write_base(dir.path());
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> acknowledged;
  for (int round = 0; round < 12; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      ::setenv("SPVF_CRASH_STORE", dir.path().c_str(), 1);
      ::execl("/proc/self/exe", "spvf-crash-child", "--gtest_filter=SpvfCrashChild.AppendUntilKilled",
              "--gtest_brief=1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The kill lands at a random point after the child's first append, so
    // that every round makes progress however slowly the child starts.
    std::string acks;
    char buffer[4096];
    while (acks.find('\n') == std::string::npos) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;  // the child ended: its status is checked below
      acks.append(buffer, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) acks.append(buffer, n);
    ::close(pipe_fds[0]);
    for (std::size_t at = 0; at < acks.size();) {
      const std::size_t end = acks.find('\n', at);
      if (end == std::string::npos) break;
      acknowledged.push_back(std::stoull(acks.substr(at, end - at)));
      at = end + 1;
    }

    const json::Value manifest = json_of(read_file(manifest_path(dir.path(), "idx", 0)));
    std::vector<std::uint64_t> listed;
    for (const json::Value& entry : manifest.find("deltas")->as_array()) {
      listed.push_back(entry.find("seq")->as_u64());
    }
    for (std::uint64_t seq : acknowledged) {
      EXPECT_TRUE(std::find(listed.begin(), listed.end(), seq) != listed.end()) << seq;
    }
    expect_store_matches(dir.path(), 0, model_of(manifest));
  }
  EXPECT_GT(acknowledged.size(), 0u);
}

}  // namespace
}  // namespace mirldb::storage::spvf_store
