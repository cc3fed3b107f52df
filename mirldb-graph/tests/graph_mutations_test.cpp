// The mutation protocol between the topology and the semantic index: fact
// adds, the dirty marker, repair after failures, the rebuild, and a property
// test that the index always ends equal to a rebuild from the topology.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <random>

#include "index_test_support.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "topology_dump.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::live_documents;
using testing::TestEmbedder;

// Fails the commit with the given number (counting from 0, autocommit
// statements included) by turning it into a rollback; counts every commit.
struct CommitFaults {
  int commits = 0;
  std::optional<int> fail_at;

  // SQLite passes back the pointer registered in open_graph, and a nonzero return turns the COMMIT
  // into a ROLLBACK. The number compared is the one before the increment, so fail_at = commits
  // hits the very next commit. The count only grows, so a fail_at left set cannot fire a second
  // time.
  static int hook(void* self) {
    auto* faults = static_cast<CommitFaults*>(self);
    const int n = faults->commits++;
    return faults->fail_at && *faults->fail_at == n ? 1 : 0;
  }
};

// Fails the engine operation with the given number (counting from 0).
struct EngineFaults {
  // Failing calls are counted too, so fail_at = ops picks the next operation and fail_at = ops + 2
  // the third from now.
  int ops = 0;
  std::optional<int> fail_at;
  std::optional<std::string> fail_op;  // fail every call of this operation
  std::vector<std::string> seen;
};

