// Directory graphs: the engine on disk beside the topology file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/src/file_io.h"
#include "index_test_support.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-graph/src/mutation_ops.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "mirldb-graph/src/topology.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::TestEmbedder;

GraphConfiguration test_config() {
  GraphConfiguration config;
  config.vector_dim = testing::kTestDim;
  return config;
}

TEST(GraphDirTest, ReopenKeepsTheIndex) {
  testing::TempDir dir;
  auto control = std::make_shared<EmbedderControl>();
  std::map<std::string, testing::LiveDocument> docs;
  {
    auto graph = TemporalGraph::open(dir.path(), test_config(),
                                     std::make_unique<TestEmbedder>(control));
    ASSERT_TRUE(graph.has_value()) << graph.error();
    testing::add_entity(graph->topology(), "a");
    testing::add_entity(graph->topology(), "b");
    ASSERT_TRUE(graph->reindex_internal().has_value());
    NewFact fact;
    fact.id = "f";
    fact.src = "a";
    fact.relation = "r";
    fact.dst = "b";
    fact.fact = "a r b";
    auto added = graph->add_fact_inner(fact);
    ASSERT_TRUE(added.has_value()) << added.error();
    docs = testing::live_documents(graph->index().engine());
    EXPECT_EQ(docs.size(), 3u);
    ASSERT_TRUE(graph->index().persist().has_value());
  }
  auto reopened = TemporalGraph::open(dir.path(), test_config(),
                                      std::make_unique<TestEmbedder>(control));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(testing::without_vectors(testing::live_documents(reopened->index().engine())),
            testing::without_vectors(docs));
}

// The marker is lowered in a durable topology commit, so the index write it
// vouches for must be on disk before: one that cannot be made durable fails
// the write, which is repaired, rather than leaving a marker that a power cut
// would turn into a lie.
TEST(GraphDirTest, AnIndexWriteThatCannotReachTheDiskFailsItsMutation) {
  testing::TempDir dir;
  auto control = std::make_shared<EmbedderControl>();
  auto graph = TemporalGraph::open(dir.path(), test_config(),
                                   std::make_unique<TestEmbedder>(control));
  ASSERT_TRUE(graph.has_value()) << graph.error();
  EntityUpsert request;
  request.id = "a";
  request.type = "person";
  request.label = "Alice";
  {
    base::file::FaultPlan plan(0, EIO);
    plan.only = base::file::Step::kFsync;
    base::file::FaultInjector injector(plan);
    const auto failed = upsert_entity(*graph, request);
    EXPECT_TRUE(injector.fired());
    EXPECT_FALSE(failed.has_value());
  }
  EXPECT_EQ(testing::scalar(graph->topology(), "SELECT COUNT(*) FROM entities"), "0");
  EXPECT_EQ(testing::scalar(graph->topology(),
                            "SELECT value FROM graph_meta WHERE key = 'index_dirty'"),
            "0");
  EXPECT_TRUE(testing::live_documents(graph->index().engine()).empty());
  const auto retried = upsert_entity(*graph, request);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(testing::live_documents(graph->index().engine()).size(), 1u);
}

// Another process's writer holding the topology's write lock: with no wait
// allowed, a marker write meets SQLITE_BUSY.
struct OtherWriter {
  sqlite3* db = nullptr;

  void lock() {
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void unlock() { ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); }
};

TEST(GraphDirTest, BusyTopologyAroundAMutation) {
  testing::TempDir dir;
  auto graph =
      TemporalGraph::open(dir.path(), test_config(),
                          std::make_unique<TestEmbedder>(std::make_shared<EmbedderControl>()));
  ASSERT_TRUE(graph.has_value()) << graph.error();
  testing::add_entity(graph->topology(), "a");
  testing::add_entity(graph->topology(), "b");
  ASSERT_TRUE(graph->reindex_internal().has_value());
  sqlite3* own = graph->topology().connection().handle();
  sqlite3_busy_timeout(own, 0);
  OtherWriter other;
  ASSERT_EQ(sqlite3_open(dir.topology().c_str(), &other.db), SQLITE_OK);
  NewFact fact;
  fact.id = "f";
  fact.src = "a";
  fact.relation = "r";
  fact.dst = "b";
  fact.fact = "a r b";

  // Busy at the raise: nothing happens.
  other.lock();
  auto refused = graph->add_fact_inner(fact);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GraphErrorKind::Topology);
  other.unlock();
  EXPECT_EQ(testing::scalar(graph->topology(), "SELECT count(*) FROM facts"), "0");
  EXPECT_FALSE(testing::live_documents(graph->index().engine()).contains("e:f"));

  // Busy at the lowering, after the transaction committed: success, marker
  // left raised, a warning.
  // The WAL hook runs after each commit, once its write lock is released.
  int commits_to_skip = 2;  // the raise, then the fact transaction
  struct Counter {
    OtherWriter* other;
    int* left;
  } counter{&other, &commits_to_skip};
  sqlite3_wal_hook(
      own,
      [](void* self, sqlite3*, const char*, int) -> int {
        auto* c = static_cast<Counter*>(self);
        if (--*c->left == 0) c->other->lock();
        return SQLITE_OK;
      },
      &counter);
  ::testing::internal::CaptureStderr();
  auto added = graph->add_fact_inner(fact);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_TRUE(err.starts_with("mirldb: ")) << err;
  EXPECT_NE(err.find("locked"), std::string::npos) << err;
  other.unlock();
  sqlite3_wal_hook(own, nullptr, nullptr);
  EXPECT_EQ(testing::scalar(graph->topology(), "SELECT count(*) FROM facts"), "1");
  EXPECT_EQ(*graph->topology().meta_value("index_dirty"), std::optional<std::string>("1"));
  EXPECT_TRUE(testing::live_documents(graph->index().engine()).contains("e:f"));
  ASSERT_TRUE(graph->repair_index_if_dirty().has_value());
  EXPECT_EQ(*graph->topology().meta_value("index_dirty"), std::optional<std::string>("0"));
  sqlite3_close(other.db);
}

