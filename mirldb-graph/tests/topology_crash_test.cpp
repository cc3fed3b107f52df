// Crash and multi-process tests of the topology file: writers killed with
// SIGKILL inside and right after their transactions, states checked in a
// fresh process, and the read-only verifier running against a live writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include "process_test_support.h"
#include "topology_dump.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::TempDir;
using testing::check_in_fresh_process;
using testing::die;
using testing::run_child;

// Errors come back as text in place of the dump, so the comparison in the calling test fails and
// prints the reason.
std::string dump_file(const std::string& path) {
  auto conn = open_topology_connection(path);
  if (!conn) return "open: " + conn.error().message;
  auto store = TopologyStore::init(std::move(*conn));
  if (!store) return "init: " + store.error().message;
  return testing::dump(*store);
}

// Entities A and B, episode e1, current fact old with a vector.
std::string make_base(const std::string& path) {
  TopologyStore store = testing::open_store(path);
  testing::add_entity(store, "A");
  testing::add_entity(store, "B");
  testing::add_episode(store, "e1");
  testing::insert_fact(store, testing::make_fact("old", "A", "B"), std::vector<float>{1.0f});
  return testing::dump(store);
}

// The killed writer and the undisturbed reference run share this write, so their dumps can be
// compared whole. The step is the caller's hook inside the transaction, and a test can end the
// process there.
GraphResult<std::vector<std::string>> replace_old(TopologyStore& store, const FactIndexStep& step) {
  Fact fact = testing::make_fact("new", "A", "B", 20);
  fact.episodes = {"e1"};
  return store.supersede_and_insert_before_commit({{"old", 15, 20}}, fact,
                                                  std::vector<float>{2.0f, 3.0f}, step);
}

TEST(TopologyCrash, KilledInsideTheIndexStepLeavesTheOldTopology) {
  TempDir dir;
  const std::string old_state = make_base(dir.topology());
  const int fact_status = run_child([&] {
    TopologyStore store = testing::open_store(dir.topology());
    (void)replace_old(store,
                      [](const std::vector<FactIndexRecord>&) -> GraphResult<void> { die(); });
  });
  // An ordinary exit would mean that the step was not reached, and the unchanged dump would then
  // prove nothing.
  ASSERT_TRUE(WIFSIGNALED(fact_status) && WTERMSIG(fact_status) == SIGKILL);
  EXPECT_EQ(check_in_fresh_process([&] { return dump_file(dir.topology()); }), old_state);

  // The second writer opens the file just as the first one left it, so this also shows that a file
  // can be used again after a crash.
  const int removal_status = run_child([&] {
    TopologyStore store = testing::open_store(dir.topology());
    (void)store.remove_entity_before_commit(
        "A", [](std::string_view, const std::vector<std::string>&) -> GraphResult<void> { die(); });
  });
  ASSERT_TRUE(WIFSIGNALED(removal_status) && WTERMSIG(removal_status) == SIGKILL);
  EXPECT_EQ(check_in_fresh_process([&] { return dump_file(dir.topology()); }), old_state);
}