// Runs one graph with a fault point at each place a mutation can break: the embedder through
// control_, the engine through engine_ and SQLite commits through commits_. Tests aim a fault
// relative to the current counter, because the set-up steps have already moved it.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override { open_graph(true, true); }

  // Both hooks go in only after the graph has opened and moved into graph_, so commits and engine
  // operations made while opening are not counted. Tests that expect a count of 0 depend on that
  // order.
  void open_graph(bool with_embedder, bool index_facts) {
    GraphConfiguration config;
    config.vector_dim = testing::kTestDim;
    config.index_facts = index_facts;
    std::unique_ptr<Embedder> embedder;
    if (with_embedder) embedder = std::make_unique<TestEmbedder>(control_);
    auto graph = TemporalGraph::open(std::nullopt, config, std::move(embedder));
    ASSERT_TRUE(graph.has_value()) << graph.error();
    graph_.emplace(std::move(*graph));
    sqlite3_commit_hook(graph_->topology().connection().handle(), &CommitFaults::hook,
                        &commits_);
    graph_->index().set_engine_fault_hook([this](std::string_view op) -> std::optional<CoreError> {
      engine_.seen.emplace_back(op);
      const int n = engine_.ops++;
      // An empty optional compares unequal to every value, so with neither field set no operation
      // fails. The name is recorded in seen before this check, so a failed operation shows up
      // there as well.
      if (engine_.fail_at == n || engine_.fail_op == op) {
        return CoreError::internal("injected engine failure at " + std::string(op));
      }
      return std::nullopt;
    });
  }

  TopologyStore& store() { return graph_->topology(); }
  std::string marker() {
    return testing::scalar(store(), "SELECT value FROM graph_meta WHERE key = 'index_dirty'");
  }
  // The UPDATE runs in autocommit mode and therefore counts as one commit in commits_. Compute a
  // fail_at from commits_.commits after calling this, not before. If the row is missing, nothing
  // is written and no error is raised.
  void set_marker(const std::string& value) {
    auto stmt = store().connection().prepare(
        "UPDATE graph_meta SET value = ? WHERE key = 'index_dirty'");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, value).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }
  // Every table but graph_meta.
  std::string rows() {
    // graph_meta is left out because a failed mutation may rightly leave the marker at 1 while all
    // the other tables must be as they were.
    std::string out;
    for (const char* table : {"episodes", "entities", "facts", "fact_episodes",
                              "entity_property_versions", "entity_vectors", "fact_vectors"}) {
      out += testing::dump_table(store().connection().handle(), table);
    }
    return out;
  }

  // The oracle: the documents a rebuild writes into a fresh engine.
  std::map<std::string, testing::LiveDocument> oracle() {
    // The fresh engine trades places with the graph's own, the rebuild fills it, and the second
    // swap puts the original back. The documents have to be read before that second swap, since
    // afterwards the graph holds the engine under test again.
    engine::CoreEngine fresh = testing::memory_engine();
    std::swap(graph_->index().engine(), fresh);
    // The rebuild also moves the embedder's call list and the engine counters. Restoring both
    // copies keeps call numbers and armed faults as the test left them. commits_ is not saved, so
    // its fail_at must be cleared or already passed before this function is called.
    const auto saved_engine = engine_;
    const auto saved_control = *control_;
    engine_.fail_at.reset();
    engine_.fail_op.reset();
    control_->fail_call.reset();
    control_->fail_always = false;
    auto rebuilt = graph_->reindex_internal();
    // An ASSERT cannot be used in a function that returns a value. With EXPECT the code also runs
    // on after a failure, so the engine and the fault settings are still put back.
    EXPECT_TRUE(rebuilt.has_value()) << rebuilt.error();
    auto docs = live_documents(graph_->index().engine());
    std::swap(graph_->index().engine(), fresh);
    engine_ = saved_engine;
    *control_ = saved_control;
    return docs;
  }

  // A topology row written behind the index's back; the index is rebuilt
  // unless `reindex` is false.
  void add_entity(const std::string& id, const std::string& label,
                  std::optional<std::vector<float>> vector = std::nullopt, bool reindex = true) {
    // The qualified name picks the topology helper; unqualified, the call would look up this
    // member function. A failing ASSERT in here leaves only this helper, and the calling test goes
    // on.
    testing::add_entity(store(), id);
    auto stmt = store().connection().prepare("UPDATE entities SET label = ? WHERE id = ?");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, label).has_value());
    ASSERT_TRUE(stmt->bind_text(2, id).has_value());
    ASSERT_TRUE(stmt->run().has_value());
    ASSERT_TRUE(
        store_vector(store().connection(), VectorTable::kEntityVectors, id, vector).has_value());
    if (reindex) {
      ASSERT_TRUE(graph_->reindex_internal().has_value());
    }
  }

  // An entity upsert through the protocol, as the graph's methods run it.
  GraphResult<void> upsert_entity(const Entity& entity, std::optional<std::vector<float>> vector) {
    // The rows, the retained vector and the index step all come before the commit. Any error
    // returns early with the transaction uncommitted, so the topology keeps its old rows and only
    // the index needs repair. Committing before the index step would break the rule that a failed
    // mutation changes no rows.
    return graph_->run_indexed_mutation([&]() -> GraphResult<void> {
      sqlite::Connection& conn = store().connection();
      ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn));
      ASSIGN_OR_RETURN(
          sqlite::Statement put,
          conn.prepare("INSERT INTO entities (" + std::string(kEntityColumns) +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                       "type=excluded.type, label=excluded.label, "
                       "properties=excluded.properties, valid_at=excluded.valid_at, "
                       "invalid_at=excluded.invalid_at, created_at=excluded.created_at, "
                       "expired_at=excluded.expired_at"));
      // The column list comes from kEntityColumns while the positions here are fixed, so the two
      // must agree: id, type, label, properties, valid_at, invalid_at, created_at, expired_at. A
      // reordered constant would put values in the wrong columns.
      RETURN_IF_ERROR(put.bind_text(1, entity.id));
      RETURN_IF_ERROR(put.bind_text(2, entity.type));
      RETURN_IF_ERROR(put.bind_text(3, entity.label));
      RETURN_IF_ERROR(put.bind_text(4, props_to_text(entity.properties)));
      RETURN_IF_ERROR(put.bind_optional_int64(5, entity.valid_at));
      RETURN_IF_ERROR(put.bind_optional_int64(6, entity.invalid_at));
      RETURN_IF_ERROR(put.bind_int64(7, entity.created_at));
      RETURN_IF_ERROR(put.bind_optional_int64(8, entity.expired_at));
      RETURN_IF_ERROR(put.run());
      RETURN_IF_ERROR(store_vector(conn, VectorTable::kEntityVectors, entity.id, vector));
      // A given vector is indexed directly as a batch of one record. Without one, the graph's own
      // upsert step takes over, including for a blank label.
      if (vector) {
        const EntityIndexRecord record{entity, vector};
        RETURN_IF_ERROR(graph_->index().index_entities({&record, 1}, graph_->embedder()));
      } else {
        RETURN_IF_ERROR(graph_->entity_upsert_index_step(entity));
      }
      RETURN_IF_ERROR(txn.commit());
      return {};
    });
  }

  // The index step is passed in as a callback, which receives the entity id together with the ids
  // of the facts that go with it, so that the documents of both can be dropped in one mutation.
  GraphResult<EntityRemoval> remove_entity(const std::string& id) {
    return graph_->run_indexed_mutation([&] {
      return store().remove_entity_before_commit(
          id, [&](std::string_view entity_id, const std::vector<std::string>& fact_ids) {
            return graph_->entity_removal_index_step(entity_id, fact_ids);
          });
    });
  }

  GraphResult<std::string> add_fact(const std::string& src, const std::string& dst,
                                    std::optional<std::string> id = std::nullopt,
                                    std::vector<std::string> invalidates = {},
                                    std::vector<std::string> episodes = {}) {
    // Neither valid_at nor a vector is set, so the fact takes its effective time from episodes or
    // invalidations and its vector from the embedder. Two facts between the same pair share the
    // same text and hence the same test vector.
    NewFact fact;
    fact.id = std::move(id);
    fact.src = src;
    fact.relation = "knows";
    fact.dst = dst;
    fact.fact = src + " knows " + dst;
    fact.invalidates = std::move(invalidates);
    fact.episodes = std::move(episodes);
    return graph_->add_fact_inner(fact);
  }

  // Members are destroyed in reverse order, so graph_ must stay last: its hooks hold the address
  // of commits_ and the this pointer used to reach engine_, and both have to outlive the
  // connection and the index.
  std::shared_ptr<EmbedderControl> control_ = std::make_shared<EmbedderControl>();
  CommitFaults commits_;
  EngineFaults engine_;
  std::optional<TemporalGraph> graph_;
};

