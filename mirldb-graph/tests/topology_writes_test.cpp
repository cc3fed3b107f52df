/*
 * Exercises the topology store's writes on in-memory databases: inserting a fact while closing
 * others, removing an entity, and versioning entity properties. Tests start from the same small
 * graph, and those about failure compare a dump taken before the write with one taken after it.
 * Facts go in through a call that ends in an index step supplied by the test, so a test can watch
 * that step or make it fail. Property versions are written inside a transaction that the test
 * helper begins and commits, then read back as one line of text per version.
 */
#include <gtest/gtest.h>

#include "topology_dump.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::add_entity;
using testing::add_episode;
using testing::column;
using testing::dump;
using testing::exec;
using testing::insert_fact;
using testing::json_of;
using testing::make_fact;
using testing::no_index_step;
using testing::open_store;
using testing::scalar;

// A, B and C with episodes e1 and e2, and two current facts old1 and old2
// from A to B, old1 with a retained vector.
TopologyStore fixture() {
  TopologyStore store = open_store(":memory:");
  // Entities come before facts because an insert whose endpoints have no entity row is refused.
  for (const char* id : {"A", "B", "C"}) add_entity(store, id);
  add_episode(store, "e1");
  add_episode(store, "e2");
  insert_fact(store, make_fact("old1", "A", "B"), std::vector<float>{0.5f});
  insert_fact(store, make_fact("old2", "A", "B"));
  return store;
}

// Closes the facts in `closing` and inserts `fact` in one call, with an index step that cannot
// fail. On success the result holds the ids of the closed facts.
GraphResult<std::vector<std::string>> add(TopologyStore& store, const Fact& fact,
                                          const std::vector<FactInvalidation>& closing = {},
                                          const std::optional<std::vector<float>>& vector = {}) {
  return store.supersede_and_insert_before_commit(closing, fact, vector, no_index_step);
}

// Several cases also carry a valid closing of old1, so the unchanged dump shows that a refusal
// keeps that closing from taking effect too.
TEST(TopologyWrites, RefusedFactsNameWhatIsMissingAndLeaveNothing) {
  struct Case {
    const char* name;
    Fact fact;
    std::vector<FactInvalidation> closing;
    GraphErrorKind kind;
    std::string message;
  };
  // Z is both source and destination, yet the message names it once.
  Fact self_missing = make_fact("n", "Z", "Z");
  // Given as Y then X, reported as "X, Y": missing ids are listed in sorted order.
  Fact two_missing = make_fact("n", "Y", "X");
  Fact no_episode = make_fact("n", "A", "B");
  // e1 exists and is left out of the message; e9 appears twice but is named once, which gives "e0,
  // e9".
  no_episode.episodes = {"e9", "e1", "e0", "e9"};
  // The endpoints A and B exist, so this one is refused by the database's unique constraint and
  // comes back as a Topology error, not NotFound.
  Fact duplicate = make_fact("old2", "A", "B");
  // A closing is the fact id, its invalid_at and its expired_at: {"old1", 5, 20} ends validity at
  // 5 and expires the row at 20. In "closing twice" the second entry fails because the first has
  // already expired old1.
  const Case cases[] = {
      {"same missing endpoint", self_missing, {{"old1", 5, 20}}, GraphErrorKind::NotFound,
       "fact endpoints do not exist as entities: Z"},
      {"two missing endpoints", two_missing, {}, GraphErrorKind::NotFound,
       "fact endpoints do not exist as entities: X, Y"},
      {"missing episodes", no_episode, {}, GraphErrorKind::NotFound,
       "fact provenance episodes do not exist: e0, e9"},
      {"closing twice", make_fact("n", "A", "B"), {{"old1", 5, 20}, {"old1", 6, 20}},
       GraphErrorKind::NotFound, "fact to invalidate does not exist or is already expired: old1"},
      {"closing unknown", make_fact("n", "A", "B"), {{"old1", 5, 20}, {"nope", 6, 20}},
       GraphErrorKind::NotFound, "fact to invalidate does not exist or is already expired: nope"},
      {"duplicate id", duplicate, {{"old1", 5, 20}}, GraphErrorKind::Topology,
       "UNIQUE constraint failed: facts.id"},
  };
  for (const Case& c : cases) {
    TopologyStore store = fixture();
    const std::string before = dump(store);
    auto result = add(store, c.fact, c.closing, std::vector<float>{1.0f});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(dump(store), before) << c.name;
    // The refused call must also have ended its transaction, not just undone its rows.
    EXPECT_FALSE(store.connection().in_transaction()) << c.name;
  }
}

