// Semantic entity and fact search over an in-memory graph: hits mapped back
// to their rows and dropped (not replaced) when the row is gone or no longer
// qualifies, subgraph search with its seeds, and name resolution.
#include "mirldb-graph/src/semantic_queries.h"

#include <gtest/gtest.h>

#include "index_test_support.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::json_of;
using testing::TestEmbedder;
using testing::text_vector;

// Tests write entity rows with plain SQL and call reindex to bring them into the index; a later
// sql call changes the row alone, which is how a test makes index and rows disagree. graph_ is
// optional because opening can fail, so it is filled in SetUp rather than in a constructor.
class SemanticQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GraphConfiguration config;
    config.vector_dim = testing::kTestDim;
    auto graph = TemporalGraph::open(std::nullopt, config,
                                     std::make_unique<TestEmbedder>(control_));
    ASSERT_TRUE(graph.has_value()) << graph.error();
    graph_.emplace(std::move(*graph));
  }

  TopologyStore& store() { return graph_->topology(); }

  // An entity row whose label is its id; the index is rebuilt from the rows.
  void entity(const std::string& id, const std::string& properties = "{}",
              const std::string& type = "T") {
    // Id and type are spliced into the statement text, so neither may hold a single quote. The
    // update replaces whatever label and type add_entity gave the row.
    testing::add_entity(store(), id, properties);
    sql("UPDATE entities SET label = '" + id + "', type = '" + type + "' WHERE id = '" + id +
        "'");
  }
  // Unlike entity, this goes through the graph's own write path, which indexes the fact too: the
  // tests search for facts without another reindex. Both ends are added as entities first, and the
  // relation is the same "rel" that the fact search filters on.
  void fact(const std::string& id, const std::string& src, const std::string& dst,
            const std::string& text, const std::string& properties = "{}") {
    NewFact f;
    f.id = id;
    f.src = src;
    f.relation = "rel";
    f.dst = dst;
    f.fact = text;
    f.properties = json_of(properties);
    auto added = graph_->add_fact_inner(f);
    ASSERT_TRUE(added.has_value()) << added.error();
  }
  void reindex() {
    auto done = graph_->reindex_internal();
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // A change to the topology behind the index's back: the mirror now lags.
  void sql(const std::string& statement) { testing::exec(store(), statement); }

  // A failed search is recorded and gives an empty list, so the test goes on to its own comparison
  // instead of reading a missing value.
  std::vector<std::string> entity_ids(const GraphResult<ScoredEntities>& found) {
    EXPECT_TRUE(found.has_value()) << found.error();
    std::vector<std::string> ids;
    if (found) {
      for (const auto& [score, e] : *found) ids.push_back(e.id);
    }
    return ids;
  }

  // No type filter is passed here. The vector is a named local so that it lives until the search
  // has returned.
  GraphResult<ScoredEntities> entities_near(const std::string& text, std::uint64_t k,
                                            const TimeScope& scope = scope::Current{},
                                            const char* predicate = nullptr) {
    const std::vector<float> v = text_vector(text);
    std::optional<json::Value> p;
    if (predicate) p = json_of(predicate);
    return semantic_entities_filtered(*graph_, SemanticQuery{std::nullopt, v}, k, std::nullopt,
                                      scope, p);
  }

  // Shared with the embedder that is moved into the graph, so a test can still read and clear the
  // recorded calls afterwards.
  std::shared_ptr<EmbedderControl> control_ = std::make_shared<EmbedderControl>();
  std::optional<TemporalGraph> graph_;
};

// Four entities with k = 3 leave one out of the first answer. Once rows start to go, the answers
// shrink from three to two to one; if the search refilled the gap, the fourth entity would show
// up.
TEST_F(SemanticQueriesTest, HitsWhoseRowsLagTheIndexAreDroppedNotReplaced) {
  for (const char* id : {"ada", "bob", "cy", "dan"}) entity(id);
  reindex();
  // Just the first place is known in advance, since the query is ada's own text. The order of the
  // others depends on their vectors, so later checks name them as all[1] and all[2].
  const std::vector<std::string> all = entity_ids(entities_near("ada", 3));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.front(), "ada");

  sql("DELETE FROM entities WHERE id = 'ada'");
  EXPECT_EQ(entity_ids(entities_near("ada", 3)),
            (std::vector<std::string>{all[1], all[2]}));
  // The closed end hides the row from Current but not from AllTime, so the same hit goes missing
  // under one scope and comes back under the other.
  sql("UPDATE entities SET invalid_at = 5 WHERE id = '" + all[1] + "'");
  EXPECT_EQ(entity_ids(entities_near("ada", 3)), (std::vector<std::string>{all[2]}));
  EXPECT_EQ(entity_ids(entities_near("ada", 3, scope::AllTime{})),
            (std::vector<std::string>{all[1], all[2]}));
  // The stored properties are tested again as well as their mirror.
  sql("UPDATE entities SET properties = '{\"team\":\"y\"}' WHERE id = '" + all[2] + "'");
  // Both remaining entities were indexed without a team, so both pass the index filter. The row of
  // all[2] has a team by now and fails the second test; all[1] still has none and stays.
  EXPECT_EQ(entity_ids(entities_near("ada", 3, scope::AllTime{}, R"({"team":{"$exists":false}})")),
            (std::vector<std::string>{all[1]}));
}

