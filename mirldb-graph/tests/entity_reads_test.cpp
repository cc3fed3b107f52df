// Plain topology reads: property histories in their order, entity listings
// in every scope against the one visibility rule, fact histories and counts.
#include "mirldb-graph/src/entity_reads.h"

#include <gtest/gtest.h>

#include <random>

#include "index_test_support.h"
#include "mirldb-core/src/json/writer.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::add_entity;
using testing::exec;
using testing::insert_fact;
using testing::json_of;
using testing::make_fact;
using testing::open_store;

// Inserts one version row for entity p directly, so a test can choose the times. `expired_at` and
// `episode` are spliced in as SQL text: the default gives a real NULL, and an episode id must
// bring its own quotes, as in "'ep1'". `value` is JSON text and is quoted here, so it must not
// contain a single quote.
void version(TopologyStore& store, const std::string& key, const std::string& value,
             TimeMs created_at, const char* expired_at = "NULL",
             const char* episode = "NULL") {
  exec(store,
       "INSERT INTO entity_property_versions (entity_id, property_key, value, episode_id, "
       "valid_at, invalid_at, created_at, expired_at) VALUES ('p', '" +
           key + "', '" + value + "', " + episode + ", NULL, NULL, " +
           std::to_string(created_at) + ", " + expired_at + ")");
}

// Renders each version as key=value@created_at, followed by "x" if it has expired and "<" with the
// episode id if it has one. No key asks for the versions of all properties.
std::vector<std::string> history_of(TopologyStore& store, std::optional<std::string> key) {
  auto versions = entity_property_history(store, "p", key);
  EXPECT_TRUE(versions.has_value()) << versions.error();
  std::vector<std::string> out;
  for (const auto& v : *versions) {
    out.push_back(v.property_key + "=" + json::write_compact(v.value) + "@" +
                  std::to_string(v.created_at) + (v.expired_at ? "x" : "") +
                  (v.episode_id ? "<" + *v.episode_id : ""));
  }
  return out;
}

TEST(EntityReads, PropertyHistoryOrder) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "p");
  testing::add_episode(store, "ep1");
  version(store, "city", R"("Paris")", 20, "30", "'ep1'");
  version(store, "city", R"("Oslo")", 30, "30");
  version(store, "city", R"({"a":2,"b":1})", 30);  // same millisecond: insertion order
  version(store, "age", "41", 50);
  // The empty string is a real property key, not a way to ask for all of them. Added last, it
  // still comes first in the full listing, because keys are ordered before times: age at 50
  // likewise precedes city at 20.
  version(store, "", "true", 1);
  EXPECT_EQ(history_of(store, "city"),
            (std::vector<std::string>{R"(city="Paris"@20x<ep1)", R"(city="Oslo"@30x)",
                                      R"(city={"a":2,"b":1}@30)"}));
  EXPECT_EQ(history_of(store, std::nullopt),
            (std::vector<std::string>{"=true@1", "age=41@50", R"(city="Paris"@20x<ep1)",
                                      R"(city="Oslo"@30x)", R"(city={"a":2,"b":1}@30)"}));
  EXPECT_EQ(history_of(store, ""), (std::vector<std::string>{"=true@1"}));
  EXPECT_TRUE(entity_property_history(store, "nobody", std::nullopt)->empty());

  // Deleting an episode keeps the versions it was the source of; they only lose the reference, so
  // "<ep1" is gone from the first entry.
  exec(store, "DELETE FROM episodes WHERE id = 'ep1'");
  EXPECT_EQ(history_of(store, "city").front(), R"(city="Paris"@20x)");

  // One unreadable value fails the whole read rather than being left out of the list.
  exec(store, "UPDATE entity_property_versions SET value = 'not json' WHERE property_key = ''");
  auto damaged = entity_property_history(store, "p", std::nullopt);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, GraphErrorKind::Internal);
  EXPECT_TRUE(damaged.error().message.starts_with("json: ")) << damaged.error().message;
}