TEST(TopologyWrites, ClosedExpiredFactCannotBeClosedAgain) {
  TopologyStore store = fixture();
  ASSERT_TRUE(add(store, make_fact("n1", "A", "B"), {{"old1", 5, 20}}).has_value());
  // The first call was committed, so old1 is already expired here; the later times 6 and 30 do not
  // reopen it.
  auto again = add(store, make_fact("n2", "A", "B"), {{"old1", 6, 30}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "fact to invalidate does not exist or is already expired: old1");
}

// The episode list is kept in two forms: the JSON column on the fact holds it as given, with order
// and repeats, while fact_episodes holds one row per distinct episode.
TEST(TopologyWrites, EpisodeLinksKeepTheListAndLinkEachEpisodeOnce) {
  TopologyStore store = fixture();
  Fact fact = make_fact("n", "A", "C");
  fact.episodes = {"e2", "e1", "e2"};
  ASSERT_TRUE(add(store, fact).has_value());
  EXPECT_EQ(scalar(store, "SELECT episodes FROM facts WHERE id = 'n'"), R"(["e2","e1","e2"])");
  EXPECT_EQ(column(store, "SELECT episode_id FROM fact_episodes WHERE fact_id = 'n' ORDER BY 1"),
            (std::vector<std::string>{"e1", "e2"}));
  // The arrow unwraps the call's result and value() the optional fact inside it. The list read
  // back still has e2 twice.
  EXPECT_EQ(store.get_fact("n")->value().episodes, fact.episodes);
  // A fact without episodes stores an empty JSON array; a NULL column would read as "NULL" here.
  EXPECT_EQ(scalar(store, "SELECT episodes FROM facts WHERE id = 'old1'"), "[]");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM fact_episodes WHERE fact_id = 'old1'"), "0");
  EXPECT_EQ(scalar(store, "SELECT properties FROM facts WHERE id = 'n'"), "{}");
}

TEST(TopologyWrites, IndexStepSeesClosedFactsAsClosedWithTheirVectors) {
  TopologyStore store = fixture();
  // An invalidated but current fact can be closed; its invalid_at is overwritten.
  exec(store, "UPDATE facts SET invalid_at = 3 WHERE id = 'old2'");
  std::vector<FactIndexRecord> seen;
  // old2 is named before old1, and both the returned ids and the records keep that order. Its
  // closing has no invalid_at, so the stored 3 is replaced by nothing.
  auto closed = store.supersede_and_insert_before_commit(
      {{"old2", std::nullopt, 21}, {"old1", 7, 20}}, make_fact("n", "A", "B", 20),
      std::vector<float>{2.0f, 3.0f}, [&](const std::vector<FactIndexRecord>& records) {
        // The records are copied so that they can be checked after the call has returned.
        seen = records;
        return GraphResult<void>();
      });
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_EQ(*closed, (std::vector<std::string>{"old2", "old1"}));
  // Just the two closed facts are passed on; the new fact n is not among the records.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].fact.id, "old2");
  EXPECT_FALSE(seen[0].fact.invalid_at.has_value());
  EXPECT_EQ(seen[0].fact.expired_at, 21);
  EXPECT_FALSE(seen[0].vector.has_value());
  EXPECT_EQ(seen[1].fact.invalid_at, 7);
  EXPECT_EQ(seen[1].fact.expired_at, 20);
  EXPECT_EQ(seen[1].vector, std::vector<float>{0.5f});
  // One dereference unwraps the result, the other the optional vector. It shows that the new
  // fact's own vector was stored.
  EXPECT_EQ(**load_vector(store.connection(), VectorTable::kFactVectors, "n"),
            (std::vector<float>{2.0f, 3.0f}));
}

// An error from the caller's step must cancel the whole write and come back unchanged, for a fact
// insert and for an entity removal alike.
TEST(TopologyWrites, FailingIndexStepLeavesNothingAndItsErrorComesBack) {
  TopologyStore store = fixture();
  const std::string before = dump(store);
  Fact fact = make_fact("n", "A", "B");
  fact.episodes = {"e1"};
  auto result = store.supersede_and_insert_before_commit(
      {{"old1", 5, 20}}, fact, std::vector<float>{1.0f},
      [](const std::vector<FactIndexRecord>&) -> GraphResult<void> {
        return base::fail(GraphError::index("NotFound: no index"));
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GraphError::index("NotFound: no index"));
  EXPECT_EQ(dump(store), before);

  auto removal = store.remove_entity_before_commit(
      "A", [](std::string_view, const std::vector<std::string>&) -> GraphResult<void> {
        return base::fail(GraphError::embedding("down"));
      });
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error(), GraphError::embedding("down"));
  EXPECT_EQ(dump(store), before);
}

// Each write statement of a fact insert fails in turn (a temporary trigger
// raises inside it); every failure leaves the topology as it was.
TEST(TopologyWrites, EveryFailingStepOfAFactInsertLeavesNothing) {
  // Each entry is the event part of a trigger. Together they hit the closing of old1, the new fact
  // row, its episode links and its vector; the AFTER entry fails once the vector row has been
  // written.
  const char* faults[] = {
      "BEFORE UPDATE ON facts",          "BEFORE INSERT ON facts",
      "BEFORE INSERT ON fact_episodes",  "BEFORE INSERT ON fact_vectors",
      "AFTER INSERT ON fact_vectors",
  };
  for (const char* fault : faults) {
    TopologyStore store = fixture();
    // RAISE(ABORT) undoes only the statement that fired the trigger. Earlier statements of the
    // same transaction would stay, so the unchanged dump depends on the store rolling back.
    exec(store, std::string("CREATE TEMP TRIGGER fault ") + fault +
                    " BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
    const std::string before = dump(store);
    Fact fact = make_fact("n", "A", "B");
    // Episodes, a closing and a vector are all needed: without one of them its statement would not
    // run, the trigger would not fire and the insert would succeed.
    fact.episodes = {"e1", "e2"};
    auto result = add(store, fact, {{"old1", 5, 20}}, std::vector<float>{1.0f});
    ASSERT_FALSE(result.has_value()) << fault;
    EXPECT_EQ(result.error(), GraphError::topology("injected fault")) << fault;
    EXPECT_EQ(dump(store), before) << fault;
    EXPECT_FALSE(store.connection().in_transaction());
  }
}

TEST(TopologyWrites, EveryFailingStepOfAnEntityRemovalLeavesNothing) {
  const char* faults[] = {
      "BEFORE DELETE ON facts",         "BEFORE DELETE ON fact_episodes",
      "BEFORE DELETE ON fact_vectors",  "BEFORE DELETE ON entities",
      "BEFORE DELETE ON episode_mentions", "BEFORE DELETE ON entity_property_versions",
      "BEFORE DELETE ON entity_vectors",
  };
  for (const char* fault : faults) {
    TopologyStore store = fixture();
    // SQLite triggers fire once per affected row, so each table in the list needs a row belonging
    // to A. This fact supplies the fact_episodes row, the fixture's old1 the fact_vectors row, and
    // the inserts below the rest.
    Fact linked = make_fact("linked", "C", "A");
    linked.episodes = {"e1"};
    insert_fact(store, linked);
    exec(store, "INSERT INTO episode_mentions VALUES ('e1', 'A')");
    exec(store, "INSERT INTO entity_property_versions (entity_id, property_key, value, "
                "created_at) VALUES ('A', 'k', '1', 1)");
    ASSERT_TRUE(store_vector(store.connection(), VectorTable::kEntityVectors, "A",
                             std::vector<float>{1.0f}));
    exec(store, std::string("CREATE TEMP TRIGGER fault ") + fault +
                    " BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
    const std::string before = dump(store);
    // The step succeeds, so the error can only come from the trigger.
    auto result = store.remove_entity_before_commit(
        "A", [](std::string_view, const std::vector<std::string>&) { return GraphResult<void>(); });
    ASSERT_FALSE(result.has_value()) << fault;
    EXPECT_EQ(result.error(), GraphError::topology("injected fault")) << fault;
    EXPECT_EQ(dump(store), before) << fault;
  }
}

TEST(TopologyWrites, RemovingAnEntityTakesEveryFactThatTouchesIt) {
  TopologyStore store = fixture();
  // old1 expired, old2 invalidated, cur current; one fact not touching A stays.
  ASSERT_TRUE(add(store, make_fact("cur", "C", "A"), {{"old1", 5, 20}}).has_value());
  exec(store, "UPDATE facts SET invalid_at = 9 WHERE id = 'old2'");
  // The control fact: neither of its ends is A, so it must survive together with its link to e1.
  Fact other = make_fact("bc", "B", "C");
  other.episodes = {"e1"};
  insert_fact(store, other);
  // The mention of B is there to show that only A's mentions go.
  exec(store, "INSERT INTO episode_mentions VALUES ('e1', 'A'), ('e1', 'B')");
  exec(store, "INSERT INTO entity_property_versions (entity_id, property_key, value, created_at) "
              "VALUES ('A', 'k', '1', 1)");
  ASSERT_TRUE(store_vector(store.connection(), VectorTable::kEntityVectors, "A",
                           std::vector<float>{1.0f}));

  std::vector<std::string> step_ids;
  auto removal = store.remove_entity_before_commit(
      "A", [&](std::string_view id, const std::vector<std::string>& ids) {
        EXPECT_EQ(id, "A");
        step_ids = ids;
        return GraphResult<void>();
      });
  ASSERT_TRUE(removal.has_value()) << removal.error();
  EXPECT_TRUE(removal->entity_existed);
  std::vector<std::string> removed = removal->fact_ids;
  // Sorted because the order of removal is not part of what is checked; the step must still have
  // received the ids in the same order as the result.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"cur", "old1", "old2"}));
  EXPECT_EQ(step_ids, removal->fact_ids);
  EXPECT_EQ(column(store, "SELECT id FROM facts"), std::vector<std::string>{"bc"});
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM fact_vectors"), "0");
  EXPECT_EQ(column(store, "SELECT entity_id FROM episode_mentions"),
            std::vector<std::string>{"B"});
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM entity_property_versions"), "0");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM entity_vectors"), "0");
  // The link left is the one from bc to e1.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM fact_episodes"), "1");

  // Removing an absent entity is a success that reports nothing removed, not a NotFound error.
  auto again = store.remove_entity_before_commit(
      "A", [](std::string_view, const std::vector<std::string>&) { return GraphResult<void>(); });
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->entity_existed);
  EXPECT_TRUE(again->fact_ids.empty());
}

