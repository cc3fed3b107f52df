// K-hop expansion over a real topology store: the worked chains and cycles,
// admission of ends and facts under predicates and scopes, the statement
// budget per level, and a seeded comparison with a plain breadth-first model.
#include "mirldb-graph/src/traversal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::add_entity;
using testing::insert_fact;
using testing::json_of;
using testing::make_fact;
using testing::open_store;

// Records the text of every statement run on a connection.
struct StatementLog {
  std::vector<std::string> statements;
  static int record(unsigned, void* self, void* stmt, void*) {
    static_cast<StatementLog*>(self)->statements.emplace_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  explicit StatementLog(TopologyStore& store) : store_(store) {
    sqlite3_trace_v2(store.connection().handle(), SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(store_.connection().handle(), 0, nullptr, nullptr); }
  std::size_t starting_with(std::string_view prefix) const {
    return std::count_if(statements.begin(), statements.end(),
                         [&](const std::string& s) { return s.starts_with(prefix); });
  }
  TopologyStore& store_;
};

struct Shape {
  std::vector<std::string> entities;
  std::vector<std::string> facts;
  friend bool operator==(const Shape&, const Shape&) = default;
  friend void PrintTo(const Shape& s, std::ostream* out) {
    *out << "entities [";
    for (const auto& e : s.entities) *out << e << " ";
    *out << "] facts [";
    for (const auto& f : s.facts) *out << f << " ";
    *out << "]";
  }
};

Shape shape_of(const Subgraph& g) {
  Shape s;
  for (const auto& [id, entity] : g.entities) s.entities.push_back(id);
  for (const Fact& fact : g.facts) s.facts.push_back(fact.id);
  return s;
}

Shape hop(TopologyStore& store, std::vector<std::string> seeds, std::uint64_t k,
          Direction direction, const TimeScope& scope = scope::Current{},
          const char* predicate = nullptr) {
  std::optional<json::Value> p;
  if (predicate) p = json_of(predicate);
  auto result = k_hop_filtered(store, seeds, k, direction, scope, p);
  EXPECT_TRUE(result.has_value()) << result.error();
  if (!result) return {};
  EXPECT_TRUE(result->seeds.empty());
  return shape_of(*result);
}

void fact(TopologyStore& store, const std::string& id, const std::string& src,
          const std::string& dst, const char* properties = "{}") {
  Fact f = make_fact(id, src, dst);
  f.properties = json_of(properties);
  insert_fact(store, f);
}

TEST(KHop, ChainInEveryDirection) {
  TopologyStore store = open_store(":memory:");
  for (const char* id : {"a", "b", "c"}) add_entity(store, id);
  fact(store, "f-ab", "a", "b");
  fact(store, "f-bc", "b", "c");
  const struct {
    const char* seed;
    std::uint64_t k;
    Direction direction;
    Shape want;
  } cases[] = {
      {"a", 0, Direction::Out, {{"a"}, {}}},
      {"a", 1, Direction::Out, {{"a", "b"}, {"f-ab"}}},
      {"a", 2, Direction::Out, {{"a", "b", "c"}, {"f-ab", "f-bc"}}},
      {"a", 5, Direction::Out, {{"a", "b", "c"}, {"f-ab", "f-bc"}}},
      {"c", 2, Direction::In, {{"a", "b", "c"}, {"f-ab", "f-bc"}}},
      {"c", 2, Direction::Out, {{"c"}, {}}},
      {"a", 2, Direction::In, {{"a"}, {}}},
      {"b", 1, Direction::Both, {{"a", "b", "c"}, {"f-ab", "f-bc"}}},
      {"b", 1, Direction::In, {{"a", "b"}, {"f-ab"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hop(store, {c.seed}, c.k, c.direction), c.want)
        << c.seed << " k=" << c.k << " direction " << static_cast<int>(c.direction);
  }
}

TEST(KHop, CycleEndsAndEachLevelCostsTwoStatements) {
  TopologyStore store = open_store(":memory:");
  for (const char* id : {"a", "b", "c"}) add_entity(store, id);
  fact(store, "f1", "a", "b");
  fact(store, "f2", "b", "c");
  fact(store, "f3", "c", "a");
  StatementLog log(store);
  EXPECT_EQ(hop(store, {"a", "a", "a"}, 5, Direction::Both),
            (Shape{{"a", "b", "c"}, {"f1", "f2", "f3"}}));
  // Seeds, then level 1 (frontier a) and level 2 (frontier b, c) with one
  // fact read and one end read each; level 2 finds nothing new, so the loop
  // stops; then the result's rows.
  EXPECT_EQ(log.statements.size(), 6u);
  EXPECT_EQ(log.starting_with("SELECT id, src"), 2u);
}

TEST(KHop, WideFrontiersAreReadInStatementsOf400Ids) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "hub");
  for (int i = 0; i < 450; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "leaf%03d", i);
    add_entity(store, id);
    fact(store, std::string("f") + id, "hub", id);
  }
  StatementLog log(store);
  const Shape got = hop(store, {"hub"}, 2, Direction::Out);
  EXPECT_EQ(got.entities.size(), 451u);
  EXPECT_EQ(got.facts.size(), 450u);
  // Level 1: one fact read for the hub, 900 end ids (451 distinct) in two
  // entity reads; level 2: 450 leaves in two fact reads, no facts so no end
  // read; the result's 451 rows in two reads; the seeds in one.
  EXPECT_EQ(log.starting_with("SELECT id, src"), 3u);
  EXPECT_EQ(log.starting_with("SELECT id, type"), 5u);
  for (const std::string& sql : log.statements) {
    EXPECT_LE(std::count(sql.begin(), sql.end(), '?'), 400) << sql.substr(0, 60);
  }
}

TEST(KHop, AdmissionOfSeedsEndsAndFacts) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "a", R"({"team":"x","age":40})");
  add_entity(store, "b", R"({"team":"x","age":25,"tags":["t"]})");
  add_entity(store, "c", R"({"team":"y","age":50,"nick":null})");
  add_entity(store, "d", R"({"team":"x","age":35})");
  fact(store, "f-ab", "a", "b", R"({"team":"x"})");
  fact(store, "f-ac", "a", "c", R"({"team":"x"})");
  fact(store, "f-ad", "a", "d", R"({"team":"y"})");
  fact(store, "f-bd", "b", "d", R"({"team":"x"})");
  const struct {
    std::vector<std::string> seeds;
    const char* predicate;
    Shape want;
  } cases[] = {
      // The far end c fails: f-ac is not followed and c stays out. The fact
      // f-ad fails on its own properties although both ends pass; d is
      // still reached through b at level 2.
      {{"a"}, R"({"team":"x"})", {{"a", "b", "d"}, {"f-ab", "f-bd"}}},
      // Numbers compare as numbers only in the normalised predicate. Facts
      // lack "age": a predicate requiring it follows no fact at all.
      {{"a"}, R"({"$or":[{"age":{"$gt":30}},{"age":{"$exists":false}}]})",
       {{"a", "c", "d"}, {"f-ac", "f-ad"}}},
      {{"a"}, R"({"age":{"$gt":30}})", {{"a"}, {}}},
      // An array property is absent, a null one present with the empty text.
      {{"a", "b", "c"}, R"({"tags":{"$exists":true}})", {{}, {}}},
      {{"c"}, R"({"nick":""})", {{"c"}, {}}},
      // A seed that fails, or that no row holds, is dropped; no seed passing
      // gives an empty result whatever k.
      {{"c", "zz"}, R"({"team":"x"})", {{}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hop(store, c.seeds, 2, Direction::Out, scope::Current{}, c.predicate), c.want)
        << c.predicate;
  }
}

