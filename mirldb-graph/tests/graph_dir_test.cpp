// Directory graphs: the engine on disk beside the topology file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "index_test_support.h"
#include "mirldb-graph/src/temporal_graph.h"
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

}  // namespace
}  // namespace mirldb::graph