TEST(TopologyWrites, RemovingAnIdWithoutEntityRowTakesItsDanglingFacts) {
  TopologyStore store = fixture();
  // Written with plain SQL because the store's own insert refuses a fact whose endpoint has no
  // entity row.
  exec(store, "INSERT INTO facts (id, src, relation, dst, created_at) VALUES "
              "('dangling', 'ghost', 'r', 'B', 1)");
  auto removal = store.remove_entity_before_commit(
      "ghost",
      [](std::string_view, const std::vector<std::string>&) { return GraphResult<void>(); });
  ASSERT_TRUE(removal.has_value());
  // The flag speaks only of the entity row; facts can be removed while it is false.
  EXPECT_FALSE(removal->entity_existed);
  EXPECT_EQ(removal->fact_ids, std::vector<std::string>{"dangling"});
}

// Shows each version as key, value, source episode, validity and recorded time. "b=2 ep:- [5,50)
// rec 10..100" is value 2 without a source, valid from 5 to 50, recorded at 10 and expired at 100.
// ifnull is needed because joining text with NULL gives NULL for the whole line.
std::vector<std::string> versions(TopologyStore& store) {
  return column(store,
                "SELECT property_key || '=' || value || ' ep:' || ifnull(episode_id, '-') || "
                "' [' || ifnull(valid_at, '-') || ',' || ifnull(invalid_at, '-') || ') rec ' || "
                "created_at || '..' || ifnull(expired_at, '-') FROM entity_property_versions "
                "ORDER BY version_id");
}

