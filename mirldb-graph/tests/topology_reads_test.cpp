/*
 * Checks what a topology gives back when read: facts by endpoint, direction, relation and time
 * scope, single rows by id, ids that are absent, and retained vectors. Most cases fill a fresh
 * in-memory store through the shared test helpers, then compare whole ordered results, so the sort
 * order is tested along with the content. One randomised case holds the SQL of facts_for against
 * visible_in_scope as the reference. Others write malformed values with plain SQL, past the
 * store's own methods, to see how reads report them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::add_entity;
using testing::exec;
using testing::insert_fact;
using testing::make_fact;
using testing::open_store;

// Keeps the order of the facts, so a comparison with a literal list also tests how the read sorted
// them.
std::vector<std::string> ids_of(const std::vector<Fact>& facts) {
  std::vector<std::string> ids;
  for (const Fact& fact : facts) ids.push_back(fact.id);
  return ids;
}

// A failed read is recorded as a test failure and then becomes an empty list. A caller that
// expects no facts therefore still cannot pass on an error.
std::vector<std::string> facts_for_ids(TopologyStore& store, const std::vector<std::string>& ids,
                                       Direction direction, const TimeScope& scope,
                                       const std::optional<std::string>& relation = std::nullopt) {
  auto facts = store.facts_for(ids, direction, relation, scope);
  EXPECT_TRUE(facts.has_value()) << facts.error();
  return facts ? ids_of(*facts) : std::vector<std::string>{};
}

// Records the text of every statement run on a connection.
struct StatementLog {
  std::vector<std::string> statements;
  // Matches SQLite's trace callback: the second argument is the context pointer given to attach,
  // and for SQLITE_TRACE_STMT the third is the statement. sqlite3_sql returns the text with its
  // placeholders unexpanded, so tests can count the question marks.
  static int record(unsigned, void* self, void* stmt, void*) {
    static_cast<StatementLog*>(self)->statements.emplace_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  // SQLite keeps the raw pointer to this log, so the log must stay in place and alive until
  // tracing is switched off.
  void attach(TopologyStore& store) {
    sqlite3_trace_v2(store.connection().handle(), SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
};

// 401 ids are one more than a statement takes, so each read runs twice: once with 400 ids and once
// with the single id e400. The placeholder counts show how the ids were split.
TEST(TopologyReads, LongIdListsSplitIntoStatementsOf400) {
  TopologyStore store = open_store(":memory:");
  std::vector<std::string> ids;
  for (int i = 0; i < 401; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%03d", i);
    ids.emplace_back(id);
    add_entity(store, id);
  }
  // Facts from the first id of each chunk to the last id, read through both.
  insert_fact(store, make_fact("f2", "e400", "e000"));
  // f1 is reached from both chunks when the direction is Both: e000 matches its source in the
  // first, e400 its destination in the second. It must still come back once.
  insert_fact(store, make_fact("f1", "e000", "e400"));
  insert_fact(store, make_fact("f3", "e399", "e399"));
  // Attached after the inserts, so the log holds only the statements of the reads.
  StatementLog log;
  log.attach(store);
  EXPECT_EQ(facts_for_ids(store, ids, Direction::Both, scope::AllTime{}),
            (std::vector<std::string>{"f1", "f2", "f3"}));
  ASSERT_EQ(log.statements.size(), 2u);
  // Both binds each id twice, once for the source and once for the destination: 400 ids give 800
  // placeholders, and the last id gives 2.
  EXPECT_EQ(std::count(log.statements[0].begin(), log.statements[0].end(), '?'), 800);
  EXPECT_EQ(std::count(log.statements[1].begin(), log.statements[1].end(), '?'), 2);

  log.statements.clear();
  // By source alone, the first chunk finds f1 and f3 and the second finds f2. The expected order
  // therefore holds only if the result is sorted by id across chunks and not just within each one.
  EXPECT_EQ(facts_for_ids(store, ids, Direction::Out, scope::AllTime{}),
            (std::vector<std::string>{"f1", "f2", "f3"}));
  ASSERT_EQ(log.statements.size(), 2u);
  EXPECT_EQ(std::count(log.statements[0].begin(), log.statements[0].end(), '?'), 400);
  EXPECT_EQ(std::count(log.statements[1].begin(), log.statements[1].end(), '?'), 1);

  log.statements.clear();
  auto entities = store.get_entities(ids);
  ASSERT_TRUE(entities.has_value());
  EXPECT_EQ(entities->size(), 401u);
  ASSERT_EQ(log.statements.size(), 2u);
  EXPECT_EQ(std::count(log.statements[1].begin(), log.statements[1].end(), '?'), 1);

  // An empty id list is answered without running a statement.
  log.statements.clear();
  EXPECT_TRUE(store.get_entities({})->empty());
  EXPECT_TRUE(log.statements.empty());
  // The log is declared after the store and so is destroyed before it. Tracing must stop here, or
  // closing the store could call back into a dead log.
  sqlite3_trace_v2(store.connection().handle(), 0, nullptr, nullptr);
}

// Facts are ab (A to B), the self-loop aa, and cb (C to B) with the relation Likes. Each query
// checks that a fact matching in more than one way is listed once.
TEST(TopologyReads, DirectionsRelationAndSelfLoops) {
  TopologyStore store = open_store(":memory:");
  for (const char* id : {"A", "B", "C"}) add_entity(store, id);
  insert_fact(store, make_fact("ab", "A", "B"));
  insert_fact(store, make_fact("aa", "A", "A"));
  Fact likes = make_fact("cb", "C", "B");
  likes.relation = "Likes";
  insert_fact(store, likes);
  const scope::AllTime all;
  // ab matches through A and through B, and aa through both of its ends, yet each appears a single
  // time.
  EXPECT_EQ(facts_for_ids(store, {"A", "B"}, Direction::Both, all),
            (std::vector<std::string>{"aa", "ab", "cb"}));
  EXPECT_EQ(facts_for_ids(store, {"A"}, Direction::Out, all),
            (std::vector<std::string>{"aa", "ab"}));
  EXPECT_EQ(facts_for_ids(store, {"A"}, Direction::In, all), (std::vector<std::string>{"aa"}));
  EXPECT_EQ(facts_for_ids(store, {"A"}, Direction::Both, all),
            (std::vector<std::string>{"aa", "ab"}));
  EXPECT_EQ(facts_for_ids(store, {"B"}, Direction::In, all, "Likes"),
            (std::vector<std::string>{"cb"}));
  // The relation filter is case-sensitive, and an empty string is a real filter that matches
  // nothing here. Only nullopt means that any relation will do.
  EXPECT_TRUE(facts_for_ids(store, {"B"}, Direction::In, all, "likes").empty());
  EXPECT_TRUE(facts_for_ids(store, {"B"}, Direction::In, all, "").empty());
  EXPECT_TRUE(facts_for_ids(store, {}, Direction::Both, all).empty());
}

// Four facts between the same two entities differ only in their times, so each scope is told apart
// by which of them it returns.
TEST(TopologyReads, ScopesOnStoredFacts) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "A");
  add_entity(store, "B");
  Fact future = make_fact("future", "A", "B");
  future.valid_at = 1'000'000;
  insert_fact(store, future);
  Fact invalidated = make_fact("invalidated", "A", "B");
  invalidated.invalid_at = 50;
  insert_fact(store, invalidated);
  insert_fact(store, make_fact("closed", "A", "B", 10));
  // Closed at record time T = 100 with invalid_at 20.
  auto closed = store.supersede_and_insert_before_commit({{"closed", 20, 100}},
                                                         make_fact("next", "A", "B", 100), {},
                                                         testing::no_index_step);
  ASSERT_TRUE(closed.has_value()) << closed.error();

  // Current looks for facts neither invalidated nor expired and does not compare valid_at with a
  // clock, so future is included although its valid_at is 1000000.
  EXPECT_EQ(facts_for_ids(store, {"A"}, Direction::Out, scope::Current{}),
            (std::vector<std::string>{"future", "next"}));
  // Event time 30, record time 60. The invalid_at of 20 on closed was recorded only at 100, so at
  // 60 the fact still counts as true. invalidated holds until 50, while next is not yet recorded.
  EXPECT_EQ(facts_for_ids(store, {"A"}, Direction::Out, scope::BiTemporal{30, 60}),
            (std::vector<std::string>{"closed", "invalidated"}));
  // Moving only the record time to 100 makes the closing known: closed drops out and next comes
  // in.
  EXPECT_EQ(facts_for_ids(store, {"A"}, Direction::Out, scope::BiTemporal{30, 100}),
            (std::vector<std::string>{"invalidated", "next"}));
  EXPECT_EQ(facts_for_ids(store, {"A"}, Direction::Out, scope::AllTime{}),
            (std::vector<std::string>{"closed", "future", "invalidated", "next"}));
}

// The SQL of facts_for and visible_in_scope are one rule: over random rows,
// every scope, direction and relation filter gives what the rule says.
TEST(TopologyReads, FactsForAgreesWithVisibleInScope) {
  // The fixed seed gives the same rows and queries on each run, so a reported round can be
  // reproduced.
  std::mt19937_64 rng(20261212);
  const std::vector<std::string> entities = {"a", "b", "c", "d", "e"};
  const std::vector<std::string> relations = {"r", "s"};
  // Times fall in 0 to 11, a range small enough that equal times and exact boundaries turn up
  // often. A nullable time is absent in about one of three draws.
  auto pick_time = [&](bool nullable) -> std::optional<TimeMs> {
    if (nullable && rng() % 3 == 0) return std::nullopt;
    return static_cast<TimeMs>(rng() % 12);
  };
  for (int round = 0; round < 8; ++round) {
    TopologyStore store = open_store(":memory:");
    for (const std::string& id : entities) add_entity(store, id);
    std::vector<Fact> all;
    for (int i = 0; i < 120; ++i) {
      char id[16];
      // Zero padding makes insertion order equal to id order. The expected list is built in
      // insertion order, so it matches the sorted result of facts_for without a sort of its own.
      std::snprintf(id, sizeof id, "f%03d", i);
      Fact fact = make_fact(id, entities[rng() % 5], entities[rng() % 5]);
      fact.relation = relations[rng() % 2];
      fact.valid_at = pick_time(true);
      fact.invalid_at = pick_time(true);
      fact.created_at = *pick_time(false);
      fact.expired_at = pick_time(true);
      // A second coin flip clears half of the expiry times that were drawn, so about two thirds of
      // the facts are unexpired.
      if (rng() % 2) fact.expired_at = std::nullopt;
      insert_fact(store, fact);
      all.push_back(fact);
    }
    for (int query = 0; query < 60; ++query) {
      std::vector<std::string> ids;
      for (const std::string& id : entities) {
        if (rng() % 2) ids.push_back(id);
      }
      // An empty list would match nothing whatever the scope, so the query falls back to one id.
      if (ids.empty()) ids.push_back("a");
      // The cast relies on the three directions having the values 0, 1 and 2.
      const auto direction = static_cast<Direction>(rng() % 3);
      std::optional<std::string> relation;
      if (rng() % 2) relation = relations[rng() % 2];
      // Query times run from -1 to 12, one step beyond the stored range of 0 to 11 on either side,
      // so both edges of each comparison are exercised.
      const TimeMs a = static_cast<TimeMs>(rng() % 14) - 1;
      const TimeMs k = static_cast<TimeMs>(rng() % 14) - 1;
      const TimeScope scopes[] = {scope::Current{}, scope::StrictNow{a}, scope::EventTime{a},
                                  scope::BiTemporal{a, k}, scope::AllTime{}};
      for (const TimeScope& scope : scopes) {
        std::vector<std::string> expected;
        for (const Fact& fact : all) {
          const bool src = std::count(ids.begin(), ids.end(), fact.src) > 0;
          const bool dst = std::count(ids.begin(), ids.end(), fact.dst) > 0;
          // The endpoint rule written out by hand. A self-loop sets both flags but is still added
          // once.
          const bool touches = direction == Direction::Out  ? src
                               : direction == Direction::In ? dst
                                                            : (src || dst);
          if (touches && (!relation || *relation == fact.relation) &&
              visible_in_scope(fact, scope)) {
            expected.push_back(fact.id);
          }
        }
        ASSERT_EQ(facts_for_ids(store, ids, direction, scope, relation), expected)
            << "round " << round << " scope " << scope.index() << " a " << a << " k " << k;
      }
    }
  }
}

// Single-row reads return two layers: the outer result fails on an error, and the inner optional
// is empty when no row has the id. The checks therefore test both before reading a field.
TEST(TopologyReads, LookupsAndRowMapping) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "A", R"({"x":[1,2.5],"y":null})");
  testing::add_episode(store, "ep", 42);
  exec(store, "INSERT INTO episode_mentions VALUES ('ep', 'A')");
  Fact fact = make_fact("f", "A", "A");
  // The repeated episode is deliberate: the whole-fact comparison below holds only if the stored
  // list keeps its order and its duplicates.
  fact.episodes = {"ep", "ep"};
  fact.reference_time = 42;
  fact.properties = testing::json_of(R"({"w":1})");
  insert_fact(store, fact);

  auto entity = store.get_entity("A");
  ASSERT_TRUE(entity.has_value() && entity->has_value());
  EXPECT_EQ((*entity)->label, "label A");
  EXPECT_EQ((*entity)->properties, testing::json_of(R"({"x":[1,2.5],"y":null})"));
  EXPECT_EQ((*entity)->created_at, 1);
  EXPECT_FALSE((*entity)->valid_at.has_value());
  EXPECT_FALSE(store.get_entity("nope")->has_value());

  auto episode = store.get_episode("ep");
  ASSERT_TRUE(episode.has_value() && episode->has_value());
  EXPECT_EQ((*episode)->occurred_at, 42);
  EXPECT_EQ(*store.episode_mentions("ep"), std::vector<std::string>{"A"});

  auto stored = store.get_fact("f");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, fact);

  // An unknown id is left out without an error, and a repeated id gives one row.
  auto some = store.get_entities({"nope", "A", "A"});
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 1u);
  // A repeat beyond the first statement's 400 ids still gives one row.
  std::vector<std::string> spread(450, "nope");
  spread.front() = "A";
  spread.back() = "A";
  EXPECT_EQ(store.get_entities(spread)->size(), 1u);

  // Columns found by name under an alias, in any position.
  auto stmt = store.connection().prepare(
      "SELECT e.created_at AS created_at, e.label AS label, e.id AS id, e.type AS type, "
      "e.properties AS properties, NULL AS valid_at, NULL AS invalid_at, NULL AS expired_at "
      "FROM entities e");
  // row_to_entity reads the statement's current row, so a step has to succeed first.
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(row_to_entity(*stmt)->id, "A");
}

// f1 stays intact and only f2 is damaged, so a read of both must fail outright and not return f1
// alone. Text that does not parse to the expected JSON gives Internal, while a column of the wrong
// storage type gives Topology.
TEST(TopologyReads, DamagedRowsFailTheWholeRead) {
  struct Case {
    const char* name;
    const char* damage;
    GraphErrorKind kind;
  };
  // SQLite stores a value that does not fit an INTEGER column's affinity as it is, so 'soon'
  // remains text and 1.5 remains a real.
  const Case cases[] = {
      {"episodes not an array", "UPDATE facts SET episodes = '{}' WHERE id = 'f2'",
       GraphErrorKind::Internal},
      {"episodes hold a number", "UPDATE facts SET episodes = '[1]' WHERE id = 'f2'",
       GraphErrorKind::Internal},
      {"properties not JSON", "UPDATE facts SET properties = '{' WHERE id = 'f2'",
       GraphErrorKind::Internal},
      {"created_at not an integer", "UPDATE facts SET created_at = 'soon' WHERE id = 'f2'",
       GraphErrorKind::Topology},
      {"valid_at a real", "UPDATE facts SET valid_at = 1.5 WHERE id = 'f2'",
       GraphErrorKind::Topology},
  };
  for (const Case& c : cases) {
    TopologyStore store = open_store(":memory:");
    add_entity(store, "A");
    insert_fact(store, make_fact("f1", "A", "A"));
    insert_fact(store, make_fact("f2", "A", "A"));
    exec(store, c.damage);
    auto facts = store.facts_for({"A"}, Direction::Both, std::nullopt, scope::AllTime{});
    ASSERT_FALSE(facts.has_value()) << c.name;
    EXPECT_EQ(facts.error().kind, c.kind) << c.name << ": " << facts.error();
    if (c.kind == GraphErrorKind::Internal) {
      EXPECT_EQ(facts.error().message.rfind("json: ", 0), 0u) << facts.error().message;
    }
    // The outer result is checked: a damaged row is an error, not a missing fact.
    EXPECT_FALSE(store.get_fact("f2").has_value()) << c.name;
  }
  TopologyStore store = open_store(":memory:");
  add_entity(store, "A");
  insert_fact(store, make_fact("f1", "A", "A"));
  EXPECT_TRUE(store.get_fact("f1")->value().episodes.empty());
}

// Ids are looked up in the table asked for: B exists as an episode and A as an entity, so each is
// missing from the other table. A missing id is reported once even if it was asked for twice.
TEST(TopologyReads, MissingIds) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "A");
  testing::add_episode(store, "B");
  EXPECT_EQ(*missing_ids(store.connection(), IdTable::kEntities, {"B", "A", "B", "C"}),
            (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(*missing_ids(store.connection(), IdTable::kEpisodes, {"B", "A"}),
            std::vector<std::string>{"A"});
  EXPECT_TRUE(missing_ids(store.connection(), IdTable::kEntities, {})->empty());
  // Ids are bound, never spliced into the statement.
  const std::string hostile = "x') OR 1=1; DROP TABLE entities; --";
  add_entity(store, "it's \"quoted\"");
  EXPECT_EQ(*missing_ids(store.connection(), IdTable::kEntities, {hostile, "it's \"quoted\""}),
            std::vector<std::string>{hostile});
  EXPECT_TRUE(store.get_entity("it's \"quoted\"")->has_value());
  EXPECT_TRUE(store.get_entities({hostile})->empty());
  EXPECT_TRUE(store.facts_for({hostile}, Direction::Both, hostile, scope::AllTime{})->empty());
  // A and the quoted name are both still there, so the hostile text had no effect as SQL.
  EXPECT_EQ(testing::scalar(store, "SELECT count(*) FROM entities"), "2");
  // Of 1800 entries, the 900 copies of A exist and the 900 distinct x ids do not, so exactly 900
  // are reported.
  std::vector<std::string> many(900, "A");
  for (int i = 0; i < 900; ++i) many.push_back("x" + std::to_string(i));
  EXPECT_EQ(missing_ids(store.connection(), IdTable::kEntities, many)->size(), 900u);
}

// Pins the stored text forms. A null value is written as an empty object, object keys come out
// sorted, non-ASCII text stays unescaped, and an episode list keeps its order and repeats.
TEST(TopologyRows, SmallHelpers) {
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(props_to_text(json::Value()), "{}");
  EXPECT_EQ(props_to_text(testing::json_of(R"({"b":1,"a":"é"})")), "{\"a\":\"é\",\"b\":1}");
  EXPECT_EQ(episode_list_text({"x", "y", "x"}), R"(["x","y","x"])");
  EXPECT_EQ(*parse_episode_list("[]"), std::vector<std::string>{});
}

// A vector is stored as four bytes per float with no header, and both conversions must agree on
// the same bytes.
TEST(TopologyRows, VectorBlobs) {
  const std::vector<std::uint8_t> twelve = {0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0, 0, 0, 0, 0};
  EXPECT_EQ(*vector_from_bytes(twelve), (std::vector<float>{1.0f, -2.0f, 0.0f}));
  EXPECT_EQ(vector_to_bytes({1.0f, -2.0f, 0.0f}), twelve);
  // Ten bytes hold two floats with two bytes left over, so the length is refused and the tail is
  // not dropped.
  auto ten = vector_from_bytes(std::vector<std::uint8_t>(10, 0));
  ASSERT_FALSE(ten.has_value());
  EXPECT_EQ(ten.error().kind, GraphErrorKind::Internal);
  EXPECT_EQ(ten.error().message, "stored graph vector has an invalid byte length");
  // Zero bytes are a valid length and give an empty vector.
  EXPECT_TRUE(vector_from_bytes({})->empty());
}

// Follows one key through its states: absent, stored, replaced, empty, removed. The steps build on
// each other, so their order matters.
TEST(TopologyRows, StoreAndLoadRetainedVectors) {
  TopologyStore store = open_store(":memory:");
  add_entity(store, "A");
  insert_fact(store, make_fact("f", "A", "A"));
  sqlite::Connection& conn = store.connection();
  EXPECT_FALSE(load_vector(conn, VectorTable::kFactVectors, "f")->has_value());
  ASSERT_TRUE(store_vector(conn, VectorTable::kFactVectors, "f", std::vector<float>{1, 2}));
  ASSERT_TRUE(store_vector(conn, VectorTable::kFactVectors, "f", std::vector<float>{3}));
  EXPECT_EQ(**load_vector(conn, VectorTable::kFactVectors, "f"), std::vector<float>{3});
  // An empty vector is a stored value, distinct from having no row; nullopt is what removes the
  // row.
  ASSERT_TRUE(store_vector(conn, VectorTable::kFactVectors, "f", std::vector<float>{}));
  EXPECT_TRUE((*load_vector(conn, VectorTable::kFactVectors, "f"))->empty());
  ASSERT_TRUE(store_vector(conn, VectorTable::kEntityVectors, "A", std::vector<float>{4}));
  EXPECT_EQ(testing::scalar(store, "SELECT length(embedding) FROM entity_vectors"), "4");
  ASSERT_TRUE(store_vector(conn, VectorTable::kFactVectors, "f", std::nullopt));
  // Removing a vector that is already gone succeeds too.
  ASSERT_TRUE(store_vector(conn, VectorTable::kFactVectors, "f", std::nullopt));
  EXPECT_FALSE(load_vector(conn, VectorTable::kFactVectors, "f")->has_value());

  exec(store, "INSERT INTO fact_vectors VALUES ('f', x'00010203040506070809')");
  auto bad = load_vector(conn, VectorTable::kFactVectors, "f");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "stored graph vector has an invalid byte length");
  // 'text' is four characters long, a length that would pass for one float, so only the column's
  // storage type gives it away.
  exec(store, "UPDATE fact_vectors SET embedding = 'text'");
  EXPECT_EQ(load_vector(conn, VectorTable::kFactVectors, "f").error().kind,
            GraphErrorKind::Topology);
}

}  // namespace
}  // namespace mirldb::graph