namespace restore {

// The ids of the entities and the number of episodes in a topology file.
std::pair<std::set<std::string>, std::int64_t> contents(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path.string(), kVerifyOpenFlags);
  EXPECT_TRUE(conn);
  std::set<std::string> ids;
  auto entities = conn->prepare("SELECT id FROM entities");
  while (entities && entities->step().value_or(false)) ids.insert(entities->text(0).value());
  auto episodes = conn->prepare("SELECT COUNT(*) FROM episodes");
  EXPECT_TRUE(episodes && episodes->step().value_or(false));
  return {ids, episodes->int64(0).value_or(-1)};
}

// A writer killed before it closed leaves its last writes in the log only:
// settling folds them into the file, which then stands alone.
TEST(GraphRestoreSteps, SettlingTheLogKeepsTheWritesOfAKilledWriter) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "topology.sqlite3";
  const pid_t child = ::fork();
  if (child == 0) {
    auto conn = open_topology_connection(path.string());
    auto store = TopologyStore::init(std::move(conn).value());
    (void)store->connection().execute(
        "INSERT INTO episodes (id, occurred_at, created_at) VALUES ('kept', 1, 1)");
    ::_exit(0);  // no close: the log keeps the insert
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);
  ASSERT_TRUE(settle_topology_log(path));
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  EXPECT_EQ(contents(path).second, 1);
  // Nothing to settle where no file is.
  EXPECT_TRUE(settle_topology_log(dir.path() / "missing.sqlite3"));
}

// An open that met a restore holding the engine's lock waits for it; its
// writes must then go to the restored file, not to the one it replaced, and
// nothing it did before it held the lock may land on the restored file.
TEST(GraphRestoreSteps, AnOpenThatWaitedForARestoreWritesToTheRestoredFile) {
  for (const bool old_copy : {true, false}) {
    SCOPED_TRACE(old_copy ? "over an older copy" : "into a new directory");
    testing::TempDir dir;
    auto control = std::make_shared<EmbedderControl>();
    if (old_copy) {
      auto graph = TemporalGraph::open(dir.path(), test_config(),
                                       std::make_unique<TestEmbedder>(control));
      ASSERT_TRUE(graph) << graph.error();
      testing::add_entity(graph->topology(), "old");
    }
    // The restored topology: two episodes, no entity.
    const std::filesystem::path staged = dir.path() / ".topology.sqlite3.restore-tmp";
    {
      auto conn = open_topology_connection(staged.string());
      auto store = TopologyStore::init(std::move(conn).value());
      ASSERT_TRUE(store->configure(test_config()));
      ASSERT_TRUE(store->connection().execute(
          "INSERT INTO episodes (id, occurred_at, created_at) VALUES ('e1', 1, 1), ('e2', 1, 1)"));
    }
    ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "30", 1);
    std::filesystem::create_directories(dir.path() / std::string(kIndexDirName));
    auto taken = engine::PersistentLock::acquire_lock(
        dir.path() / std::string(kIndexDirName) / ".mirldb.lock", false, "held", 0.0);
    ASSERT_TRUE(taken) << taken.error().to_string();
    std::optional<engine::PersistentLock> lock(std::move(taken).value());
    // The restore's steps, the open coming in before the last of them.
    const std::filesystem::path path = dir.path() / "topology.sqlite3";
    ASSERT_TRUE(settle_topology_log(path));
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    std::atomic<bool> wrote{false};
    std::thread opener([&] {
      auto graph = TemporalGraph::open(dir.path(), test_config(),
                                       std::make_unique<TestEmbedder>(control));
      ASSERT_TRUE(graph) << graph.error();
      testing::add_entity(graph->topology(), "new");
      wrote = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::rename(staged, path);
    lock.reset();
    opener.join();
    ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
    ASSERT_TRUE(wrote);
    EXPECT_EQ(contents(path), (std::pair<std::set<std::string>, std::int64_t>{{"new"}, 2}));
  }
}

}  // namespace restore

}  // namespace
}  // namespace mirldb::graph
