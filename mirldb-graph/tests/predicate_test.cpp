/*
 * Checks the path of a JSON property filter: the validator either refuses it with an error or
 * returns a normalised predicate, and the matcher tests a property object against that predicate.
 * Scalars on both sides become text first, so the spelling of a value decides equality. The
 * matching table runs the validator on each filter before matching, because the matcher evaluates
 * only the shapes that the validator returns.
 */
#include "mirldb-graph/src/predicate.h"

#include <gtest/gtest.h>

#include "mirldb-core/src/json/reader.h"

namespace mirldb::graph {
namespace {

// A parse failure is recorded without ending the test, and the caller then gets a default Value
// instead of the missing one.
json::Value parsed(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

TEST(GraphPredicate, ValidationRefusalsAreInvalidArgumentWithTheCoreText) {
  struct Case {
    const char* predicate;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "InvalidArgument: filter must be an object"},
      {"{}", "InvalidArgument: filter must be a non-empty object"},
      {R"({"a":{"$near":1}})", "InvalidArgument: unsupported operator \"$near\" for field \"a\""},
      {R"({"a":[1]})", "InvalidArgument: filter operand for field \"a\" must be a scalar value"},
  };
  for (const Case& c : cases) {
    auto result = validate_property_predicate(parsed(c.predicate));
    ASSERT_FALSE(result.has_value()) << c.predicate;
    EXPECT_EQ(result.error().kind, GraphErrorKind::InvalidArgument);
    EXPECT_EQ(result.error().message, c.message);
  }
  // Operands come back as text, inside $in as well: 2 becomes "2", true becomes "true" and null
  // becomes the empty string.
  EXPECT_EQ(*validate_property_predicate(parsed(R"({"b":2,"a":{"$in":[1,true,null]}})")),
            parsed(R"({"a":{"$in":["1","true",""]},"b":"2"})"));
}

TEST(GraphPredicate, PropertyTextMap) {
  const filter::Metadata map = property_text_map(
      parsed(R"({"n":null,"t":true,"f":false,"i":-3,"d":1.0,"s":"x","a":[1],"o":{"k":1}})"));
  EXPECT_EQ(map, (filter::Metadata{{"d", "1.0"},
                                   {"f", "false"},
                                   {"i", "-3"},
                                   {"n", ""},
                                   {"s", "x"},
                                   {"t", "true"}}));
  EXPECT_TRUE(property_text_map(parsed("null")).empty());
  EXPECT_TRUE(property_text_map(parsed("[1]")).empty());
  // The last duplicate decides, even when it is not a scalar: the trailing [2] leaves k with no
  // entry instead of keeping the earlier 1.
  EXPECT_EQ(property_text_map(parsed(R"({"k":1,"k":[2]})")), filter::Metadata{});
  EXPECT_EQ(property_text_map(parsed(R"({"k":[2],"k":1})")), (filter::Metadata{{"k", "1"}}));
}

TEST(GraphPredicate, Matching) {
  struct Case {
    const char* properties;
    const char* predicate;
    bool matches;
  };
  // A null property exists with empty text, while arrays and objects count as absent. Equality
  // goes by spelling, so 1.0 does not match 1, but $gt compares numbers: as text, "10" would sort
  // below "9".
  const Case cases[] = {
      {R"({"role":"cto"})", R"({"role":"cto"})", true},
      {R"({"role":"cto"})", R"({"role":"CTO"})", false},
      {R"({"tags":["a"]})", R"({"tags":{"$exists":false}})", true},
      {R"({"tags":{"a":1}})", R"({"tags":{"$exists":true}})", false},
      {R"({"gone":null})", R"({"gone":{"$exists":true}})", true},
      {R"({"gone":null})", R"({"gone":""})", true},
      {R"({"n":1.0})", R"({"n":1.0})", true},
      {R"({"n":1.0})", R"({"n":1})", false},
      {R"({"n":10})", R"({"n":{"$gt":9}})", true},
      {R"({"n":10})", R"({"n":{"$lt":9}})", false},
      {R"({"b":true})", R"({"b":true})", true},
      {R"({"b":true})", R"({"$not":{"b":true}})", false},
      {R"({"a":1})", R"({"$or":[{"a":2},{"a":1}]})", true},
      {"null", R"({"a":{"$exists":false}})", true},
      {"[1,2]", R"({"a":1})", false},
  };
  for (const Case& c : cases) {
    auto predicate = validate_property_predicate(parsed(c.predicate));
    ASSERT_TRUE(predicate.has_value()) << c.predicate;
    EXPECT_EQ(property_matches(parsed(c.properties), *predicate), c.matches)
        << c.properties << " against " << c.predicate;
  }
  // An absent predicate matches even properties that are not an object.
  EXPECT_TRUE(property_matches(parsed("[]"), std::nullopt));
  // A predicate in a shape the validator never produces does not evaluate:
  // a non-match, not an error.
  EXPECT_FALSE(property_matches(parsed(R"({"a":1})"), parsed(R"({"a":{"$eq":[1]}})")));
}

}  // namespace
}  // namespace mirldb::graph
