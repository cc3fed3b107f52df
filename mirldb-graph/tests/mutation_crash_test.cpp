// Each graph write of a directory graph killed with SIGKILL at the points of
// the mutation protocol: after raising the marker (at its first engine
// write), inside the topology COMMIT, after the COMMIT, and after the whole
// write. A fresh process finds the topology rows equal to those before the
// write or to those after it, and an open that leaves the index equal to a
// rebuild; a following reindex finds no orphan and counts exactly the rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "index_test_support.h"
#include "mirldb-graph/src/mutation_ops.h"
#include "process_test_support.h"
#include "topology_dump.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::TempDir;
using testing::TestEmbedder;
using testing::check_in_fresh_process;
using testing::die;
using testing::run_child;

GraphResult<TemporalGraph> open_graph(const TempDir& dir) {
  GraphConfiguration config;
  config.vector_dim = testing::kTestDim;
  return TemporalGraph::open(dir.path(), config,
                             std::make_unique<TestEmbedder>(std::make_shared<EmbedderControl>()));
}

GraphResult<std::string> fact(TemporalGraph& graph, const std::string& id, const std::string& src,
                              const std::string& dst, std::vector<std::string> episodes,
                              std::optional<std::vector<float>> vector = std::nullopt,
                              std::vector<std::string> invalidates = {}) {
  NewFact request;
  request.id = id;
  request.src = src;
  request.relation = "knows";
  request.dst = dst;
  request.fact = src + " knows " + dst;
  request.episodes = std::move(episodes);
  request.vector = std::move(vector);
  request.invalidates = std::move(invalidates);
  return graph.add_fact_inner(request);
}

GraphResult<std::string> entity(TemporalGraph& graph, const std::string& id,
                                const std::string& label, const std::string& properties,
                                PropertySources sources = {},
                                std::optional<std::vector<float>> vector = std::nullopt) {
  EntityUpsert request;
  request.id = id;
  request.type = "person";
  request.label = label;
  request.properties = testing::json_of(properties);
  request.sources = std::move(sources);
  request.vector = std::move(vector);
  return upsert_entity(graph, request);
}

GraphResult<std::string> episode(TemporalGraph& graph, const std::string& id,
                                 std::vector<std::string> mentions, TimeMs occurred_at) {
  NewEpisode request;
  request.id = id;
  request.source = "chat";
  request.body = "body of " + id;
  request.occurred_at = occurred_at;
  request.mentions = std::move(mentions);
  return add_episode(graph, request);
}

// Every step of the seed must succeed; a child reports failure by its exit.
bool seed(TemporalGraph& g) {
  return entity(g, "a", "Alice", R"({"k": 1})") && entity(g, "b", "Bob", "null") &&
         entity(g, "c", "", "null", {}, testing::text_vector("c")) &&
         episode(g, "e1", {"a"}, 40) && episode(g, "e2", {"a"}, 30) &&
         fact(g, "f1", "a", "b", {"e1", "e2"}) &&
         fact(g, "f2", "b", "c", {"e2"}, testing::text_vector("f2")) &&
         fact(g, "f3", "c", "a", {}) && fact(g, "f4", "c", "a", {}, std::nullopt, {"f3"}) &&
         g.index().persist();
}

using Op = std::function<bool(TemporalGraph&)>;

struct NamedOp {
  const char* name;
  Op op;
  bool indexed;  // runs under the marker
};

const std::vector<NamedOp>& ops() {
  static const std::vector<NamedOp> all = {
      {"upsert", [](TemporalGraph& g) {
         return entity(g, "a", "Alice B", R"({"k": 2})", {{"k", "e1"}}).has_value();
       }, true},
      {"upsert vec", [](TemporalGraph& g) {
         return entity(g, "d", "Dora", "null", {}, testing::text_vector("d")).has_value();
       }, true},
      {"invalidate", [](TemporalGraph& g) { return invalidate_fact(g, "f1", 7).has_value(); },
       true},
      {"remove fact", [](TemporalGraph& g) { return remove_fact(g, "f2").has_value(); }, true},
      {"remove episode", [](TemporalGraph& g) { return remove_episode(g, "e2").has_value(); },
       true},
      {"remove entity", [](TemporalGraph& g) { return remove_entity(g, "b").has_value(); }, true},
      {"add episode", [](TemporalGraph& g) { return episode(g, "e3", {"a", "c"}, 9).has_value(); },
       false},
  };
  return all;
}

enum class KillPoint { kAfterRaise, kInCommit, kAfterCommit };

struct CommitCounter {
  int commits = 0;
  std::optional<int> die_at;
  static int hook(void* self) {
    auto* counter = static_cast<CommitCounter*>(self);
    if (counter->die_at == counter->commits++) die();
    return 0;
  }
};

