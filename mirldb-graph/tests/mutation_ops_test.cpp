// The graph's writes (entity upserts and removal, fact invalidation and
// removal, episodes, reindex) against worked values, and each of them with
// every commit, engine operation and embedder call failing in turn.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "index_test_support.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-graph/src/graph.h"
#include "mirldb-graph/src/mutation_ops.h"
#include "topology_dump.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::live_documents;
using testing::TestEmbedder;

// Counts commits (autocommit statements included) and engine operations,
// failing the one with the armed number.
struct Faults {
  int commits = 0;
  std::optional<int> commit_at;
  int engine_ops = 0;
  std::optional<int> engine_at;

  static int hook(void* self) {
    auto* faults = static_cast<Faults*>(self);
    const int n = faults->commits++;
    return faults->commit_at == n ? 1 : 0;
  }
};

class Harness {
 public:
  explicit Harness(bool with_embedder = true) {
    GraphConfiguration config;
    config.vector_dim = testing::kTestDim;
    std::unique_ptr<Embedder> embedder;
    if (with_embedder) embedder = std::make_unique<TestEmbedder>(control);
    auto opened = TemporalGraph::open(std::nullopt, config, std::move(embedder));
    EXPECT_TRUE(opened.has_value()) << opened.error();
    graph.emplace(std::move(*opened));
    sqlite3_commit_hook(graph->topology().connection().handle(), &Faults::hook, &faults);
    graph->index().set_engine_fault_hook([this](std::string_view op) -> std::optional<CoreError> {
      if (faults.engine_at == faults.engine_ops++) {
        return CoreError::internal("injected at " + std::string(op));
      }
      return std::nullopt;
    });
  }

  TopologyStore& store() { return graph->topology(); }
  std::string marker() {
    return testing::scalar(store(), "SELECT value FROM graph_meta WHERE key = 'index_dirty'");
  }
  std::string rows() {
    std::string out;
    for (const char* table : {"episodes", "entities", "facts", "fact_episodes", "episode_mentions",
                              "entity_property_versions", "entity_vectors", "fact_vectors"}) {
      out += testing::dump_table(store().connection().handle(), table);
    }
    return out;
  }
  // The documents a rebuild writes into an empty engine.
  std::map<std::string, testing::LiveDocument> oracle() {
    engine::CoreEngine fresh = testing::memory_engine();
    std::swap(graph->index().engine(), fresh);
    const Faults saved = faults;
    const EmbedderControl saved_control = *control;
    faults.commit_at.reset();
    faults.engine_at.reset();
    control->fail_call.reset();
    auto rebuilt = graph->reindex_internal();
    EXPECT_TRUE(rebuilt.has_value()) << rebuilt.error();
    auto docs = live_documents(graph->index().engine());
    std::swap(graph->index().engine(), fresh);
    faults = saved;
    *control = saved_control;
    return docs;
  }

  GraphResult<std::string> entity(const std::string& id, const std::string& label,
                                  const std::string& properties = "null",
                                  PropertySources sources = {},
                                  std::optional<std::vector<float>> vector = std::nullopt,
                                  std::optional<TimeMs> valid_at = std::nullopt) {
    EntityUpsert request;
    request.id = id;
    request.type = "person";
    request.label = label;
    request.properties = testing::json_of(properties);
    request.sources = std::move(sources);
    request.vector = std::move(vector);
    request.valid_at = valid_at;
    return upsert_entity(*graph, request);
  }
  GraphResult<std::string> episode(const std::string& id, std::vector<std::string> mentions = {},
                                   TimeMs occurred_at = 50, const std::string& body = "body") {
    NewEpisode request;
    request.id = id;
    request.source = "chat";
    request.body = body;
    request.occurred_at = occurred_at;
    request.mentions = std::move(mentions);
    return add_episode(*graph, request);
  }
  GraphResult<std::string> fact(const std::string& id, const std::string& src,
                                const std::string& dst, std::vector<std::string> episodes = {},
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
    return graph->add_fact_inner(request);
  }