TEST_F(GraphTest, AddFactValidatesBeforeWriting) {
  // Eight components, to match kTestDim: a vector of another length would be turned down for its
  // dimension and the check for non-finite values would go untested.
  const std::vector<float> inf_vector = {0, 0, 0, INFINITY, 0, 0, 0, 0};
  const struct {
    std::optional<std::string> id;
    const char* src;
    const char* relation;
    const char* dst;
    std::optional<std::vector<float>> vector;
    const char* message;
  } cases[] = {
      {" \t", "a", "r", "b", std::nullopt, "fact id must not be blank"},
      {std::nullopt, " ", "r", "b", std::nullopt, "fact src is required"},
      {std::nullopt, "a", "", "b", std::nullopt, "fact relation is required"},
      {std::nullopt, "a", "r", "\n", std::nullopt, "fact dst is required"},
      {std::nullopt, "a", "r", "b", std::vector<float>(3, 0.0f),
       "vector has dimension 3 but the index is 8"},
      {std::nullopt, "a", "r", "b", inf_vector, "vector contains a non-finite value"},
  };
  // Each case breaks one field and leaves the others valid, so the expected message shows which
  // check refused the fact.
  for (const auto& c : cases) {
    NewFact fact;
    fact.id = c.id;
    fact.src = c.src;
    fact.relation = c.relation;
    fact.dst = c.dst;
    fact.fact = "text";
    fact.vector = c.vector;
    auto added = graph_->add_fact_inner(fact);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), GraphError::invalid_argument(c.message));
  }
  EXPECT_EQ(commits_.commits, 0);  // not even the marker was raised
  EXPECT_TRUE(engine_.seen.empty());
}

TEST_F(GraphTest, ReAddsWithTheSameIdWriteNothing) {
  add_entity("a", "A");
  add_entity("b", "B");
  NewFact fact;
  fact.id = "f1";
  fact.src = "a";
  fact.relation = "knows";
  fact.dst = "b";
  fact.fact = "a knows b";
  fact.properties = json::Value(nullptr);
  ASSERT_EQ(graph_->add_fact_inner(fact), "f1");
  const std::string before = testing::dump(store());
  // Raising the marker is itself a commit. An unchanged count therefore shows that a matching
  // re-add is recognised before the mutation protocol starts, not merely that its rows came out
  // the same.
  const int commits = commits_.commits;
  const auto docs = live_documents(graph_->index().engine());

  // Same payload, {} for null, another invalidates list: the id, nothing written.
  fact.properties = json::Value(json::Object{});
  fact.invalidates = {"f1"};
  fact.valid_at.reset();
  NewFact same = fact;
  same.invalidates.clear();
  ASSERT_EQ(graph_->add_fact_inner(same), "f1");
  EXPECT_EQ(commits_.commits, commits);
  EXPECT_EQ(testing::dump(store()), before);
  EXPECT_EQ(live_documents(graph_->index().engine()), docs);

  NewFact other = same;
  other.properties = *json::parse(R"({"w": 1})");
  ASSERT_FALSE(graph_->add_fact_inner(other).has_value());
  // 1 stored, 1.0 given: a different payload.
  NewFact one = same;
  one.id = "f2";
  one.properties = *json::parse(R"({"w": 1})");
  ASSERT_EQ(graph_->add_fact_inner(one), "f2");
  one.properties = *json::parse(R"({"w": 1.0})");
  auto differs = graph_->add_fact_inner(one);
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(differs.error(), GraphError::invalid_argument(
                                 "fact id \"f2\" already exists with a different payload"));
}