TEST(KHop, RefusedPredicateReadsNothing) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "a");
  StatementLog log(store);
  auto result = k_hop_filtered(store, {"a"}, 1, Direction::Both, scope::Current{},
                               json_of(R"({"a":{"$near":1}})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GraphErrorKind::InvalidArgument);
  EXPECT_EQ(result.error().message,
            "InvalidArgument: unsupported operator \"$near\" for field \"a\"");
  EXPECT_TRUE(log.statements.empty());
}

// Rows with chosen times, for the scope cases and the model comparison.
struct Row {
  std::optional<TimeMs> valid_at, invalid_at;
  TimeMs created_at = 1;
  std::optional<TimeMs> expired_at;
};

void set_times(TopologyStore& store, const char* table, const std::string& id, const Row& r) {
  auto stmt = store.connection().prepare(
      std::string("UPDATE ") + table +
      " SET valid_at = ?, invalid_at = ?, created_at = ?, expired_at = ? WHERE id = ?");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_optional_int64(1, r.valid_at).has_value());
  ASSERT_TRUE(stmt->bind_optional_int64(2, r.invalid_at).has_value());
  ASSERT_TRUE(stmt->bind_int64(3, r.created_at).has_value());
  ASSERT_TRUE(stmt->bind_optional_int64(4, r.expired_at).has_value());
  ASSERT_TRUE(stmt->bind_text(5, id).has_value());
  ASSERT_TRUE(stmt->run().has_value());
}

