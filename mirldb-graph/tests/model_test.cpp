/*
 * Checks the pure value rules of the graph layer: parsing a direction, making ids, bringing
 * properties to one form, wording and converting errors, and deciding whether a row is visible
 * under a time scope. The tests open no graph or database; they call free functions on values
 * built in place and compare the results with literals or with each other. The state that outlasts
 * a call is the id counter, so one test examines its start in a process of its own and the other
 * assumes nothing about its value.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/graph.h"
#include "mirldb-graph/src/model.h"

namespace mirldb::graph {
namespace {

TEST(GraphDirection, ParsesExactLowerCaseNames) {
  EXPECT_EQ(*parse_direction("out"), Direction::Out);
  EXPECT_EQ(*parse_direction("in"), Direction::In);
  EXPECT_EQ(*parse_direction("both"), Direction::Both);
  // The explicit length keeps the trailing NUL in the last entry. Built from a plain C string it
  // would end at the NUL and become "in", which parses.
  for (const std::string& text :
       std::vector<std::string>{"OUT", "Out", " out", "", "either", std::string("in\0", 3)}) {
    auto parsed = parse_direction(text);
    // Has to be fatal, because the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, GraphErrorKind::InvalidArgument);
  }
  EXPECT_EQ(parse_direction("OUT").error().message, "direction must be out|in|both, got \"OUT\"");
  EXPECT_EQ(parse_direction("a\"b\\\t\x01").error().message,
            "direction must be out|in|both, got \"a\\\"b\\\\\\t\\u{1}\"");
  EXPECT_EQ(parse_direction(std::string("in\0", 3)).error().message,
            "direction must be out|in|both, got \"in\\0\"");
}

// The counter is process-wide and a forked child inherits it, so the first
// ids come from a fresh run of this binary (the threadsafe style re-executes
// it for this test alone); the child checks them and exits 0 when they hold.
TEST(GraphGenId, FirstIdOfAProcessEndsInZeroAndIdsDiffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pid is taken inside the child, since the id carries the pid of the process that draws it.
  // The size checks come before substr because size() - 2 would wrap on a shorter string. The
  // empty pattern accepts whatever is on stderr, so the ids printed there only help to explain a
  // failure.
  EXPECT_EXIT(
      {
        const std::string first = gen_id("f");
        const std::string second = gen_id("f");
        char pid_hex[32];
        std::snprintf(pid_hex, sizeof pid_hex, "-%x-", static_cast<unsigned>(::getpid()));
        const bool holds = first.size() > 2 && first.substr(first.size() - 2) == "-0" &&
                           second.size() > 2 && second.substr(second.size() - 2) == "-1" &&
                           first.find(pid_hex) != std::string::npos && first.rfind("f-", 0) == 0;
        std::fprintf(stderr, "%s %s\n", first.c_str(), second.c_str());
        std::_Exit(holds ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(GraphGenId, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = gen_id("ep");
    ASSERT_TRUE(seen.insert(id).second) << id;
    // prefix, then three lower-case hex numbers without leading zeros
    ASSERT_EQ(id.rfind("ep-", 0), 0u);
    std::size_t parts = 0;
    // Index 2 is the dash after "ep". For "ep-1a-2f-0" the dashes are met at 2, 5 and 8, giving
    // "1a", "2f" and "0"; pos then reaches the size, 10, and the loop ends.
    std::size_t pos = 2;
    while (pos < id.size()) {
      ASSERT_EQ(id[pos], '-');
      // After the last dash find returns npos, which min cuts down to the size so that the last
      // number ends with the string.
      const std::size_t end = std::min(id.find('-', pos + 1), id.size());
      const std::string number = id.substr(pos + 1, end - pos - 1);
      ASSERT_FALSE(number.empty());
      EXPECT_TRUE(number == "0" || number[0] != '0') << id;
      EXPECT_EQ(number.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      ++parts;
      pos = end;
    }
    EXPECT_EQ(parts, 3u);
  }
}

// The result is dereferenced unchecked, so the text must be valid JSON.
json::Value parsed(const char* text) { return *json::parse(text); }

TEST(GraphCanonicalProperties, NullIsEmptyObjectAndNumbersKeepTheirKind) {
  EXPECT_EQ(canonical_properties(json::Value()), canonical_properties(parsed("{}")));
  // 1 and 1.0 must stay distinct, while key order must not matter at either nesting level. An
  // array is not wrapped or changed.
  EXPECT_NE(canonical_properties(parsed(R"({"a":1})")),
            canonical_properties(parsed(R"({"a":1.0})")));
  EXPECT_EQ(canonical_properties(parsed(R"({"b":{"y":1,"x":2},"a":[1]})")),
            canonical_properties(parsed(R"({"a":[1],"b":{"x":2,"y":1}})")));
  EXPECT_EQ(canonical_properties(parsed("[3]")), parsed("[3]"));
}

TEST(GraphErrors, DisplayAndConversions) {
  EXPECT_EQ(GraphError::invalid_argument("x").to_string(), "invalid argument: x");
  EXPECT_EQ(GraphError::not_found("x").to_string(), "not found: x");
  EXPECT_EQ(GraphError::topology("x").to_string(), "topology store error: x");
  EXPECT_EQ(GraphError::index("x").to_string(), "semantic index error: x");
  EXPECT_EQ(GraphError::embedding("x").to_string(), "embedding error: x");
  EXPECT_EQ(GraphError::internal("x").to_string(), "internal error: x");

  const GraphError stale = CoreError::plan_stale("ingest plan is stale");
  EXPECT_EQ(stale.kind, GraphErrorKind::Index);
  EXPECT_EQ(stale.to_string(), "semantic index error: PlanStale: ingest plan is stale");
  // A core NotFound does not turn into the graph's own not-found error: it stays under the
  // semantic index prefix, with the core kind kept in the text.
  const GraphError missing = CoreError::not_found("no such index");
  EXPECT_EQ(missing.to_string(), "semantic index error: NotFound: no such index");

  const GraphError json_error = json::parse("{").error();
  EXPECT_EQ(json_error.kind, GraphErrorKind::Internal);
  EXPECT_EQ(json_error.message.rfind("json: ", 0), 0u) << json_error.message;

  // The numeric code does not appear in the message; the SQLite text is carried over alone.
  const GraphError sqlite_error = sqlite::Error{19, "UNIQUE constraint failed: facts.id"};
  EXPECT_EQ(sqlite_error.kind, GraphErrorKind::Topology);
  EXPECT_EQ(sqlite_error.to_string(), "topology store error: UNIQUE constraint failed: facts.id");
}

constexpr TimeMs kMin = std::numeric_limits<TimeMs>::min();

// The row lists valid_at, invalid_at, created_at and expired_at in that order. BiTemporal takes
// the event time first and the record time second.
struct VisibilityCase {
  const char* name;
  RowTimes row;
  TimeScope scope;
  bool visible;
};

// Both axes include their start and exclude their end: invalid_at 50 leaves the row visible at 49
// and hides it at 50, while valid_at 1000 shows it from 1000 on.
TEST(GraphVisibility, RuleTable) {
  // Has an invalid_at but no expired_at. Current carries no time to compare with, so the mere
  // presence of invalid_at hides the row.
  const RowTimes invalidated_current{std::nullopt, 50, 10, std::nullopt};
  const RowTimes invalidated_later{std::nullopt, 20, 10, 100};  // closed at record time 100
  const RowTimes future{1000, std::nullopt, 10, std::nullopt};
  const RowTimes expired{std::nullopt, std::nullopt, 10, 30};
  const VisibilityCase cases[] = {
      {"current: open row", {std::nullopt, std::nullopt, 10, std::nullopt}, scope::Current{}, true},
      {"current: future valid_at ignored", future, scope::Current{}, true},
      {"current: invalidated", invalidated_current, scope::Current{}, false},
      {"current: expired", expired, scope::Current{}, false},
      {"event: before invalid_at", invalidated_current, scope::EventTime{49}, true},
      {"event: at invalid_at", invalidated_current, scope::EventTime{50}, false},
      {"event: before valid_at", future, scope::EventTime{999}, false},
      {"event: at valid_at", future, scope::EventTime{1000}, true},
      {"event: expired stays visible", expired, scope::EventTime{500}, true},
      {"alltime: invalidated", invalidated_current, scope::AllTime{}, true},
      {"alltime: expired", expired, scope::AllTime{}, true},
      {"strict: inside both axes", expired, scope::StrictNow{20}, true},
      {"strict: at expiry", expired, scope::StrictNow{30}, false},
      {"strict: before creation", expired, scope::StrictNow{9}, false},
      {"strict: at invalid_at", invalidated_current, scope::StrictNow{50}, false},
      {"strict: before valid_at", future, scope::StrictNow{999}, false},
      // Expired after k with invalid_at before a: the invalidation was unknown at k.
      {"bitemporal: expired later than k", invalidated_later, scope::BiTemporal{50, 60}, true},
      {"bitemporal: same row known at expiry", invalidated_later, scope::BiTemporal{50, 100},
       false},
      {"bitemporal: current row invalid before a", invalidated_current, scope::BiTemporal{60, 60},
       false},
      {"bitemporal: current row invalid after a", invalidated_current, scope::BiTemporal{40, 60},
       true},
      {"bitemporal: not yet created at k", invalidated_current, scope::BiTemporal{40, 9}, false},
      {"bitemporal: before valid_at", future, scope::BiTemporal{999, 2000}, false},
      {"bitemporal: extreme times", {kMin, std::nullopt, kMin, std::nullopt},
       scope::BiTemporal{kMin, kMin}, true},
  };
  for (const VisibilityCase& c : cases) {
    EXPECT_EQ(visible_in_scope(c.row, c.scope), c.visible) << c.name;
  }
}

TEST(GraphVisibility, EntityAndFactUseTheirFourTimes) {
  Entity entity;
  entity.invalid_at = 5;
  entity.created_at = 1;
  EXPECT_FALSE(visible_in_scope(entity, scope::Current{}));
  EXPECT_TRUE(visible_in_scope(entity, scope::EventTime{4}));
  // At record time 6 the expiry at 7 has not happened yet, so invalid_at 2 is ignored and the fact
  // shows at event time 3. At record time 7 it is hidden.
  Fact fact;
  fact.created_at = 1;
  fact.expired_at = 7;
  fact.invalid_at = 2;
  EXPECT_TRUE(visible_in_scope(fact, scope::BiTemporal{3, 6}));
  EXPECT_FALSE(visible_in_scope(fact, scope::BiTemporal{3, 7}));
}

}  // namespace
}  // namespace mirldb::graph