// Moves the properties of entity A from the JSON text `previous` to `next`; nullopt means there
// were none before. An error returns before the commit, so nothing from that call is kept.
GraphResult<void> sync(TopologyStore& store, const std::optional<std::string>& previous,
                       const std::string& next, const PropertySources& sources,
                       std::optional<TimeMs> valid_at, TimeMs now) {
  ASSIGN_OR_RETURN(sqlite::Transaction txn,
                   sqlite::Transaction::begin_deferred(store.connection()));
  RETURN_IF_ERROR(sync_property_versions(store.connection(), "A", previous, json_of(next),
                                         sources, valid_at, now));
  RETURN_IF_ERROR(txn.commit());
  return {};
}

TEST(TopologyPropertyVersions, ChangedAddedRemovedAndUnchangedKeys) {
  TopologyStore store = fixture();
  add_episode(store, "src");
  ASSERT_TRUE(sync(store, std::nullopt, R"({"a":1,"b":2})", {}, 5, 10).has_value());
  EXPECT_EQ(versions(store),
            (std::vector<std::string>{"a=1 ep:- [5,-) rec 10..-", "b=2 ep:- [5,-) rec 10..-"}));
  // a unchanged (its source is not recorded), b changed, c added with a source.
  ASSERT_TRUE(sync(store, R"({"b":2,"a":1})", R"({"a":1,"b":3,"c":4})",
                   {{"a", "src"}, {"c", "src"}}, 50, 100)
                  .has_value());
  // The change of b closes b=2 at valid_at 50 and expires it at now 100, and b=3 starts at the
  // same two times. The different key order in the previous text makes no difference.
  EXPECT_EQ(versions(store), (std::vector<std::string>{
                                 "a=1 ep:- [5,-) rec 10..-", "b=2 ep:- [5,50) rec 10..100",
                                 "b=3 ep:- [50,-) rec 100..-", "c=4 ep:src [50,-) rec 100..-"}));
  // Removed keys close at `now` when no valid_at is given; nothing new.
  ASSERT_TRUE(sync(store, R"({"a":1,"b":3,"c":4})", R"({"c":4})", {}, std::nullopt, 200));
  // b=2 keeps its 50 and 100, since only versions that are still current get closed.
  EXPECT_EQ(versions(store), (std::vector<std::string>{
                                 "a=1 ep:- [5,200) rec 10..200", "b=2 ep:- [5,50) rec 10..100",
                                 "b=3 ep:- [50,200) rec 100..200",
                                 "c=4 ep:src [50,-) rec 100..-"}));
}

