// A writer of a directory graph killed with SIGKILL between its two stores:
// after raising the marker, after the index step, after the topology COMMIT
// and after lowering the marker. A fresh process then finds the topology
// old or new and whole, the marker raised exactly when the mutation had not
// finished, and an open that repairs the index to equal a rebuild.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "index_test_support.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "process_test_support.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::TempDir;
using testing::TestEmbedder;
using testing::check_in_fresh_process;
using testing::die;
using testing::run_child;

enum class KillPoint { kAfterRaise, kAfterIndexStep, kAfterCommit, kAfterLower };

GraphConfiguration config() {
  GraphConfiguration c;
  c.vector_dim = testing::kTestDim;
  return c;
}

GraphResult<TemporalGraph> open_graph(const TempDir& dir) {
  return TemporalGraph::open(dir.path(), config(),
                             std::make_unique<TestEmbedder>(std::make_shared<EmbedderControl>()));
}

std::string fact_name(int i) { return "n" + std::to_string(i); }

// Fact n<i> closes n<i-1>; n0 closes "old".
NewFact chain_fact(int i) {
  NewFact fact;
  fact.id = fact_name(i);
  fact.src = "a";
  fact.relation = "knows";
  fact.dst = "b";
  fact.fact = "a knows b, version " + std::to_string(i);
  fact.valid_at = 100 + i;
  fact.invalidates = {i == 0 ? "old" : fact_name(i - 1)};
  return fact;
}

// Entities a and b and the fact "old", committed to both stores.
void make_base(const TempDir& dir) {
  auto graph = open_graph(dir);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  testing::add_entity(graph->topology(), "a");
  testing::add_entity(graph->topology(), "b");
  testing::insert_fact(graph->topology(), testing::make_fact("old", "a", "b"));
  ASSERT_TRUE(graph->reindex_internal().has_value());
  ASSERT_TRUE(graph->index().persist().has_value());
}

struct CommitCounter {
  int commits = 0;
  std::optional<int> die_at;
  static int hook(void* self) {
    auto* counter = static_cast<CommitCounter*>(self);
    if (counter->die_at == counter->commits++) die();
    return 0;
  }
};

// Adds facts n0..n<last>, dying at `point` of the last.
void writer(const TempDir& dir, int last, KillPoint point) {
  auto graph = open_graph(dir);
  if (!graph) ::_exit(2);
  CommitCounter counter;
  sqlite3_commit_hook(graph->topology().connection().handle(), &CommitCounter::hook, &counter);
  bool armed = false;
  graph->index().set_engine_fault_hook([&](std::string_view) -> std::optional<CoreError> {
    if (armed && point == KillPoint::kAfterRaise) die();
    return std::nullopt;
  });
  for (int i = 0; i <= last; ++i) {
    if (i == last) {
      armed = true;
      // Commits of one fact add: the raise, the transaction, the lowering.
      if (point == KillPoint::kAfterIndexStep) counter.die_at = counter.commits + 1;
      if (point == KillPoint::kAfterCommit) counter.die_at = counter.commits + 2;
    }
    if (!graph->add_fact_inner(chain_fact(i))) ::_exit(3);
  }
  die();
}

// The topology as a fresh process reads it, checked against the model: facts
// n0..n<acknowledged-1> present, each closed by its successor.
std::string check_topology(const TempDir& dir, int present, bool marker_raised) {
  auto conn = open_topology_connection(dir.topology());
  if (!conn) return "open: " + conn.error().message;
  auto store = TopologyStore::init(std::move(*conn));
  if (!store) return "init: " + store.error().message;
  std::string out;
  for (int i = -1; i <= present; ++i) {
    const std::string id = i < 0 ? "old" : fact_name(i);
    auto fact = store->get_fact(id);
    if (!fact) return "read: " + fact.error().message;
    const bool should_exist = i < present;
    if (fact->has_value() != should_exist) {
      out += id + (should_exist ? " missing; " : " present; ");
      continue;
    }
    if (!should_exist) continue;
    const bool closed = (*fact)->expired_at.has_value();
    if (closed != (i + 1 < present)) out += id + (closed ? " closed; " : " open; ");
  }
  auto marker = store->meta_value("index_dirty");
  if (!marker) return "marker: " + marker.error().message;
  if (*marker != std::optional<std::string>(marker_raised ? "1" : "0")) {
    out += "marker " + marker->value_or("<none>") + "; ";
  }
  return out;
}

std::string check_repaired(const TempDir& dir) {
  auto graph = open_graph(dir);
  if (!graph) {
    return "open: " + graph.error().to_string();
  }
  std::string out;
  auto marker = graph->topology().meta_value("index_dirty");
  if (!marker || *marker != std::optional<std::string>("0")) out += "marker not lowered; ";
  const auto live = testing::without_vectors(testing::live_documents(graph->index().engine()));
  engine::CoreEngine fresh = testing::memory_engine();
  std::swap(graph->index().engine(), fresh);
  if (!graph->reindex_internal()) return out + "rebuild failed";
  const auto oracle = testing::without_vectors(testing::live_documents(graph->index().engine()));
  std::swap(graph->index().engine(), fresh);
  if (live != oracle) {
    out += "index differs from a rebuild (" + std::to_string(live.size()) + " against " +
           std::to_string(oracle.size()) + " documents)";
  }
  return out;
}

TEST(GraphCrash, KilledBetweenTheStoresIsRepairedOnOpen) {
  const KillPoint points[] = {KillPoint::kAfterRaise, KillPoint::kAfterIndexStep,
                              KillPoint::kAfterCommit, KillPoint::kAfterLower};
  for (int last = 0; last < 2; ++last) {
    for (const KillPoint point : points) {
      SCOPED_TRACE("last " + std::to_string(last) + ", point " +
                   std::to_string(static_cast<int>(point)));
      TempDir dir;
      make_base(dir);
      const int status = run_child([&] { writer(dir, last, point); });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      const bool committed = point == KillPoint::kAfterCommit || point == KillPoint::kAfterLower;
      const int present = committed ? last + 1 : last;
      EXPECT_EQ(check_in_fresh_process(
                    [&] { return check_topology(dir, present, point != KillPoint::kAfterLower); }),
                "");
      const std::string repaired = check_in_fresh_process([&] { return check_repaired(dir); });
      EXPECT_EQ(repaired, "");
      // The repair is durable: a second open finds everything clean.
      EXPECT_EQ(check_in_fresh_process([&] { return check_topology(dir, present, false); }), "");
    }
  }
}

}  // namespace
}  // namespace mirldb::graph