TEST_F(GraphTest, ReAddWithOtherInvalidatesClosesNothing) {
  add_entity("a", "A");
  add_entity("b", "B");
  ASSERT_EQ(add_fact("a", "b", "x"), "x");
  NewFact y;
  y.id = "y";
  y.src = "a";
  y.relation = "knows";
  y.dst = "b";
  y.fact = "a knows b";
  // With an explicit time the effective valid_at is 50 whether or not the fact invalidates
  // anything, so the next add differs from the stored fact only in its invalidates list and is
  // accepted as a repeat.
  y.valid_at = 50;
  ASSERT_EQ(graph_->add_fact_inner(y), "y");
  y.invalidates = {"x"};
  ASSERT_EQ(graph_->add_fact_inner(y), "y");
  // Without a given valid_at, invalidations make the effective one "now",
  // which is another payload.
  y.valid_at.reset();
  EXPECT_FALSE(graph_->add_fact_inner(y).has_value());
  auto x = store().get_fact("x");
  ASSERT_TRUE(x.has_value() && x->has_value());
  // x stays open after both attempts: the accepted repeat ignores its invalidates list, and the
  // refused one writes nothing.
  EXPECT_EQ((*x)->expired_at, std::nullopt);
}

TEST_F(GraphTest, EffectiveTimesOfAFact) {
  add_entity("a", "A");
  add_entity("b", "B");
  testing::add_episode(store(), "ep1", 300);
  testing::add_episode(store(), "ep2", 200);

  ASSERT_EQ(add_fact("a", "b", "plain"), "plain");
  auto plain = *store().get_fact("plain");
  // With no episodes, no invalidations and no given time, nothing supplies a default, so both
  // times stay null.
  EXPECT_EQ(plain->valid_at, std::nullopt);
  EXPECT_EQ(plain->reference_time, std::nullopt);

  ASSERT_EQ(add_fact("a", "b", "x"), "x");
  // The earliest episode wins: of 300 and 200, n1 takes 200 as both reference_time and valid_at,
  // and x becomes invalid at 200 too. The expiry of x is instead the moment n1 was created. Naming
  // x twice is accepted and closes it once.
  ASSERT_EQ(add_fact("a", "b", "n1", {"x", "x"}, {"ep1", "ep2"}), "n1");
  auto n1 = *store().get_fact("n1");
  auto x = *store().get_fact("x");
  EXPECT_EQ(n1->valid_at, 200);
  EXPECT_EQ(n1->reference_time, 200);
  EXPECT_EQ(x->invalid_at, 200);
  EXPECT_EQ(x->expired_at, n1->created_at);

  ASSERT_EQ(add_fact("a", "b", "y"), "y");
  // Without episodes, the invalidation makes the creation time the effective valid_at, while
  // reference_time stays null because only episodes supply it here.
  ASSERT_EQ(add_fact("a", "b", "n2", {"y"}), "n2");
  auto n2 = *store().get_fact("n2");
  auto y = *store().get_fact("y");
  EXPECT_EQ(n2->valid_at, n2->created_at);
  EXPECT_EQ(n2->reference_time, std::nullopt);
  EXPECT_EQ(y->invalid_at, n2->created_at);
  EXPECT_EQ(y->expired_at, n2->created_at);

  // The closed fact's document carries its new times.
  const auto docs = live_documents(graph_->index().engine());
  // Fact documents have the id prefix e: and entity documents n:. Times in the metadata are stored
  // in the form time_key gives, so the expected value has to go through the same function.
  EXPECT_EQ(docs.at("e:y").metadata.at("expired_at"), time_key(n2->created_at));
  EXPECT_EQ(docs, oracle());
  EXPECT_EQ(marker(), "0");
}