  // Entities a, b, c (c with a retained vector), episodes e1 and e2
  // mentioning a, facts f1 a->b citing [e1, e2], f2 b->c with a retained
  // vector, f3 closed by f4.
  void seed() {
    ASSERT_TRUE(entity("a", "Alice", R"({"k": 1, "m": 2})").has_value());
    ASSERT_TRUE(entity("b", "Bob").has_value());
    ASSERT_TRUE(entity("c", "", "null", {}, testing::text_vector("c")).has_value());
    ASSERT_TRUE(episode("e1", {"a"}, 40).has_value());
    ASSERT_TRUE(episode("e2", {"a"}, 30).has_value());
    ASSERT_TRUE(fact("f1", "a", "b", {"e1", "e2"}).has_value());
    ASSERT_TRUE(fact("f2", "b", "c", {"e2"}, testing::text_vector("f2")).has_value());
    ASSERT_TRUE(fact("f3", "c", "a").has_value());
    ASSERT_TRUE(fact("f4", "c", "a", {}, std::nullopt, {"f3"}).has_value());
    ASSERT_EQ(marker(), "0");
  }

  std::shared_ptr<EmbedderControl> control = std::make_shared<EmbedderControl>();
  Faults faults;
  std::optional<TemporalGraph> graph;
};

std::string text_of(GraphResult<std::string> r) { return r ? *r : r.error().to_string(); }

TEST(GraphEntityUpsert, WorkedValues) {
  Harness h;
  ASSERT_EQ(text_of(h.entity("a", "Alice", R"({"x": 1, "y": "two", "z": [3]})")), "a");
  auto first = h.store().get_entity("a");
  ASSERT_TRUE(first.has_value() && first->has_value());
  const TimeMs created = (*first)->created_at;
  ASSERT_TRUE(h.episode("src").has_value());
  ASSERT_EQ(text_of(h.entity("a", "Alicia", R"({"x": 1, "y": "three", "z": [3]})",
                             {{"y", "src"}}, std::nullopt, 7)),
            "a");
  auto second = h.store().get_entity("a");
  EXPECT_EQ((*second)->created_at, created);
  EXPECT_EQ((*second)->label, "Alicia");
  // One version closed at valid_at, one opened with its source; x and z kept.
  EXPECT_EQ(testing::column(h.store(), "SELECT property_key || '=' || value || ' ' || "
                                       "IFNULL(episode_id, '-') || ' ' || IFNULL(invalid_at, '-') "
                                       "FROM entity_property_versions ORDER BY version_id"),
            (std::vector<std::string>{"x=1 - -", "y=\"two\" - 7", "z=[3] - -",
                                      "y=\"three\" src -"}));
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());

  // A retained vector goes when the entity is upserted from its label.
  ASSERT_EQ(text_of(h.entity("v", "", "null", {}, testing::text_vector("v"))), "v");
  EXPECT_EQ(testing::scalar(h.store(), "SELECT COUNT(*) FROM entity_vectors"), "1");
  ASSERT_EQ(text_of(h.entity("v", "Vic")), "v");
  EXPECT_EQ(testing::scalar(h.store(), "SELECT COUNT(*) FROM entity_vectors"), "0");
  EXPECT_EQ(testing::scalar(h.store(), "SELECT properties FROM entities WHERE id = 'v'"), "{}");
}

TEST(GraphEntityUpsert, RefusalsBeforeTheMarkerWriteNothing) {
  Harness h(/*with_embedder=*/false);
  h.faults.commits = 0;
  const std::string before = h.rows();
  std::vector<float> nan_vector(testing::kTestDim, 0.0f);
  nan_vector[2] = NAN;
  const struct {
    const char* id;
    const char* label;
    std::optional<std::vector<float>> vector;
    const char* message;
  } cases[] = {
      {" \t\u3000", "", std::nullopt, "entity id is required"},
      {"a", "Alice", std::nullopt,
       "upsert_entity needs the graph's embedder; use upsert_entity_vec on a vector-in graph"},
      {"a", "Alice", std::vector<float>(testing::kTestDim - 1, 0.0f),
       "vector has dimension 7 but the index is 8"},
      {"a", "Alice", nan_vector, "vector contains a non-finite value"},
  };
  for (const auto& c : cases) {
    auto r = h.entity(c.id, c.label, "null", {}, c.vector);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), GraphError::invalid_argument(c.message));
  }
  EXPECT_EQ(h.faults.commits, 0);
  EXPECT_EQ(h.faults.engine_ops, 0);
  EXPECT_EQ(h.rows(), before);
  // A blank label needs no embedder.
  EXPECT_EQ(text_of(h.entity("a", " ")), "a");
}