TEST(EntityReads, ListingsAgreeWithTheVisibilityRule) {
  TopologyStore store = open_store(":memory:");
  // The fixed seed gives the same sixty rows on every run, so a failure can be repeated.
  std::mt19937 rng(77);
  std::map<std::string, std::pair<std::string, RowTimes>> rows;
  for (int i = 0; i < 60; ++i) {
    RowTimes r;
    // Each optional time is set for about a third of the rows. invalid_at is drawn independently
    // and may fall before valid_at, so empty validity intervals are covered too; expired_at is
    // never below created_at but may equal it.
    if (rng() % 3 == 0) r.valid_at = rng() % 100;
    if (rng() % 3 == 0) r.invalid_at = rng() % 100;
    r.created_at = rng() % 100;
    if (rng() % 3 == 0) r.expired_at = r.created_at + rng() % 100;
    const std::string id = "e" + std::to_string(i);
    const std::string type = rng() % 2 ? "person" : "org";
    add_entity(store, id);
    auto stmt = store.connection().prepare(
        "UPDATE entities SET type = ?, valid_at = ?, invalid_at = ?, created_at = ?, "
        "expired_at = ? WHERE id = ?");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, type).has_value());
    ASSERT_TRUE(stmt->bind_optional_int64(2, r.valid_at).has_value());
    ASSERT_TRUE(stmt->bind_optional_int64(3, r.invalid_at).has_value());
    ASSERT_TRUE(stmt->bind_int64(4, r.created_at).has_value());
    ASSERT_TRUE(stmt->bind_optional_int64(5, r.expired_at).has_value());
    ASSERT_TRUE(stmt->bind_text(6, id).has_value());
    ASSERT_TRUE(stmt->run().has_value());
    // The same times are kept in memory as the model that the SQL listing is compared with.
    rows[id] = {type, r};
  }
  // Boundaries fall on stored times as well as between them.
  std::vector<TimeScope> scopes = {scope::Current{}, scope::AllTime{}};
  // The second time of the bi-temporal scope is spread away from the first: 25 gives 175 % 160 =
  // 15, and 99 gives 693 % 160 = 53. With the two fixed scopes this makes 17, each listed with and
  // without a type.
  for (TimeMs t : {0, 25, 50, 99, 150}) {
    scopes.push_back(scope::StrictNow{t});
    scopes.push_back(scope::EventTime{t});
    scopes.push_back(scope::BiTemporal{t, (t * 7) % 160});
  }
  for (const TimeScope& scope : scopes) {
    for (const std::optional<std::string>& type :
         {std::optional<std::string>(), std::optional<std::string>("person")}) {
      auto listed = list_entities(store, type, scope);
      ASSERT_TRUE(listed.has_value()) << listed.error();
      std::set<std::string> got;
      for (const Entity& e : *listed) got.insert(e.id);
      std::set<std::string> want;
      for (const auto& [id, row] : rows) {
        // The expected set applies visible_in_scope to each row, so a listing query that departs
        // from that rule at any tested time shows up as a difference.
        if ((!type || row.first == *type) && visible_in_scope(row.second, scope)) want.insert(id);
      }
      EXPECT_EQ(got, want) << "scope " << scope.index() << " type " << type.value_or("-");
      // The sets would hide an entity that is listed twice; comparing sizes exposes it.
      EXPECT_EQ(got.size(), listed->size());
    }
  }
}

TEST(EntityReads, FactHistoryKeepsRetiredFactsOldestFirst) {
  TopologyStore store = open_store(":memory:");
  for (const char* id : {"a", "b", "c"}) add_entity(store, id);
  // Inserted in neither age nor id order, so only sorting by time gives f-old (10), f-self (20),
  // f-new (30). f-other does not touch a and must stay out, and f-self must appear once although
  // both its ends match.
  insert_fact(store, make_fact("f-new", "b", "a", 30));
  insert_fact(store, make_fact("f-old", "a", "b", 10));
  insert_fact(store, make_fact("f-other", "b", "c", 5));
  insert_fact(store, make_fact("f-self", "a", "a", 20));
  // Retires the oldest fact, which has to remain in the history all the same.
  exec(store, "UPDATE facts SET invalid_at = 25, expired_at = 30 WHERE id = 'f-old'");
  auto facts = entity_fact_history(store, "a");
  ASSERT_TRUE(facts.has_value()) << facts.error();
  std::vector<std::string> ids;
  for (const Fact& f : *facts) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f-old", "f-self", "f-new"}));
  EXPECT_TRUE(entity_fact_history(store, "zz")->empty());
}

TEST(EntityReads, StatsCountRowsAndDocuments) {
  GraphConfiguration config;
  config.vector_dim = testing::kTestDim;
  auto control = std::make_shared<testing::EmbedderControl>();
  auto graph = TemporalGraph::open(std::nullopt, config,
                                   std::make_unique<testing::TestEmbedder>(control));
  ASSERT_TRUE(graph.has_value()) << graph.error();
  EXPECT_EQ(*graph_stats(*graph), (GraphStats{0, 0, 0}));
  add_entity(graph->topology(), "a");
  add_entity(graph->topology(), "b");
  exec(graph->topology(), "UPDATE entities SET expired_at = 5 WHERE id = 'b'");
  // The entities were written to the topology alone, so the index has to be rebuilt before it
  // holds documents for them.
  ASSERT_TRUE(graph->reindex_internal().has_value());
  NewFact f;
  f.src = "a";
  f.relation = "r";
  f.dst = "b";
  f.fact = "a r b";
  ASSERT_TRUE(graph->add_fact_inner(f).has_value());
  // The expired entity b still counts: two entities and one fact, with a document for each of the
  // three.
  EXPECT_EQ(*graph_stats(*graph), (GraphStats{2, 1, 3}));
}

}  // namespace
}  // namespace mirldb::graph