TEST(GraphEmbedderlessTest, FactWithoutVectorNeedsAnEmbedderOnlyWhenFactsAreIndexed) {
  for (const bool index_facts : {true, false}) {
    GraphConfiguration config;
    config.vector_dim = testing::kTestDim;
    config.index_facts = index_facts;
    auto graph = TemporalGraph::open(std::nullopt, config, nullptr);
    ASSERT_TRUE(graph.has_value());
    testing::add_entity(graph->topology(), "a");
    testing::add_entity(graph->topology(), "b");
    // Retained vectors let the rebuild below index both entities with no embedder, so the only
    // thing left without a vector is the fact added afterwards.
    ASSERT_TRUE(store_vector(graph->topology().connection(), VectorTable::kEntityVectors, "a",
                             testing::text_vector("a"))
                    .has_value());
    ASSERT_TRUE(store_vector(graph->topology().connection(), VectorTable::kEntityVectors, "b",
                             testing::text_vector("b"))
                    .has_value());
    ASSERT_TRUE(graph->reindex_internal().has_value());
    NewFact fact;
    fact.src = "a";
    fact.relation = "r";
    fact.dst = "b";
    fact.fact = "a r b";
    auto added = graph->add_fact_inner(fact);
    // An indexed fact needs a vector, and here there is neither a given one nor an embedder to
    // make it. With index_facts off the same fact is stored under a generated id, and the index
    // keeps just the two entity documents.
    if (index_facts) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error(),
                GraphError::invalid_argument(
                    "add_fact needs the graph's embedder; use add_fact_vec on a vector-in graph"));
    } else {
      ASSERT_TRUE(added.has_value()) << added.error();
      EXPECT_TRUE(added->starts_with("f-"));
      EXPECT_EQ(testing::live_ids(graph->index().engine()),
                (std::vector<std::string>{"n:a", "n:b"}));
    }
  }
}

TEST_F(GraphTest, FailedIndexStepIsRepairedAndItsErrorReturned) {
  add_entity("a", "A");
  add_entity("b", "B");
  ASSERT_EQ(add_fact("a", "b", "x"), "x");
  const std::string before = rows();
  // The size of the call list is the number the next call will get, here the one that embeds the
  // new fact's text. The match is exact, so any embedding the repair does afterwards gets a higher
  // number and succeeds.
  control_->fail_call = control_->calls.size();
  engine_.seen.clear();
  auto added = add_fact("a", "b", "new", {"x"});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), GraphError::embedding("test embedder failed on call " +
                                                 std::to_string(*control_->fail_call)));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(marker(), "0");
  // The repair ends by persisting the rebuilt index. Since seen was cleared just before the add,
  // this entry belongs to the failed mutation and its repair, not to the set-up.
  EXPECT_EQ(engine_.seen.back(), "persist");
  EXPECT_EQ(live_documents(graph_->index().engine()), oracle());
  EXPECT_FALSE(live_documents(graph_->index().engine()).contains("e:new"));
}

TEST_F(GraphTest, FailedRepairsNameBothFailures) {
  add_entity("a", "A");
  add_entity("b", "B");
  // A row the index lacks: the rebuild has to embed it.
  add_entity("c", "C", std::nullopt, false);
  const GraphError mutation_error = GraphError::embedding("test embedder failed on call 0");
  // Call numbers come from the length of this list, so clearing it restarts them at 0. The fact is
  // then call 0 and the rebuild's attempt to embed c is call 1, as the expected message says.
  control_->calls.clear();

  // The rebuild needs the embedder too.
  control_->fail_always = true;
  auto rebuild_failed = add_fact("a", "b", "f");
  ASSERT_FALSE(rebuild_failed.has_value());
  EXPECT_EQ(rebuild_failed.error().to_string(),
            "internal error: embedding error: test embedder failed on call 0; semantic-index "
            "repair also failed: embedding error: test embedder failed on call 1");
  EXPECT_EQ(marker(), "1");
  control_->fail_always = false;
  // The marker left at 1 makes a later attempt possible: once the embedder works again, the same
  // rebuild succeeds and lowers it.
  ASSERT_TRUE(graph_->repair_index_if_dirty().has_value());
  EXPECT_EQ(marker(), "0");

  control_->calls.clear();
  control_->fail_call = 0;
  // Every persist fails here, not just one, while the embedder fails only on the fact itself. The
  // rebuild thus completes in memory and the error names the persist step as the second failure.
  engine_.fail_op = "persist";
  auto persist_failed = add_fact("a", "b", "f");
  ASSERT_FALSE(persist_failed.has_value());
  EXPECT_EQ(persist_failed.error().to_string(),
            "internal error: " + mutation_error.to_string() +
                "; repaired semantic index could not be persisted: semantic index error: "
                "Internal: injected engine failure at persist");
  EXPECT_EQ(marker(), "1");
  engine_.fail_op.reset();

  control_->calls.clear();
  control_->fail_call = 0;
  // The stage before left the marker at 1. It is reset first because this write is a commit of its
  // own: with 10 commits counted after it, the raise is number 10 and the clean marker number 11,
  // the one made to fail.
  set_marker("0");
  // Commits from here: raise, (rolled-back transaction), the clean marker.
  commits_.fail_at = commits_.commits + 1;
  auto clean_failed = add_fact("a", "b", "f");
  ASSERT_FALSE(clean_failed.has_value());
  EXPECT_TRUE(clean_failed.error().to_string().starts_with(
      "internal error: " + mutation_error.to_string() +
      "; repaired semantic index was persisted but its clean marker failed: topology store "
      "error: "))
      << clean_failed.error();
  EXPECT_EQ(marker(), "1");
  // Only the marker is out of date here. The rebuilt index already matches the topology, so a
  // further repair would repeat work without changing the documents.
  EXPECT_EQ(live_documents(graph_->index().engine()), oracle());
}