// Each filter has one entity to remove: ben is a person but 25 is not above 30, and acme is 40 but
// a company. That leaves ann.
TEST_F(SemanticQueriesTest, EmbeddingWinsAndPredicatesCompareNormalised) {
  entity("ann", R"({"age":40})", "person");
  entity("ben", R"({"age":25})", "person");
  entity("acme", R"({"age":40})", "company");
  reindex();
  // Cleared after the reindex, so that the check below sees calls made by the search alone. It
  // expects none, because the given vector is used and "some words" is not embedded.
  control_->calls.clear();
  const std::vector<float> v = text_vector("ann");
  auto found = semantic_entities_filtered(*graph_, SemanticQuery{"some words", v}, 10,
                                          std::string("person"), scope::Current{},
                                          json_of(R"({"age":{"$gt":30}})"));
  EXPECT_EQ(entity_ids(found), (std::vector<std::string>{"ann"}));
  EXPECT_TRUE(control_->calls.empty());

  // An unknown operator is an error, not a predicate that matches nothing.
  auto bad = entities_near("ann", 3, scope::Current{}, R"({"age":{"$near":1}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, GraphErrorKind::InvalidArgument);
  EXPECT_TRUE(bad.error().message.starts_with("InvalidArgument: ")) << bad.error().message;

  // Asking for zero hits is refused too, with the kind Index rather than InvalidArgument.
  auto zero = entities_near("ann", 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, GraphErrorKind::Index);
}

TEST_F(SemanticQueriesTest, FactSearchRefiltersTheRows) {
  for (const char* id : {"a", "b", "c"}) entity(id);
  reindex();
  fact("f1", "a", "b", "alpha works with beta", R"({"since":2020})");
  fact("f2", "b", "c", "beta works with gamma", R"({"since":2010})");
  const std::vector<float> v = text_vector("alpha works with beta");
  auto ids = [&](const TimeScope& scope, const char* predicate) {
    std::optional<json::Value> p;
    if (predicate) p = json_of(predicate);
    auto found = semantic_facts_filtered(*graph_, SemanticQuery{std::nullopt, v}, 5,
                                         std::string("rel"), scope, p);
    EXPECT_TRUE(found.has_value()) << found.error();
    std::vector<std::string> out;
    for (const auto& [score, f] : *found) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(scope::Current{}, nullptr), (std::vector<std::string>{"f1", "f2"}));
  // Of the two facts, 2020 passes the bound of 2015 and 2010 does not.
  EXPECT_EQ(ids(scope::Current{}, R"({"since":{"$gte":2015}})"), (std::vector<std::string>{"f1"}));
  // The index still holds f1 as open. Current drops it by its row, while AllTime keeps it in first
  // place, as the query is f1's own text.
  sql("UPDATE facts SET expired_at = 9, invalid_at = 9 WHERE id = 'f1'");
  EXPECT_EQ(ids(scope::Current{}, nullptr), (std::vector<std::string>{"f2"}));
  EXPECT_EQ(ids(scope::AllTime{}, nullptr), (std::vector<std::string>{"f1", "f2"}));
}

TEST_F(SemanticQueriesTest, SubgraphSearch) {
  for (const char* id : {"a", "b", "c", "d"}) entity(id);
  reindex();
  fact("f-ab", "a", "b", "a meets b");
  fact("f-bc", "b", "c", "b meets c");
  fact("f-cd", "c", "d", "c meets d");
  const std::vector<float> near_ab = text_vector("a meets b");
  auto search = [&](std::string_view seed_kind, std::uint64_t k, std::uint64_t hops,
                    const TimeScope& scope = scope::Current{}) {
    return search_subgraph_filtered(*graph_, SemanticQuery{std::nullopt, near_ab}, k, hops,
                                    Direction::Both, std::nullopt, std::nullopt, scope,
                                    std::nullopt, seed_kind);
  };

  for (const char* kind : {"Entity", "facts", ""}) {
    // The query is empty and the predicate is a list, both unfit in themselves. Getting the
    // seed_kind message shows that this argument is tested before them, and "Entity" shows that
    // case matters.
    auto refused = search_subgraph_filtered(*graph_, SemanticQuery{}, 1, 1, Direction::Both,
                                            std::nullopt, std::nullopt, scope::Current{},
                                            json_of("[]"), kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              std::string("seed_kind must be entity|fact|both, got \"") + kind + "\"");
  }

  // One fact hit, no expansion: the fact and both its ends.
  auto g = search("fact", 1, 0);
  ASSERT_TRUE(g.has_value()) << g.error();
  ASSERT_EQ(g->seeds.size(), 1u);
  EXPECT_EQ(g->seeds[0].first, "fact:f-ab");
  ASSERT_EQ(g->facts.size(), 1u);
  EXPECT_EQ(g->facts[0].id, "f-ab");
  EXPECT_EQ(g->entities.size(), 2u);

  // One hop from a and b reads f-ab again and f-bc; f-ab is listed once.
  g = search("fact", 1, 1);
  ASSERT_TRUE(g.has_value());
  std::vector<std::string> facts;
  for (const Fact& f : g->facts) facts.push_back(f.id);
  EXPECT_EQ(facts, (std::vector<std::string>{"f-ab", "f-bc"}));
  EXPECT_EQ(g->seeds.size(), 1u);

  // Entity seeds come first, each in hit order; then the fact seeds.
  g = search("both", 2, 0);
  ASSERT_TRUE(g.has_value());
  // k counts for each kind on its own: k = 2 gives two entity seeds and two fact seeds.
  ASSERT_EQ(g->seeds.size(), 4u);
  EXPECT_FALSE(g->seeds[0].first.starts_with("fact:"));
  EXPECT_FALSE(g->seeds[1].first.starts_with("fact:"));
  EXPECT_EQ(g->seeds[2].first, "fact:f-ab");
  EXPECT_TRUE(g->seeds[3].first.starts_with("fact:"));

  // A fact hit whose end is no longer visible contributes nothing.
  sql("UPDATE entities SET invalid_at = 3 WHERE id = 'b'");
  // f-ab is still the nearest fact and uses up k = 1. The search does not move on to f-cd, whose
  // two ends are both still visible.
  g = search("fact", 1, 0);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->seeds.empty());
  EXPECT_TRUE(g->facts.empty());
  EXPECT_TRUE(g->entities.empty());
}