TEST(GraphEntityUpsert, RefusalsInsideTheTransactionAreRepaired) {
  Harness h;
  ASSERT_TRUE(h.entity("a", "Alice", R"({"k": 1})").has_value());
  const std::string before = h.rows();
  auto missing = h.entity("a", "A2", R"({"k": 2})", {{"k", "zz"}, {"m", "aa"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            GraphError::not_found("property source episodes do not exist: aa, zz"));
  ASSERT_TRUE(h.episode("e").has_value());
  const std::string with_episode = h.rows();
  auto no_property = h.entity("a", "A2", R"({"k": 2})", {{"q", "e"}});
  ASSERT_FALSE(no_property.has_value());
  EXPECT_EQ(no_property.error(), GraphError::invalid_argument(
                                     "property source was supplied for missing property \"q\""));
  EXPECT_EQ(h.rows(), with_episode);
  EXPECT_NE(before, with_episode);
  EXPECT_EQ(h.marker(), "0");
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
}

TEST(GraphFactEnds, InvalidateAndRemove) {
  Harness h;
  h.seed();
  auto closed = invalidate_fact(*h.graph, "f1", 1000);
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_TRUE(*closed);
  auto f1 = h.store().get_fact("f1");
  EXPECT_EQ((*f1)->invalid_at, std::optional<TimeMs>(1000));
  EXPECT_TRUE((*f1)->expired_at.has_value());
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
  // Closed already, superseded, or never stored: False, nothing changes.
  for (const char* id : {"f1", "f3", "nope"}) {
    const std::string before = h.rows();
    auto again = invalidate_fact(*h.graph, id, std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again) << id;
    EXPECT_EQ(h.rows(), before);
    EXPECT_EQ(h.marker(), "0");
  }
  // A fact with a retained vector is re-indexed without the embedder.
  const std::size_t calls = h.control->calls.size();
  ASSERT_TRUE(*invalidate_fact(*h.graph, "f2", std::nullopt));
  EXPECT_EQ(h.control->calls.size(), calls);
  EXPECT_EQ(testing::scalar(h.store(), "SELECT IFNULL(invalid_at, 'NULL') FROM facts "
                                       "WHERE id = 'f2'"),
            "NULL");

  ASSERT_TRUE(*remove_fact(*h.graph, "f2"));
  EXPECT_EQ(testing::scalar(h.store(), "SELECT COUNT(*) FROM fact_vectors"), "0");
  EXPECT_EQ(testing::scalar(h.store(), "SELECT COUNT(*) FROM fact_episodes WHERE fact_id = 'f2'"),
            "0");
  EXPECT_FALSE(*remove_fact(*h.graph, "f2"));
  // Removing the superseding fact leaves the superseded one closed.
  ASSERT_TRUE(*remove_fact(*h.graph, "f4"));
  EXPECT_TRUE((*h.store().get_fact("f3"))->expired_at.has_value());
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
}

TEST(GraphEpisodes, AddCompareAndRemove) {
  Harness h;
  h.seed();
  // Mentions compare as sets; properties null equals {}.
  EXPECT_EQ(text_of(h.episode("e1", {"a", "a"}, 40)), "e1");
  EXPECT_EQ(text_of(h.episode("e1", {"a"}, 40, "other")),
            "invalid argument: episode id \"e1\" already exists with a different payload");
  EXPECT_EQ(text_of(h.episode("e1", {"a", "b"}, 40)),
            "invalid argument: episode id \"e1\" already exists with a different payload");
  EXPECT_EQ(text_of(h.episode("  ")), "invalid argument: episode id must not be blank");
  const std::string before = h.rows();
  EXPECT_EQ(text_of(h.episode("e9", {"zz", "a", "yy"})),
            "not found: mentioned entities do not exist: yy, zz");
  EXPECT_EQ(h.rows(), before);
  NewEpisode generated;
  auto id = add_episode(*h.graph, generated);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->starts_with("ep-")) << *id;

  // A property version sourced by e2 keeps its value without the episode.
  ASSERT_TRUE(h.entity("a", "Alice", R"({"k": 5, "m": 2})", {{"k", "e2"}}).has_value());
  // e2 is cited second by f1 and first by f2: f2 goes, f1 keeps [e1].
  ASSERT_TRUE(*remove_episode(*h.graph, "e2"));
  EXPECT_FALSE((*h.store().get_fact("f2")).has_value());
  EXPECT_EQ((*h.store().get_fact("f1"))->episodes, (std::vector<std::string>{"e1"}));
  EXPECT_EQ(testing::column(h.store(), "SELECT episode_id FROM fact_episodes WHERE fact_id = "
                                       "'f1'"),
            (std::vector<std::string>{"e1"}));
  EXPECT_EQ(testing::scalar(h.store(), "SELECT IFNULL(episode_id, 'NULL') FROM "
                                       "entity_property_versions WHERE value = '5'"),
            "NULL");
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
  ASSERT_TRUE(*remove_episode(*h.graph, "e1"));
  EXPECT_FALSE((*h.store().get_fact("f1")).has_value());
  EXPECT_FALSE(*remove_episode(*h.graph, "e1"));
  EXPECT_EQ(h.marker(), "0");
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
}

// The time and process id of a generated id repeat across runs of a process
// that is always pid 1 under a clock before the epoch; a write that names no
// id must still not meet a stored row it never chose. Rows here hold every
// id the next draw can make within a minute.
TEST(GraphGeneratedIds, AWriteThatNamesNoIdNeverMeetsAStoredRow) {
  Harness h;
  h.seed();
  auto hold_the_next_ids = [&](const std::string& prefix, const std::string& insert,
                               const std::string& values) {
    const std::string probe = gen_id("x");  // the next draw takes its count plus one
    const std::uint64_t next = std::stoull(probe.substr(probe.rfind('-') + 1), nullptr, 16) + 1;
    const TimeMs now = now_ms();
    ASSERT_TRUE(h.store().connection().execute(
        "WITH RECURSIVE t(ms) AS (SELECT " + std::to_string(now - 1000) +
        " UNION ALL SELECT ms + 1 FROM t WHERE ms < " + std::to_string(now + 60000) + ") " +
        insert + " SELECT printf('" + prefix + "-%x-%x-%x', ms, " + std::to_string(::getpid()) +
        ", " + std::to_string(next) + "), " + values + " FROM t"));
  };
  const std::string episodes_before =
      testing::scalar(h.store(), "SELECT COUNT(*) FROM episodes");
  hold_the_next_ids("ep", "INSERT INTO episodes (id, body, occurred_at, created_at)",
                    "'held', 1, 1");
  NewEpisode episode;
  episode.body = "new";
  episode.occurred_at = 5;
  const auto episode_id = add_episode(*h.graph, episode);
  ASSERT_TRUE(episode_id.has_value()) << episode_id.error();
  EXPECT_EQ((*h.store().get_episode(*episode_id))->body, "new");

  hold_the_next_ids("f", "INSERT INTO facts (id, src, relation, dst, created_at)",
                    "'a', 'r', 'b', 1");
  NewFact fact;
  fact.src = "a";
  fact.relation = "knows";
  fact.dst = "c";
  fact.fact = "a knows c";
  const auto fact_id = h.graph->add_fact_inner(fact);
  ASSERT_TRUE(fact_id.has_value()) << fact_id.error();
  EXPECT_EQ((*h.store().get_fact(*fact_id))->dst, "c");
  EXPECT_NE(episodes_before, testing::scalar(h.store(), "SELECT COUNT(*) FROM episodes"));
}

TEST(GraphEpisodes, RepeatedCitationIsRemovedEverywhere) {
  Harness h;
  h.seed();
  ASSERT_TRUE(h.fact("f5", "a", "b", {"e1", "e2", "e2"}).has_value());
  ASSERT_TRUE(*remove_episode(*h.graph, "e2"));
  EXPECT_EQ((*h.store().get_fact("f5"))->episodes, (std::vector<std::string>{"e1"}));
  EXPECT_EQ((*h.store().get_fact("f5"))->reference_time, std::optional<TimeMs>(30));
}

TEST(GraphEpisodes, ListingOrders) {
  Harness h;
  h.seed();
  // Equal created_at: by id.
  testing::exec(h.store(), "UPDATE episodes SET created_at = 5");
  auto listed = list_episodes(h.store());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "e1");
  testing::exec(h.store(), "UPDATE facts SET created_at = 9 WHERE id = 'f2'");
  testing::exec(h.store(), "UPDATE facts SET created_at = 8 WHERE id = 'f1'");
  ASSERT_TRUE(*invalidate_fact(*h.graph, "f1", std::nullopt));
  auto facts = facts_by_episode(h.store(), "e2");
  ASSERT_TRUE(facts.has_value());
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].id, "f1");  // closed facts are listed too, oldest first
  EXPECT_EQ((*facts)[1].id, "f2");
  EXPECT_TRUE(facts_by_episode(h.store(), "none")->empty());
}