TEST_F(GraphTest, CommittedMutationSucceedsWhenTheMarkerCannotBeLowered) {
  add_entity("a", "A");
  add_entity("b", "B");
  // Commits: raise, the fact transaction, then the lowering that fails.
  commits_.fail_at = commits_.commits + 2;
  ::testing::internal::CaptureStderr();
  // The fact is already committed when the lowering fails, so reporting an error would invite a
  // retry of something that happened. The add succeeds, prints a warning to stderr and leaves the
  // marker at 1, which costs one extra rebuild later.
  auto added = add_fact("a", "b", "f");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(*added, "f");
  EXPECT_EQ(marker(), "1");
  EXPECT_TRUE(err.starts_with("mirldb: ")) << err;
  auto stored = store().get_fact("f");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(live_documents(graph_->index().engine()), oracle());
  // A retry with the id returned is recognised; the next open repairs.
  EXPECT_EQ(add_fact("a", "b", "f"), "f");
  ASSERT_TRUE(graph_->repair_index_if_dirty().has_value());
  EXPECT_EQ(marker(), "0");
}

TEST_F(GraphTest, RaiseFailureStopsTheMutation) {
  add_entity("a", "A");
  add_entity("b", "B");
  const std::string before = testing::dump(store());
  engine_.seen.clear();
  // The next commit is the raise itself. If it fails, the mutation must not begin, because a crash
  // halfway would then leave a stale index marked as clean.
  commits_.fail_at = commits_.commits;
  auto added = add_fact("a", "b", "f");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind, GraphErrorKind::Topology);
  EXPECT_EQ(testing::dump(store()), before);
  // No engine operation ran at all, so a failed raise does not start a repair either: nothing has
  // been changed that would need one.
  EXPECT_TRUE(engine_.seen.empty());
}

TEST_F(GraphTest, MarkerValuesOtherThanOneAreClean) {
  // An orphan shows whether a rebuild ran.
  const CoreVectorDocument ghost{"n:ghost", testing::text_vector("g"), {{"kind", "entity"}},
                                 std::nullopt};
  ASSERT_TRUE(graph_->index().engine().upsert_vectors(kSemanticIndexId, {&ghost, 1}).has_value());
  // The comparison is exact, so even a 1 with a leading space counts as clean. The marker is also
  // left as found rather than normalised to 0.
  for (const char* clean : {"true", "", "0", " 1"}) {
    set_marker(clean);
    ASSERT_TRUE(graph_->repair_index_if_dirty().has_value());
    EXPECT_TRUE(live_documents(graph_->index().engine()).contains("n:ghost")) << clean;
    EXPECT_EQ(marker(), clean);
  }
  set_marker("1");
  ASSERT_TRUE(graph_->repair_index_if_dirty().has_value());
  EXPECT_FALSE(live_documents(graph_->index().engine()).contains("n:ghost"));
  EXPECT_EQ(marker(), "0");
  // No row at all is clean too.
  testing::exec(store(), "DELETE FROM graph_meta WHERE key = 'index_dirty'");
  EXPECT_TRUE(graph_->repair_index_if_dirty().has_value());
}