TEST(TopologyCrash, KilledRightAfterCommitKeepsTheNewTopologyWhole) {
  TempDir dir;
  make_base(dir.topology());
  // The same base and the same write in a second directory, without a kill, give the state to
  // expect.
  TempDir reference;
  make_base(reference.topology());
  std::string new_state;
  {
    TopologyStore store = testing::open_store(reference.topology());
    ASSERT_TRUE(replace_old(store, testing::no_index_step).has_value());
    new_state = testing::dump(store);
  }
  const int status = run_child([&] {
    TopologyStore store = testing::open_store(dir.topology());
    // The kill follows a successful return alone. A refused write leaves with status 3, which the
    // signal check below reports.
    if (replace_old(store, testing::no_index_step)) die();
    ::_exit(3);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(check_in_fresh_process([&] { return dump_file(dir.topology()); }), new_state);
  auto verified = verify_topology_read_only(dir.topology());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // The count is that of the episodes, and the base holds one, e1.
  EXPECT_EQ(*verified, 1u);
}

// The state after n steps of the writer below: facts f1..fn from A to B,
// each but the last closed by its successor, each with its vector and its
// episode link; every fifth step also adds an entity that its fact points at.
std::string check_chain(const std::string& path, int acknowledged) {
  // An empty result means that all is well. A failure to open or read ends the check at once,
  // while faults in single facts are collected so that one report names them all.
  auto conn = open_topology_connection(path);
  if (!conn) return "open: " + conn.error().message;
  auto store = TopologyStore::init(std::move(*conn));
  if (!store) return "init: " + store.error().message;
  auto facts = store->facts_for({"A"}, Direction::Out, std::nullopt, scope::AllTime{});
  if (!facts) return "read: " + facts.error().message;
  const int n = static_cast<int>(facts->size());
  // The writer commits first and acknowledges afterwards, so a kill between the two leaves one
  // fact more than was acknowledged. Fewer would be a lost write, and more than one extra cannot
  // happen, as the writer goes on only after its acknowledgement.
  if (n != acknowledged && n != acknowledged + 1) {
    return "found " + std::to_string(n) + " facts, acknowledged " + std::to_string(acknowledged);
  }
  std::string problems;
  for (int i = 1; i <= n; ++i) {
    const std::string id = "f" + std::to_string(1000 + i);
    auto fact = store->get_fact(id);
    if (!fact || !*fact) {
      problems += id + " missing; ";
      continue;
    }
    const bool last = i == n;
    // Open must mean last and closed must mean not last. With n = 3, f1001 and f1002 need an
    // expired_at and f1003 must have none.
    if (last != !(*fact)->expired_at.has_value()) problems += id + " closure wrong; ";
    auto vector = load_vector(store->connection(), VectorTable::kFactVectors, id);
    // The writer stores the step number as the vector's value, so a vector that belongs to another
    // fact is noticed.
    if (!vector || !*vector || (**vector)[0] != static_cast<float>(i)) problems += id + " vector; ";
    auto links = testing::column(*store, "SELECT count(*) FROM fact_episodes WHERE fact_id = '" +
                                             id + "'");
    if (links != std::vector<std::string>{"1"}) problems += id + " links; ";
    if (i % 5 == 0 && !store->get_entity("X" + std::to_string(i))->has_value()) {
      problems += id + " entity; ";
    }
  }
  auto verified = verify_topology_read_only(path);
  if (!verified) problems += "verifier: " + verified.error().message;
  return problems;
}

TEST(TopologyCrash, RandomKillsOfAWriterLoseNoAcknowledgedWrite) {
  // The seed fixes the delays, not the step at which a kill lands; that still depends on how fast
  // the writer runs.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    {
      TopologyStore store = testing::open_store(dir.topology());
      testing::add_entity(store, "A");
      testing::add_entity(store, "B");
      testing::add_episode(store, "e1");
    }
    // One byte goes through the pipe for each committed step. Bytes already written stay readable
    // after the writer is killed, so the count outlives it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      TopologyStore store = testing::open_store(dir.topology());
      for (int i = 1; i <= 400; ++i) {
        std::string dst = "B";
        if (i % 5 == 0) {
          dst = "X" + std::to_string(i);
          // This insert commits on its own, before the fact's transaction. A kill between them
          // leaves an entity that no fact points at, which check_chain does not count as a fault.
          auto entity = store.connection().prepare(
              "INSERT OR IGNORE INTO entities (id, created_at) VALUES (?, 1)");
          if (!entity || !entity->bind_text(1, dst) || !entity->run()) ::_exit(4);
        }
        Fact fact = testing::make_fact("f" + std::to_string(1000 + i), "A", dst, i);
        fact.episodes = {"e1"};
        std::vector<FactInvalidation> closing;
        // 999 + i is the id of the fact before: step 2 writes f1002 and closes f1001. The first
        // step has nothing to close.
        if (i > 1) closing.push_back({"f" + std::to_string(999 + i), i, i});
        auto done = store.supersede_and_insert_before_commit(
            closing, fact, std::vector<float>{static_cast<float>(i)}, testing::no_index_step);
        if (!done) ::_exit(5);
        const char ack = 1;
        if (::write(fds[1], &ack, 1) != 1) ::_exit(6);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    // Between 2 and just under 62 ms, well below a second, so the whole delay fits into the
    // nanosecond field.
    const auto delay = std::chrono::microseconds(2000 + rng() % 60000);
    const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(delay).count())};
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    int acknowledged = 0;
    char buf[512];
    // The read returns 0 once no write end is open. That is why the parent closed its own copy
    // above; otherwise this loop would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acknowledged += static_cast<int>(n);
    ::close(fds[0]);
    // A fast writer may finish all 400 steps before the signal, which is fine. Exit codes 4 to 6
    // mean that one of its own steps failed.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "writer failed with status " << status;
    EXPECT_EQ(check_in_fresh_process([&] { return check_chain(dir.topology(), acknowledged); }),
              "")
        << "round " << round << " acknowledged " << acknowledged;
  }
}

TEST(TopologyCrash, VerifierReadsAFileAnotherProcessIsWriting) {
  TempDir dir;
  // Creates the file before the fork and closes it again at once, so the verifier has something to
  // open and no SQLite connection is carried into the child.
  testing::open_store(dir.topology());
  constexpr int kEpisodes = 150;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    TopologyStore store = testing::open_store(dir.topology());
    for (int i = 0; i < kEpisodes; ++i) {
      // Each insert commits by itself, so the verifier can meet the file at many different counts.
      auto stmt = store.connection().prepare(
          "INSERT INTO episodes (id, occurred_at, created_at) VALUES (?, 1, 1)");
      if (!stmt || !stmt->bind_text(1, "ep" + std::to_string(i)) || !stmt->run()) ::_exit(4);
    }
    ::_exit(0);
  }
  std::uint64_t last = 0;
  int checks = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    // Asked before the verification, not after it. When the writer is seen to have ended, the
    // count that follows includes all of its rows; the other order could stop on a count taken
    // before the last inserts.
    const bool done = ::waitpid(writer, &status, WNOHANG) == writer;
    auto count = verify_topology_read_only(dir.topology());
    ASSERT_TRUE(count.has_value()) << count.error();
    // A later check may see more episodes but not fewer, since committed rows stay.
    EXPECT_GE(*count, last);
    last = *count;
    ++checks;
    if (done) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  EXPECT_EQ(last, static_cast<std::uint64_t>(kEpisodes));
  // More than one round means that at least one verification began before the writer was known to
  // have ended.
  EXPECT_GT(checks, 1);
}

}  // namespace
}  // namespace mirldb::graph