TEST_F(SemanticQueriesTest, ResolveIgnoresTimesAndTestsPropertiesTwice) {
  entity("Ada Lovelace", R"({"role":"writer"})");
  entity("Ada Byron", R"({"role":"poet"})");
  reindex();
  // Under Current either of these closed ends would hide the row, yet the name still resolves to
  // it.
  sql("UPDATE entities SET invalid_at = 2, expired_at = 3 WHERE id = 'Ada Lovelace'");
  control_->calls.clear();
  auto found = resolve_entity(*graph_, "Ada Lovelace", 5, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  std::vector<std::string> ids;
  for (const auto& [score, e] : *found) ids.push_back(e.id);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "Ada Lovelace");
  ASSERT_EQ(control_->calls.size(), 1u);
  EXPECT_EQ(control_->calls[0].kind, EmbedKind::Query);

  // The mirror still says writer; the row says poet now: no match.
  sql("UPDATE entities SET properties = '{\"role\":\"poet\"}' WHERE id = 'Ada Lovelace'");
  // The index filter lets through Ada Lovelace and not Ada Byron, who was indexed as a poet. The
  // row test then drops the one hit left, so the list is empty without being an error.
  found = resolve_entity(*graph_, "Ada Lovelace", 5, json_of(R"({"role":"writer"})"));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());

  // Three hits, three outcomes: x has a row without n and fails the predicate, gone has no row,
  // and y is kept with its own score. The number 1 matches the string "1" because values are
  // normalised before they are compared.
  const std::vector<IndexHit> hits = {{"x", 0.9f}, {"gone", 0.8f}, {"y", 0.7f}};
  std::unordered_map<std::string, Entity> rows;
  rows["x"] = testing::make_entity("x");
  rows["y"] = testing::make_entity("y");
  rows["y"].properties = json_of(R"({"n":1})");
  const ScoredEntities kept = resolution_hits(hits, rows, json_of(R"({"n":"1"})"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second.id, "y");
  EXPECT_EQ(kept[0].first, 0.7f);
}

}  // namespace
}  // namespace mirldb::graph