TEST_F(GraphTest, RebuildBatchesAndOrphans) {
  // 513 is 2 × 256 + 1: two full batches and a third holding a single text. Skipping the rebuild
  // after each row leaves all 513 to be embedded by the one rebuild below.
  for (int i = 0; i < 513; ++i) {
    add_entity("e" + std::to_string(i), "entity " + std::to_string(i), std::nullopt, false);
  }
  const CoreVectorDocument ghost{"n:ghost", testing::text_vector("g"), {{"kind", "entity"}},
                                 std::nullopt};
  ASSERT_TRUE(graph_->index().engine().upsert_vectors(kSemanticIndexId, {&ghost, 1}).has_value());
  control_->calls.clear();
  auto counts = graph_->reindex_internal();
  ASSERT_TRUE(counts.has_value()) << counts.error();
  // 513 entities indexed, no facts, and one orphan removed: the ghost, which was written straight
  // into the engine and has no topology row.
  EXPECT_EQ(*counts, (ReindexCounts{513, 0, 1}));
  ASSERT_EQ(control_->calls.size(), 3u);
  EXPECT_EQ(control_->calls[0].texts.size(), 256u);
  EXPECT_EQ(control_->calls[1].texts.size(), 256u);
  EXPECT_EQ(control_->calls[2].texts.size(), 1u);
  EXPECT_EQ(live_documents(graph_->index().engine()).size(), 513u);
}

TEST(GraphEmbedderlessTest, RebuildWithoutEmbedder) {
  GraphConfiguration config;
  config.vector_dim = testing::kTestDim;
  auto graph = TemporalGraph::open(std::nullopt, config, nullptr);
  ASSERT_TRUE(graph.has_value());
  testing::add_entity(graph->topology(), "x");
  // An entity with a blank label and no retained vector has nothing to embed, so the rebuild
  // passes over it instead of failing. Only v, which has a vector, gets a document.
  testing::exec(graph->topology(), "UPDATE entities SET label = '   ' WHERE id = 'x'");
  testing::add_entity(graph->topology(), "v");
  ASSERT_TRUE(store_vector(graph->topology().connection(), VectorTable::kEntityVectors, "v",
                           testing::text_vector("v"))
                  .has_value());
  auto passes = graph->reindex_internal();
  ASSERT_TRUE(passes.has_value()) << passes.error();
  EXPECT_EQ(testing::live_ids(graph->index().engine()), std::vector<std::string>{"n:v"});

  testing::insert_fact(graph->topology(), testing::make_fact("f", "x", "v"));
  auto fact_fails = graph->reindex_internal();
  ASSERT_FALSE(fact_fails.has_value());
  EXPECT_EQ(fact_fails.error(), GraphError::invalid_argument(
                                    "fact \"f\" has no retained vector and the graph has no "
                                    "embedder"));

  testing::exec(graph->topology(), "UPDATE entities SET label = 'A' WHERE id = 'x'");
  // f still lacks a vector, yet the error now names x: the rebuild deals with entities before
  // facts, and the new label means x can no longer be passed over.
  auto entity_fails = graph->reindex_internal();
  ASSERT_FALSE(entity_fails.has_value());
  EXPECT_EQ(entity_fails.error(), GraphError::invalid_argument(
                                      "entity \"x\" has no retained vector and the graph has "
                                      "no embedder"));
}

TEST_F(GraphTest, EntityRemovalDropsItsDocumentsAndFacts) {
  add_entity("a", "A");
  add_entity("b", "B");
  add_entity("c", "C");
  ASSERT_TRUE(graph_->reindex_internal().has_value());
  ASSERT_EQ(add_fact("a", "b", "ab"), "ab");
  ASSERT_EQ(add_fact("b", "c", "bc"), "bc");
  // Both facts touch b, ab as its destination and bc as its source, so each goes with it and only
  // the documents of a and c remain.
  auto removed = remove_entity("b");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(testing::live_ids(graph_->index().engine()),
            (std::vector<std::string>{"n:a", "n:c"}));
  EXPECT_EQ(marker(), "0");
}