TEST(TopologyPropertyVersions, EqualityIsByContentAndKind) {
  struct Case {
    const char* before;
    const char* after;
    std::size_t new_versions;
  };
  // 1 and 1.0 count as different, as do "1" and 1. Object key order is ignored at every depth
  // shown, but array order matters. A previous value that is not an object has no keys, so k is
  // new after "[1]"; a next value of null closes k and adds nothing.
  const Case cases[] = {
      {R"({"k":1})", R"({"k":1.0})", 1},
      {R"({"k":{"x":1,"y":[1,{"p":1,"q":2}]}})", R"({"k":{"y":[1,{"q":2,"p":1}],"x":1}})", 0},
      {R"({"k":"1"})", R"({"k":1})", 1},
      {R"({"k":null})", R"({"k":null})", 0},
      {R"({"k":[1,2]})", R"({"k":[2,1]})", 1},
      {"[1]", R"({"k":1})", 1},
      {R"({"k":1})", "null", 0},
  };
  for (const Case& c : cases) {
    TopologyStore store = fixture();
    ASSERT_TRUE(sync(store, std::nullopt, c.before, {}, 1, 1).has_value());
    const std::size_t start = versions(store).size();
    ASSERT_TRUE(sync(store, std::string(c.before), c.after, {}, 2, 2).has_value());
    std::size_t current = 0;
    // A line ending in "..-" has no expired_at, so it is a current version. With the single key k
    // there may be at most one, and none once k is removed.
    for (const std::string& v : versions(store)) current += v.ends_with("..-");
    EXPECT_EQ(versions(store).size() - start, c.new_versions) << c.before << " -> " << c.after;
    EXPECT_LE(current, 1u) << c.before << " -> " << c.after;
  }
}

TEST(TopologyPropertyVersions, BadInputLeavesTheTransactionToTheCaller) {
  TopologyStore store = fixture();
  ASSERT_TRUE(sync(store, std::nullopt, R"({"a":1})", {}, 1, 1).has_value());
  const std::string before = dump(store);
  // a exists in the next properties, but the key z" does not, which refuses the whole call,
  // including the change of a. The message prints the key as a JSON string, with its quote
  // escaped.
  auto missing = sync(store, R"({"a":1})", R"({"a":2})", {{"a", "e1"}, {"z\"", "e1"}}, 2, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, GraphErrorKind::InvalidArgument);
  EXPECT_EQ(missing.error().message, "property source was supplied for missing property \"z\\\"\"");
  // The previous text is cut off and cannot be parsed; this gives Internal, where a bad source
  // gives InvalidArgument.
  auto unreadable = sync(store, std::string("{\"a\":"), R"({"a":2})", {}, 2, 2);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, GraphErrorKind::Internal);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's wording open.
  EXPECT_EQ(unreadable.error().message.rfind("json: ", 0), 0u);
  EXPECT_EQ(dump(store), before);
}

}  // namespace
}  // namespace mirldb::graph