// The rows of every table but graph_meta, wall-clock times blanked.
std::string rows_of(const TempDir& dir) {
  auto conn = open_topology_connection(dir.topology());
  if (!conn) return "open: " + conn.error().message;
  std::string out;
  for (const char* table : {"episodes", "entities", "facts", "fact_episodes", "episode_mentions",
                            "entity_property_versions", "entity_vectors", "fact_vectors"}) {
    out += testing::dump_table(conn->handle(), table);
  }
  static const std::regex wall_clock("[0-9]{12,}");
  return std::regex_replace(out, wall_clock, "T");
}

void make_base(const TempDir& dir) {
  const int status = run_child([&] {
    auto graph = open_graph(dir);
    ::_exit(graph && seed(*graph) ? 0 : 2);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void writer(const TempDir& dir, const NamedOp& op, std::optional<KillPoint> point) {
  auto graph = open_graph(dir);
  if (!graph) ::_exit(2);
  CommitCounter counter;
  sqlite3_commit_hook(graph->topology().connection().handle(), &CommitCounter::hook, &counter);
  graph->index().set_engine_fault_hook([&](std::string_view) -> std::optional<CoreError> {
    if (point == KillPoint::kAfterRaise) die();
    return std::nullopt;
  });
  // Commits of an indexed write: the raise, the transaction, the lowering.
  const int transaction_commit = op.indexed ? 1 : 0;
  if (point == KillPoint::kInCommit) counter.die_at = transaction_commit;
  if (point == KillPoint::kAfterCommit) counter.die_at = transaction_commit + 1;
  if (!op.op(*graph)) ::_exit(3);
  if (point) die();
  ::_exit(0);
}

// A fresh open repairs whatever the writer left: marker "0", documents
// equal to a rebuild, and a reindex that finds nothing to remove and counts
// the rows.
std::string check_repaired(const TempDir& dir) {
  auto graph = open_graph(dir);
  if (!graph) return "open: " + graph.error().to_string();
  std::string out;
  auto marker = graph->topology().meta_value("index_dirty");
  if (!marker || *marker != std::optional<std::string>("0")) out += "marker not lowered; ";
  const auto live = testing::without_vectors(testing::live_documents(graph->index().engine()));
  engine::CoreEngine fresh = testing::memory_engine();
  std::swap(graph->index().engine(), fresh);
  if (!graph->reindex_internal()) return out + "rebuild failed";
  const auto oracle = testing::without_vectors(testing::live_documents(graph->index().engine()));
  std::swap(graph->index().engine(), fresh);
  if (live != oracle) out += "index differs from a rebuild; ";
  auto counts = reindex_graph(*graph);
  if (!counts) return out + "reindex: " + counts.error().to_string();
  const std::string entities =
      testing::scalar(graph->topology(), "SELECT COUNT(*) FROM entities");
  const std::string facts = testing::scalar(graph->topology(), "SELECT COUNT(*) FROM facts");
  if (counts->removed_orphans != 0 || std::to_string(counts->reindexed_entities) != entities ||
      std::to_string(counts->reindexed_facts) != facts) {
    out += "reindex counted " + std::to_string(counts->reindexed_entities) + "/" +
           std::to_string(counts->reindexed_facts) + "/" +
           std::to_string(counts->removed_orphans) + " for " + entities + "/" + facts + "; ";
  }
  return out;
}

// A copy of the seeded graph: cheaper than seeding again.
void copy_base(const TempDir& base, const TempDir& to) {
  std::filesystem::copy(base.path(), to.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

// The rows a fresh process reads, then what its repairing open finds wrong
// (nothing, when all is well), in one process.
std::string rows_then_repair(const TempDir& dir) {
  return check_in_fresh_process([&] {
    const std::string rows = rows_of(dir);
    return rows + "--\n" + check_repaired(dir);
  });
}

TEST(GraphWriteCrash, KilledAtEachPointLeavesOldOrNewRowsAndARepairableIndex) {
  TempDir base;
  make_base(base);
  const std::string old_rows = rows_of(base);
  for (const NamedOp& op : ops()) {
    SCOPED_TRACE(op.name);
    // Run to the end: the new rows, and what a kill after the lowering of
    // the marker leaves.
    TempDir reference;
    copy_base(base, reference);
    ASSERT_EQ(run_child([&] { writer(reference, op, std::nullopt); }), 0);
    const std::string new_rows = rows_of(reference);
    ASSERT_NE(old_rows, new_rows);
    EXPECT_EQ(rows_then_repair(reference), new_rows + "--\n");

    const KillPoint points[] = {KillPoint::kAfterRaise, KillPoint::kInCommit,
                                KillPoint::kAfterCommit};
    for (const KillPoint point : points) {
      // Without the marker there is no raise to die after.
      if (!op.indexed && point != KillPoint::kInCommit) continue;
      SCOPED_TRACE("point " + std::to_string(static_cast<int>(point)));
      TempDir dir;
      copy_base(base, dir);
      const int status = run_child([&] { writer(dir, op, point); });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      const bool committed = point == KillPoint::kAfterCommit;
      EXPECT_EQ(rows_then_repair(dir), (committed ? new_rows : old_rows) + "--\n");
    }
  }
}

}  // namespace
}  // namespace mirldb::graph