TEST(GraphMaintenance, ReindexCountsAndPersist) {
  Harness h;
  auto empty = reindex_graph(*h.graph);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ReindexCounts{});
  h.seed();
  // A document that no row backs is an orphan.
  ASSERT_TRUE(h.graph->index().engine().delete_documents("default", {{"n:a"}}).has_value());
  testing::exec(h.store(), "DELETE FROM facts WHERE id = 'f3'");
  auto counts = reindex_graph(*h.graph);
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(*counts, (ReindexCounts{3, 3, 1}));
  EXPECT_EQ(h.marker(), "0");
  // A failed rebuild leaves the marker raised for the next open.
  h.faults.engine_at = h.faults.engine_ops;
  ASSERT_FALSE(reindex_graph(*h.graph).has_value());
  EXPECT_EQ(h.marker(), "1");
  // Persist does not mark that half-rebuilt index clean: it rebuilds first,
  // and a rebuild that fails again leaves the marker raised.
  ASSERT_TRUE(h.graph->index().engine().delete_documents("default", {{"n:b"}}).has_value());
  h.faults.engine_at = h.faults.engine_ops;
  ASSERT_FALSE(persist_graph(*h.graph).has_value());
  EXPECT_EQ(h.marker(), "1");
  ASSERT_TRUE(persist_graph(*h.graph).has_value());
  EXPECT_EQ(h.marker(), "0");
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
}

