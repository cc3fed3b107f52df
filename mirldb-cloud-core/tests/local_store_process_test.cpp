// Real processes against one local store directory: racing publishers,
// racing writers of one artifact, and writers killed at random points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"

namespace mirldb::cloud {
namespace {

using json::Value;
using testing::read_file;
using testing::ScratchDir;
namespace fs = std::filesystem;

// A forked child shares no memory with the parent's assertions, so these exit codes carry its
// outcome back.
constexpr int kExitSuccess = 0;
constexpr int kExitConflict = 1;
constexpr int kExitOther = 2;

// `writer` makes bodies of equal generation differ, which lets a test tell whose body was stored.
Value body(std::uint64_t generation, std::string_view writer = "w") {
  return Value(json::Object{{"generation", Value::from_u64(generation)},
                            {"index_key", Value("k")},
                            {"writer", Value(writer)}});
}

// Forks `count` children that block until released together, run `work`
// and exit with its code. Returns the exit codes in child order.
template <typename Work>
std::vector<int> run_released_together(int count, Work work) {
  // Nothing is ever written to this pipe. Each child blocks in read until the last write end is
  // closed, so the parent's close after the loop releases them all at once.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);  // a stuck child must not hang the suite
      ::close(gate[1]);
      // The child has to drop its inherited write end first; while any process holds one, EOF
      // never arrives and all children stay blocked.
      char go;
      if (::read(gate[0], &go, 1) != 0) ::_exit(kExitOther);  // released by EOF
      ::_exit(work(i));
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal maps above the kExit codes: a child ended by alarm (SIGALRM, 14) yields 114
    // and cannot pass for a success or conflict.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }
  return codes;
}

TEST(LocalStoreProcessTest, RacingPublishersOneWins) {
  constexpr int kRounds = 8;
  constexpr int kPublishers = 8;
  for (int round = 0; round < kRounds; ++round) {
    ScratchDir dir;
    std::optional<Value> head;
    // Odd rounds race to replace a seeded generation 1, even rounds race to create the first
    // pointer.
    if (round % 2 == 1) {
      head = body(1, "seed");
      LocalArtifactStore seed(dir / "root", false);
      ASSERT_TRUE(seed.compare_and_swap_pointer("k", std::nullopt, *head));
    }
    const std::vector<int> codes = run_released_together(kPublishers, [&](int i) {
      // Opened after the fork, so the racers share only the directory and no in-process state.
      LocalArtifactStore store(dir / "root", false);
      auto result = store.compare_and_swap_pointer("k", head, body(2, std::to_string(i)));
      if (result) return kExitSuccess;
      return result.error().kind() == ArtifactStoreErrorKind::PointerConflict ? kExitConflict
                                                                              : kExitOther;
    });
    const auto winners = std::count(codes.begin(), codes.end(), kExitSuccess);
    const auto conflicts = std::count(codes.begin(), codes.end(), kExitConflict);
    ASSERT_EQ(winners, 1) << "round " << round;
    // With 8 publishers exactly 7 must report a conflict, so a child that crashed or failed
    // otherwise also fails the round.
    ASSERT_EQ(conflicts, kPublishers - 1) << "round " << round;
    // Codes are in child order, so the index is the number that child wrote as `writer`. The
    // stored pointer must be the body of the publisher that reported success.
    const int winner = static_cast<int>(std::find(codes.begin(), codes.end(), 0) - codes.begin());
    LocalArtifactStore store(dir / "root", false);
    EXPECT_TRUE(json_values_equal(**store.read_pointer("k"), body(2, std::to_string(winner))));
  }
}

TEST(LocalStoreProcessTest, RacingWritersOfOneArtifact) {
  constexpr int kRounds = 6;
  constexpr int kWriters = 8;
  // Two different 2 MiB contents: large enough to give overlapping writes a real chance to mix,
  // and uniform so that a mix matches neither.
  const std::string contents[2] = {std::string(2 << 20, 'a'), std::string(2 << 20, 'b')};
  for (int round = 0; round < kRounds; ++round) {
    ScratchDir dir;
    const std::vector<int> codes = run_released_together(kWriters, [&](int i) {
      LocalArtifactStore store(dir / "root", false);
      const std::string& bytes = contents[i % 2];
      // Four writers offer each content under one name. Writing bytes equal to the stored ones
      // must succeed; writing different ones must give an Integrity error.
      auto result = store.write_bytes_if_absent("k.gen/g1.spim", bytes, sha256_hex(bytes));
      if (result) return kExitSuccess;
      return result.error().kind() == ArtifactStoreErrorKind::Integrity ? kExitConflict
                                                                        : kExitOther;
    });
    const std::string stored = read_file(dir / "root/k.gen/g1.spim");
    const int won = stored == contents[0] ? 0 : (stored == contents[1] ? 1 : -1);
    ASSERT_NE(won, -1) << "round " << round << ": torn artifact";
    for (int i = 0; i < kWriters; ++i) {
      // If 'a' won, writers 0, 2, 4 and 6 succeed and 1, 3, 5 and 7 conflict.
      EXPECT_EQ(codes[i], i % 2 == won ? kExitSuccess : kExitConflict) << "writer " << i;
    }
    // The losers must not leave temporaries behind either, so the artifact is the sole entry.
    for (const auto& entry : fs::directory_iterator(dir / "root/k.gen")) {
      EXPECT_EQ(entry.path().filename(), "g1.spim");
    }
  }
}

// A writer adds artifact i and then moves the pointer to generation i, and
// acknowledges each step on a pipe; it is killed at a random moment. Every
// acknowledged step must be found intact, nothing half-written may appear
// under a final name, and the pointer must be valid.
TEST(LocalStoreProcessTest, KilledWritersLoseNothingAcknowledged) {
  constexpr int kRounds = 20;
  // The fixed seed repeats the sequence of delays, but where each kill lands still depends on
  // scheduling.
  std::mt19937 random(20261212);
  // Kept across rounds, so each writer resumes in the state the previous kill left.
  ScratchDir dir;
  const fs::path root = dir / "root";
  auto content = [](std::uint64_t i) {
    // Content follows from the number alone, so any artifact can be checked later without keeping
    // a copy. Number 1 gives 1000 + 7919 = 8919 bytes of 'b'.
    return std::string(1000 + (i * 7919) % 300000, static_cast<char>('a' + i % 26));
  };
  std::uint64_t acknowledged = 0;  // highest generation the pointer was acked at
  for (int round = 0; round < kRounds; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const std::uint64_t start = acknowledged;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);
      ::close(acks[0]);
      LocalArtifactStore store(root, false);
      std::optional<Value> head;
      // The swap compares against the current pointer, so the writer resumes from the exact body
      // stored; at generation 0 none exists and head stays empty.
      if (start > 0) head = body(start);
      for (std::uint64_t i = start + 1; i < start + 1000; ++i) {
        const std::string bytes = content(i);
        const std::string name = "k.gen/a" + std::to_string(i);
        // The artifact goes first so the pointer never names a generation whose file is absent.
        // After a kill between the two steps this file already exists, and writing the same
        // content again must succeed.
        if (!store.write_bytes_if_absent(name, bytes, sha256_hex(bytes))) ::_exit(kExitOther);
        if (!store.compare_and_swap_pointer("k", head, body(i))) ::_exit(kExitOther);
        head = body(i);
        // Sent only after both steps have returned. Eight bytes are below PIPE_BUF, so the write
        // is atomic and a kill cannot leave a partial number in the pipe.
        if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(kExitOther);
      }
      ::_exit(kExitSuccess);
    }
    ::close(acks[1]);
    // Waits 0 to 19,999 microseconds, so a kill may come before the first step or after many.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A clean exit is accepted because the writer may finish its 999 steps before the kill.
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == kExitSuccess)
        << "writer failed on its own in round " << round;
    // Acknowledgements stay readable after the writer's death, and the loop ends at EOF because
    // the parent closed its own write end. At most 999 * 8 = 7992 bytes are queued, which fits a
    // default Linux pipe.
    std::uint64_t i = 0;
    while (::read(acks[0], &i, sizeof i) == sizeof i) acknowledged = std::max(acknowledged, i);
    ::close(acks[0]);