TEST(KHop, ScopesDecideSeedsAndFacts) {
  TopologyStore store = open_store(":memory:");
  for (const char* id : {"a", "b", "c"}) add_entity(store, id);
  fact(store, "f-ab", "a", "b");
  fact(store, "f-ac", "a", "c");
  // f-ac was invalidated at 50 (recorded at 60); c was retired at 70.
  set_times(store, "facts", "f-ac", Row{std::nullopt, 50, 10, 60});
  set_times(store, "entities", "c", Row{std::nullopt, std::nullopt, 1, 70});
  const struct {
    TimeScope scope;
    Shape want;
  } cases[] = {
      {scope::Current{}, {{"a", "b"}, {"f-ab"}}},
      {scope::AllTime{}, {{"a", "b", "c"}, {"f-ab", "f-ac"}}},
      {scope::EventTime{40}, {{"a", "b", "c"}, {"f-ab", "f-ac"}}},
      {scope::EventTime{50}, {{"a", "b"}, {"f-ab"}}},
      // As known at 55 the invalidation was not yet recorded.
      {scope::BiTemporal{55, 55}, {{"a", "b", "c"}, {"f-ab", "f-ac"}}},
      // Known at 65 the row was already retired.
      {scope::BiTemporal{55, 65}, {{"a", "b"}, {"f-ab"}}},
      {scope::StrictNow{65}, {{"a", "b"}, {"f-ab"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hop(store, {"a"}, 3, Direction::Out, c.scope), c.want) << c.scope.index();
  }
  EXPECT_EQ(hop(store, {"c"}, 1, Direction::In, scope::Current{}), (Shape{}));
}

// The traversal as a plain breadth-first search over in-memory rows.
struct Model {
  std::map<std::string, Row> entities;
  std::map<std::string, std::string> entity_props;
  struct F {
    std::string src, dst, props;
    Row times;
  };
  std::map<std::string, F> facts;

  static bool visible(const Row& r, const TimeScope& s) {
    return visible_in_scope(RowTimes{r.valid_at, r.invalid_at, r.created_at, r.expired_at}, s);
  }

  Shape hop(const std::vector<std::string>& seeds, std::uint64_t k, Direction direction,
            const TimeScope& scope, const std::string& team) const {
    auto entity_ok = [&](const std::string& id) {
      auto it = entities.find(id);
      return it != entities.end() && visible(it->second, scope) &&
             (team.empty() || entity_props.at(id) == team);
    };
    std::set<std::string> visited;
    for (const auto& s : seeds) {
      if (entity_ok(s)) visited.insert(s);
    }
    std::vector<std::string> frontier(visited.begin(), visited.end());
    std::set<std::string> kept;
    for (std::uint64_t level = 0; level < k && !frontier.empty(); ++level) {
      const std::set<std::string> in_frontier(frontier.begin(), frontier.end());
      std::vector<std::string> next;
      for (const auto& [id, f] : facts) {
        const bool touches = (direction != Direction::In && in_frontier.contains(f.src)) ||
                             (direction != Direction::Out && in_frontier.contains(f.dst));
        if (!touches || !visible(f.times, scope)) continue;
        if (!team.empty() && f.props != team) continue;
        if (!entity_ok(f.src) || !entity_ok(f.dst)) continue;
        for (const std::string& end : {f.src, f.dst}) {
          if (visited.insert(end).second) next.push_back(end);
        }
        kept.insert(id);
      }
      frontier = std::move(next);
    }
    return Shape{{visited.begin(), visited.end()}, {kept.begin(), kept.end()}};
  }
};

TEST(KHop, AgreesWithABreadthFirstModel) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 12; ++round) {
    TopologyStore store = open_store(":memory:");
    Model model;
    auto random_row = [&] {
      Row r;
      std::uniform_int_distribution<int> t(0, 100);
      if (rng() % 3 == 0) r.valid_at = t(rng);
      if (rng() % 4 == 0) r.invalid_at = t(rng);
      r.created_at = t(rng);
      if (rng() % 4 == 0) r.expired_at = r.created_at + t(rng);
      return r;
    };
    const int n = 12;
    for (int i = 0; i < n; ++i) {
      const std::string id = "e" + std::to_string(i);
      const std::string team = rng() % 3 == 0 ? "y" : "x";
      add_entity(store, id, R"({"team":")" + team + R"("})");
      model.entities[id] = random_row();
      model.entity_props[id] = team;
      set_times(store, "entities", id, model.entities[id]);
    }
    for (int i = 0; i < 30; ++i) {
      const std::string id = "f" + std::to_string(100 + i);
      Model::F f{"e" + std::to_string(rng() % n), "e" + std::to_string(rng() % n),
                 rng() % 4 == 0 ? "y" : "x", random_row()};
      fact(store, id, f.src, f.dst, (R"({"team":")" + f.props + R"("})").c_str());
      set_times(store, "facts", id, f.times);
      model.facts[id] = f;
    }
    const TimeScope scopes[] = {scope::Current{}, scope::StrictNow{60}, scope::EventTime{50},
                                scope::BiTemporal{50, 70}, scope::AllTime{}};
    for (const TimeScope& scope : scopes) {
      for (Direction direction : {Direction::Out, Direction::In, Direction::Both}) {
        for (std::uint64_t k : {0u, 1u, 2u, 4u}) {
          for (const std::string team : {"", "x"}) {
            const std::vector<std::string> seeds = {"e" + std::to_string(rng() % n),
                                                    "e" + std::to_string(rng() % n), "nope"};
            const std::string predicate = R"({"team":"x"})";
            EXPECT_EQ(hop(store, seeds, k, direction, scope,
                          team.empty() ? nullptr : predicate.c_str()),
                      model.hop(seeds, k, direction, scope, team))
                << "round " << round << " scope " << scope.index() << " k " << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirldb::graph
