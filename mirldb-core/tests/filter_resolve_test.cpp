/*
 * Checks that resolving a filter through the field indexes selects the documents that the
 * per-document predicate would select. Filters are normalised by walk, or handed over raw where an
 * unusual shape is wanted, and resolve_filter turns them into a set of ids. Hand-written cases fix
 * the treatment of absent fields and of early stopping. The range and random tests compare against
 * a scan of all documents, which holds index and predicate to the same meaning.
 */
#include <gtest/gtest.h>

#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/resolve.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/tests/filter_test_support.h"

namespace mirldb::filter {
namespace {

using testing::ids;
using testing::J;

// Serves as the reference: it tests each document's metadata on its own and never touches the
// indexes, so a mistake in index building or set operations cannot show up in both results.
IdSet brute_force(const std::map<std::string, Metadata>& docs, const json::Value& filter) {
  IdSet out;
  for (const auto& [id, metadata] : docs) {
    if (matches_metadata_filter(metadata, filter).value()) out.insert(id);
  }
  return out;
}

class FilterResolveExamples : public ::testing::Test {
 protected:
  // d3 and d4 have no color, which separates "has another value" from "has no value", and 2022.5
  // lets a range catch a year that is no integer.
  FilterResolveExamples() {
    std::tie(indexes_, universe_) = build_field_indexes({
        {"d1", {{"color", "red"}, {"year", "2019"}}},
        {"d2", {{"color", "blue"}, {"year", "2020"}}},
        {"d3", {{"year", "2022.5"}}},
        {"d4", {{"year", "2023"}}},
    });
  }
  CoreResult<IdSet> resolve(const char* filter) {
    return resolve_filter(walk(J(filter), 0).value(), indexes_, universe_);
  }
  FieldIndexes indexes_;
  IdSet universe_;
};

TEST_F(FilterResolveExamples, WorkedExamples) {
  struct Case {
    const char* filter;
    IdSet expected;
  };
  // A document without the field satisfies $ne, $nin and $exists false but no ordered bound: color
  // not red keeps d3 and d4 beside d2. For a field that no document has, $ne therefore returns all
  // four and $gt returns none. The year range keeps 2020 and 2022.5 and drops 2023, because $lt
  // excludes its bound.
  const Case cases[] = {
      {R"({"color": "red"})", ids({"d1"})},
      {R"({"color": {"$ne": "red"}})", ids({"d2", "d3", "d4"})},
      {R"({"color": {"$nin": ["red", "blue"]}})", ids({"d3", "d4"})},
      {R"({"color": {"$exists": false}})", ids({"d3", "d4"})},
      {R"({"$not": {"color": "red"}})", ids({"d2", "d3", "d4"})},
      {R"({"size": {"$exists": true}})", IdSet{}},
      {R"({"size": {"$ne": "x"}})", ids({"d1", "d2", "d3", "d4"})},
      {R"({"size": {"$nin": ["x"]}})", ids({"d1", "d2", "d3", "d4"})},
      {R"({"size": {"$gt": "0"}})", IdSet{}},
      {R"({"$or": [{"color": "red"}, {"color": "blue"}]})", ids({"d1", "d2"})},
      {R"({"$and": [{"color": "red"}, {"color": "blue"}]})", IdSet{}},
      {R"({"year": {"$gte": "2020", "$lt": "2023"}})", ids({"d2", "d3"})},
      {R"({"year": {"$gte": 2020, "$lt": 2023}, "color": {"$exists": true}})", ids({"d2"})},
  };
  for (const Case& c : cases) {
    const auto result = resolve(c.filter);
    ASSERT_TRUE(result.has_value()) << c.filter << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.filter;
  }
}

TEST_F(FilterResolveExamples, StopsOnceNothingIsLeft) {
  // No document has a = x, so the malformed spec of b is never looked at.
  EXPECT_EQ(resolve_filter(J(R"({"a": "x", "b": {"$bad": "y"}})"), indexes_, universe_), IdSet{});
  // Here color leaves d1, so resolution goes on to year and reports its non-string operand.
  EXPECT_EQ(resolve_filter(J(R"({"color": "red", "year": {"$eq": 5}})"), indexes_, universe_)
                .error()
                .message,
            "validated $eq operand must be a string");
}

TEST_F(FilterResolveExamples, RefusesShapesWalkNeverProduces) {
  struct Case {
    const char* filter;
    const char* message;
  };
  // One good value does not excuse a bad one: $in with "red" and 1 is refused as a whole.
  const Case cases[] = {
      {R"(1)", "validated filter must be an object"},
      {R"({"$and": 1})", "validated $and must be a list"},
      {R"({"$or": 1})", "validated $or must be a list"},
      {R"({"color": 1})", "validated field spec must be a string or operator map"},
      {R"({"color": {"$ne": 1}})", "validated $ne operand must be a string"},
      {R"({"color": {"$in": "red"}})", "validated $in operand must be a list"},
      {R"({"color": {"$nin": "red"}})", "validated $nin operand must be a list"},
      {R"({"color": {"$in": ["red", 1]}})", "validated $in values must be strings"},
      {R"({"color": {"$nin": [1]}})", "validated $nin values must be strings"},
      {R"({"color": {"$lt": 1}})", "validated ordered operand must be a string"},
      {R"({"color": {"$exists": 1}})", "validated $exists operand must be a boolean"},
      {R"({"color": {"$like": "r"}})", "unsupported validated operator"},
  };
  for (const Case& c : cases) {
    const auto result = resolve_filter(J(c.filter), indexes_, universe_);
    ASSERT_FALSE(result.has_value()) << c.filter;
    EXPECT_EQ(result.error(), CoreError::invalid_argument(c.message)) << c.filter;
  }
  // Shapes that only code could build still answer sensibly.
  EXPECT_EQ(resolve_filter(J(R"({})"), indexes_, universe_), universe_);
  // An empty conjunction leaves the universe whole, while an empty disjunction has no branch to
  // add ids to its result.
  EXPECT_EQ(resolve_filter(J(R"({"$and": []})"), indexes_, universe_), universe_);
  EXPECT_EQ(resolve_filter(J(R"({"$or": []})"), indexes_, universe_), IdSet{});
  EXPECT_EQ(resolve_filter(J(R"({"color": {}})"), indexes_, universe_), universe_);
}

// Bounds in one operator map resolve together; every pair and triple of
// bounds over numbers, texts, "-0", "inf" and the empty string must select
// what the predicate selects.
TEST(FilterResolveRanges, BoundsOfOneMapSelectWhatThePredicateSelects) {
  const char* values[] = {"-3", "-0", "0", "1", "1.0", "2", "10", "2.5e1", "inf", "",
                          "abc", "x", "10a"};
  std::map<std::string, Metadata> docs;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // Each value goes to two documents, d0 and d100 for the first, so a selected value has to
    // bring in all its documents.
    docs[testing::doc_id(i)] = {{"n", values[i]}};
    docs[testing::doc_id(100 + i)] = {{"n", values[i]}, {"m", "1"}};
  }
  // Lacks n, so a bound must leave it out even when $ne, which it satisfies, is in the same map.
  docs["none"] = {{"m", "1"}};
  const auto [indexes, universe] = build_field_indexes(docs);
  const char* ops[] = {"$gt", "$gte", "$lt", "$lte"};
  const char* operands[] = {"-1", "0", "1", "2", "10", "inf", "", "a", "x"};
  std::vector<std::pair<const char*, const char*>> bounds;
  for (const char* op : ops) {
    for (const char* operand : operands) bounds.emplace_back(op, operand);
  }
  // The operands are strings already, so walk is skipped and the members reach the resolver in the
  // order given. A failed ASSERT leaves only this lambda, and the loops go on to the next pair.
  const auto check = [&](json::Object spec) {
    const json::Value filter(json::Object{{"n", json::Value(std::move(spec))}});
    const auto resolved = resolve_filter(filter, indexes, universe);
    ASSERT_TRUE(resolved.has_value());
    ASSERT_EQ(*resolved, brute_force(docs, filter)) << json::write_compact(filter);
  };
  for (const auto& [op_a, a] : bounds) {
    for (const auto& [op_b, b] : bounds) {
      // Compares the text and not the pointers. Skipping pairs of one operator leaves 36 * 27 =
      // 972 ordered pairs, so each combination is tried in both orders.
      if (std::string_view(op_a) == op_b) continue;
      check({{op_a, json::Value(a)}, {op_b, json::Value(b)}});
      check({{op_a, json::Value(a)}, {op_b, json::Value(b)}, {"$ne", json::Value("1")}});
    }
  }
  check({{"$gt", json::Value("-1")}, {"$lte", json::Value("10")}, {"$lt", json::Value("x")}});
}

// The resolved set of any normalised filter is exactly the set of documents
// on which the predicate holds.
TEST(FilterResolveProperty, EqualsThePredicateOnRandomFilters) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    testing::RandomFilters random(seed);
    const auto docs = random.documents(40 + 10 * seed);
    const auto [indexes, universe] = build_field_indexes(docs);
    for (int i = 0; i < 300; ++i) {
      const json::Value normalised = walk(random.filter(), 0).value();
      const auto resolved = resolve_filter(normalised, indexes, universe);
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
      ASSERT_EQ(*resolved, brute_force(docs, normalised)) << "seed " << seed << " filter " << i;
    }
  }
}

}  // namespace
}  // namespace mirldb::filter
