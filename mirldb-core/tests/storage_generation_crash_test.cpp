// Committers killed at random points: whatever moment a base or delta commit
// is cut at, a fresh process loads exactly the state of the last commit that
// reached its commit point, never older than the last acknowledged one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/generation_commit.h"
#include "mirldb-core/src/storage/generation_delta.h"
#include "mirldb-core/src/storage/generation_gc.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "base/src/file_io.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/tests/storage_generation_test_support.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr std::string_view kKey = "idx";

// Generation g of the model, as a base (roughly one commit in four) or as a
// delta on the live base.
CoreResult<json::Value> commit_generation(const fs::path& dir, std::uint64_t g,
                                          std::uint64_t base, bool as_base, bool durable) {
  if (as_base) return write_generation_commit(dir, testing::model_base(std::string(kKey), g, true), durable);
  return write_generation_delta(dir, testing::model_delta(std::string(kKey), base, g, true), durable);
}

// Child: commits generations after the live one until killed, appending each
// generation to the file "attempts" before its commit and to "acks" after.
[[noreturn]] void commit_loop(const fs::path& dir, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto manifest = commit_manifest::read_commit_manifest(commit_manifest::commit_manifest_path(dir, kKey));
  if (!manifest || !*manifest) ::_exit(10);
  std::uint64_t g = (*manifest)->generation().value_or(0);
  std::uint64_t base = get_u64((*manifest)->body, "base_epoch").value_or(0);
  const int ack = ::open((dir / "acks").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  const int attempt = ::open((dir / "attempts").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  for (int i = 0; i < 400; ++i) {
    ++g;
    const std::string tried = std::to_string(g) + "\n";
    if (::write(attempt, tried.data(), tried.size()) != static_cast<ssize_t>(tried.size())) {
      ::_exit(12);
    }
    const bool as_base = rng() % 4 == 0;
    if (!commit_generation(dir, g, base, as_base, rng() % 8 == 0)) ::_exit(11);
    if (as_base) base = g;
    const std::string line = std::to_string(g) + "\n";
    if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(12);
  }
  ::_exit(0);
}

std::uint64_t last_line(const fs::path& path) {
  const std::string acks = testing::read_file(path);
  if (acks.empty()) return 0;
  const std::size_t end = acks.find_last_of('\n');
  const std::size_t start = acks.find_last_of('\n', end - 1);
  return std::stoull(acks.substr(start == std::string::npos ? 0 : start + 1));
}

// Child: loads the live commit and checks it against the model. The exit
// status says what failed; details go to the file "verify".
[[noreturn]] void verify(const fs::path& dir, std::uint64_t acked, std::uint64_t attempted) {
  auto fail = [&](int status, const std::string& why) {
    testing::write_file(dir / "verify", why);
    ::_exit(status);
  };
  auto manifest = commit_manifest::read_commit_manifest(commit_manifest::commit_manifest_path(dir, kKey));
  if (!manifest) fail(20, manifest.error().to_string());
  if (!*manifest) fail(21, "no commit manifest");
  auto store = load_generation_store(dir, **manifest);
  if (!store) fail(22, store.error().to_string());
  const std::uint64_t g = store->generation;
  if (g < acked || g > attempted) {
    fail(23, "generation " + std::to_string(g) + " after ack " + std::to_string(acked) +
                 " and attempt " + std::to_string(attempted));
  }
  if (json::py_canonical_json(store->state) != json::py_canonical_json(testing::model_state(g))) {
    fail(24, "state of generation " + std::to_string(g) + " differs");
  }
  if (!testing::holds_model_sidecars(*store, g)) {
    fail(25, "sidecars of generation " + std::to_string(g) + " differ");
  }
  ::_exit(0);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(GenerationCrash, KilledCommitsLeaveTheLastCommitLoadable) {
  ScratchDir dir(testing::memory_scratch_root());
  ASSERT_TRUE(
      write_generation_commit(dir.path(), testing::model_base(std::string(kKey), 1, true), false));
  testing::write_file(dir / "acks", "1\n");
  std::mt19937 rng(20);
  int killed_mid_loop = 0;
  for (int round = 0; round < 32; ++round) {
    const pid_t committer = ::fork();
    ASSERT_GE(committer, 0);
    if (committer == 0) commit_loop(dir.path(), rng());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(committer, SIGKILL);
    const int status = wait_status(committer);
    if (WIFSIGNALED(status)) {
      ++killed_mid_loop;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "committer status " << status;
    }

    const std::uint64_t acked = last_line(dir / "acks");
    const std::uint64_t attempted = std::max(acked, last_line(dir / "attempts"));
    const pid_t verifier = ::fork();
    ASSERT_GE(verifier, 0);
    if (verifier == 0) verify(dir.path(), acked, attempted);
    const int verified = wait_status(verifier);
    ASSERT_TRUE(WIFEXITED(verified)) << "verifier status " << verified;
    ASSERT_EQ(WEXITSTATUS(verified), 0)
        << "round " << round << ": " << testing::read_file(dir / "verify");
  }
  EXPECT_GT(killed_mid_loop, 16);
  // The collector kept the generation directory bounded meanwhile; snapshots
  // of killed base commits above the live one count until collected.
  EXPECT_GT(last_line(dir / "acks"), 32u);
  std::size_t snapshots = 0;
  for (const auto& entry : fs::directory_iterator(dir / "idx.gen")) {
    if (parse_generation_snapshot_name(entry.path().filename().native())) ++snapshots;
  }
  EXPECT_LE(snapshots, kKeptGenerations + 4);
}

}  // namespace
}  // namespace mirldb::storage