// Random mutations with one injected failure at a time (embedder, engine
// operation, SQLite commit). After each, the live documents equal a rebuild
// from the topology, whenever the marker says clean; a raised marker is
// repaired as the next open would, and then they are equal too. A failed
// mutation leaves the topology rows as they were.
TEST_F(GraphTest, IndexAlwaysEndsEqualToTheTopology) {
  // The fixed seed makes a failing step repeatable. The standard defines this generator's output,
  // and plain remainders, unlike the library's distributions, give the same choices on every
  // platform.
  std::mt19937_64 rng(20291);
  std::vector<std::string> facts;
  int failures = 0;
  int raised = 0;
  for (int step = 0; step < 160; ++step) {
    // 0 injects nothing. The others are aimed a few events ahead of the current counter, so they
    // land at different points of the protocol, and some are not reached in this step at all.
    const int fault = static_cast<int>(rng() % 4);
    if (fault == 1) control_->fail_call = control_->calls.size() + rng() % 2;
    if (fault == 2) engine_.fail_at = engine_.ops + static_cast<int>(rng() % 4);
    if (fault == 3) commits_.fail_at = commits_.commits + static_cast<int>(rng() % 4);
    const std::string before = rows();

    // Of ten values, 0 to 3 upsert an entity, 4 to 7 add a fact and 8 and 9 remove an entity, so
    // the graph tends to grow while removals still happen often.
    const int op = static_cast<int>(rng() % 10);
    // With only eight names, later steps keep hitting entities that earlier ones wrote or removed.
    const std::string who = "p" + std::to_string(rng() % 8);
    GraphResult<void> result;
    if (op < 4) {
      Entity entity = testing::make_entity(who);
      const int label = static_cast<int>(rng() % 4);
      entity.label = label == 0 ? " \t" : "person " + std::to_string(rng() % 5);
      if (rng() % 3 == 0) entity.properties = *json::parse(R"({"age": 3, "x": [1]})");
      if (rng() % 3 == 0) entity.invalid_at = static_cast<TimeMs>(rng() % 100);
      if (rng() % 4 == 0) entity.expired_at = static_cast<TimeMs>(rng() % 100);
      std::optional<std::vector<float>> vector;
      if (rng() % 3 == 0) vector = testing::text_vector("vec " + std::to_string(rng() % 3));
      result = upsert_entity(entity, vector);
    } else if (op < 8) {
      NewFact fact;
      if (rng() % 3 == 0 && !facts.empty()) fact.id = facts[rng() % facts.size()];
      fact.src = who;
      fact.relation = "knows";
      fact.dst = "p" + std::to_string(rng() % 8);
      fact.fact = rng() % 5 == 0 ? "" : who + " knows " + fact.dst;
      if (rng() % 3 == 0 && !facts.empty()) fact.invalidates = {facts[rng() % facts.size()]};
      if (rng() % 3 == 0) fact.vector = testing::text_vector("fact " + std::to_string(rng() % 3));
      auto added = graph_->add_fact_inner(fact);
      if (added) {
        // Ids are not taken out when a removal deletes their facts, and a repeat adds its id
        // again. Later steps may therefore reuse or invalidate an id that no longer exists, which
        // is a case worth covering.
        facts.push_back(*added);
      } else {
        result = base::fail(added.error());
      }
    } else {
      auto removed = remove_entity(who);
      if (!removed) result = base::fail(removed.error());
    }
    // Faults that were not reached must be disarmed before the checks, because the repair and the
    // oracle use the same embedder, engine hook and connection. The oracle itself turns off only
    // the first two.
    control_->fail_call.reset();
    engine_.fail_at.reset();
    commits_.fail_at.reset();

    if (!result) {
      // Every error counts, not just injected ones: reusing a fact id with a different payload is
      // refused as well. The row check holds for both kinds.
      ++failures;
      EXPECT_EQ(rows(), before) << "step " << step << ": " << result.error();
    }
    if (marker() == "0") {
      ASSERT_EQ(live_documents(graph_->index().engine()), oracle()) << "step " << step;
    } else {
      ++raised;
      ASSERT_TRUE(graph_->repair_index_if_dirty().has_value()) << "step " << step;
      ASSERT_EQ(marker(), "0");
      ASSERT_EQ(live_documents(graph_->index().engine()), oracle()) << "step " << step;
    }
  }
  // The run must have exercised failures, not only the happy path.
  EXPECT_GT(failures, 20);
  // Without a raised marker the repair branch above would not have run, and the test would pass
  // without having checked it.
  EXPECT_GT(raised, 0);
}

}  // namespace
}  // namespace mirldb::graph