    LocalArtifactStore store(root, false);
    auto pointer = store.read_pointer("k");
    ASSERT_TRUE(pointer) << pointer.error();
    // No pointer counts as generation 0, the state when the kill came before the first swap.
    const std::uint64_t pointed = pointer->has_value() ? *body_generation(**pointer) : 0;
    // The pointer is the last acknowledged generation or the one whose
    // acknowledgement the kill cut off.
    ASSERT_TRUE(pointed == acknowledged || pointed == acknowledged + 1)
        << "pointer " << pointed << ", acknowledged " << acknowledged;
    // Adopts the unacknowledged generation too; otherwise the next writer would start from a stale
    // head and its first swap would conflict.
    acknowledged = pointed;
    // Starts at 1 each time, so artifacts from earlier rounds are also checked against damage by
    // later kills.
    for (std::uint64_t g = 1; g <= acknowledged; ++g) {
      ASSERT_EQ(read_file(root / ("k.gen/a" + std::to_string(g))), content(g)) << g;
    }
    if (fs::exists(root / "k.gen")) {
      for (const auto& entry : fs::directory_iterator(root / "k.gen")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;  // an interrupted write's hidden temporary
        // "a12" gives 12. This pass also covers an artifact one past the pointer, left by a kill
        // before the swap: it may exist, but must be complete.
        const std::uint64_t g = std::stoull(name.substr(1));
        ASSERT_EQ(read_file(entry.path()), content(g)) << name;
      }
    }
  }
  // Guards against an empty pass in which every writer was killed before it committed anything.
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace mirldb::cloud