TEST(GraphEntityRemoval, EngineDeletionFailureIsRepairedAndReportedAsItself) {
  Harness h;
  h.seed();
  const std::string before = h.rows();
  h.faults.engine_at = h.faults.engine_ops;  // the deletion of "n:b"
  auto removed = remove_entity(*h.graph, "b");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().to_string().starts_with(
      "semantic index error: Internal: injected at delete_documents"))
      << removed.error();
  EXPECT_EQ(h.rows(), before);
  EXPECT_EQ(h.marker(), "0");
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
  // The self-loop and the facts at both ends go in one removal.
  ASSERT_TRUE(h.fact("loop", "b", "b").has_value());
  auto again = remove_entity(*h.graph, "b");
  ASSERT_TRUE(again.has_value() && *again);
  EXPECT_EQ(testing::column(h.store(), "SELECT id FROM facts ORDER BY id"),
            (std::vector<std::string>{"f3", "f4"}));
  EXPECT_FALSE(*remove_entity(*h.graph, "b"));
  EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
}

// Each mutation run with one fault armed: the k-th commit, engine operation
// or embedder call fails, for k = 0, 1, ... until the mutation runs past
// every k without meeting its fault. A failure must leave the rows as they
// were and the index equal to a rebuild with the marker lowered (only a
// failed raise leaves it as it was); a success whose only fault was the
// lowering of the marker is still a success, with the marker raised.
TEST(GraphMutationFaults, EveryStepFailingInTurnIsRepairedOrCommitted) {
  using Op = std::function<GraphResult<std::string>(Harness&)>;
  auto as_text = [](GraphResult<bool> r) -> GraphResult<std::string> {
    if (!r) return base::fail(r.error());
    return std::string(*r ? "true" : "false");
  };
  const std::pair<const char*, Op> ops[] = {
      {"upsert", [](Harness& h) { return h.entity("a", "Alice2", R"({"k": 3})", {{"k", "e1"}}); }},
      {"upsert new",
       [](Harness& h) { return h.entity("d", "", "null", {}, testing::text_vector("d")); }},
      {"invalidate text", [&](Harness& h) { return as_text(invalidate_fact(*h.graph, "f1", 9)); }},
      {"invalidate vector",
       [&](Harness& h) { return as_text(invalidate_fact(*h.graph, "f2", std::nullopt)); }},
      {"remove fact", [&](Harness& h) { return as_text(remove_fact(*h.graph, "f2")); }},
      {"remove episode", [&](Harness& h) { return as_text(remove_episode(*h.graph, "e2")); }},
      {"remove entity", [&](Harness& h) { return as_text(remove_entity(*h.graph, "b")); }},
      {"add episode", [](Harness& h) { return h.episode("e3", {"a", "c"}); }},
      {"add fact", [](Harness& h) { return h.fact("f9", "a", "c", {"e1"}, std::nullopt, {"f1"}); }},
  };
  enum Kind { kCommit, kEngine, kEmbed };
  int failed = 0;
  int committed_with_raised_marker = 0;
  for (const auto& [name, op] : ops) {
    for (const Kind kind : {kCommit, kEngine, kEmbed}) {
      for (int k = 0;; ++k) {
        SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind) + " k " +
                     std::to_string(k));
        Harness h;
        h.seed();
        const std::string before = h.rows();
        const std::string marker_before = h.marker();
        const int commit0 = h.faults.commits;
        const int engine0 = h.faults.engine_ops;
        const std::size_t embed0 = h.control->calls.size();
        if (kind == kCommit) h.faults.commit_at = commit0 + k;
        if (kind == kEngine) h.faults.engine_at = engine0 + k;
        if (kind == kEmbed) h.control->fail_call = embed0 + k;
        ::testing::internal::CaptureStderr();
        auto result = op(h);
        const std::string warned = ::testing::internal::GetCapturedStderr();
        const bool fired = (kind == kCommit && h.faults.commits > commit0 + k) ||
                           (kind == kEngine && h.faults.engine_ops > engine0 + k) ||
                           (kind == kEmbed && h.control->calls.size() > embed0 + k);
        h.faults.commit_at.reset();
        h.faults.engine_at.reset();
        h.control->fail_call.reset();
        if (!result) {
          ++failed;
          ASSERT_TRUE(fired) << result.error();
          EXPECT_EQ(h.rows(), before) << result.error();
          EXPECT_NE(result.error().kind, GraphErrorKind::Internal) << result.error();
          const bool raise_failed = kind == kCommit && k == 0 && std::string(name) != "add episode";
          EXPECT_EQ(h.marker(), raise_failed ? marker_before : "0");
        } else if (fired) {
          // Only the lowering of the marker may fail under a success.
          ++committed_with_raised_marker;
          EXPECT_EQ(kind, kCommit);
          EXPECT_EQ(h.marker(), "1");
          EXPECT_TRUE(warned.starts_with("mirldb: ")) << warned;
          ASSERT_TRUE(h.graph->repair_index_if_dirty().has_value());
        } else {
          EXPECT_EQ(h.marker(), "0");
        }
        EXPECT_EQ(live_documents(h.graph->index().engine()), h.oracle());
        if (!fired) break;
        ASSERT_LT(k, 40) << "the fault never stops firing";
      }
    }
  }
  // The faults must have reached both outcomes, not only the happy path.
  EXPECT_GT(failed, 30);
  EXPECT_EQ(committed_with_raised_marker, 8);  // every op but add_episode
}

}  // namespace
}  // namespace mirldb::graph
