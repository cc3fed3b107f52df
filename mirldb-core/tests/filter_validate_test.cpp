/*
 * Pins down walk, which takes a filter as a user writes it and returns either a normalised copy or
 * an error that names the first problem. Scalar operands become strings, keys are put in byte
 * order, and shapes are checked on the way down with a depth counter that starts at 0 for a whole
 * filter. Number formatting, key order and the quoting of names in messages are all part of what
 * callers may rely on.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/tests/filter_test_support.h"

namespace mirldb::filter {
namespace {

using testing::J;

// Wraps from the inside out: two levels around x give {"$not": {"$not": x}}, and zero levels
// return inner as it came. Each round moves the chain into a new wrapper and then assigns inner
// afresh, so the moved-from value is not read.
json::Value nested_nots(int levels, json::Value inner) {
  for (int i = 0; i < levels; ++i) {
    json::Object wrapper;  // built by moves: an initializer list would copy the chain
    wrapper.push_back({"$not", std::move(inner)});
    inner = json::Value(std::move(wrapper));
  }
  return inner;
}

TEST(FilterWalk, NormalisesOperandsToStrings) {
  struct Case {
    const char* input;
    const char* normalised;
  };
  // Doubles keep a mark of their kind: 1.0 stays "1.0", while the integer 1 becomes "1". In these
  // rows 1e-5 and 1e15 are written in plain digits, and 1e-6 and 1e16 with an exponent. The
  // largest unsigned 64-bit integer comes out unrounded, which a detour through a double would not
  // allow. $exists keeps its boolean, while false in an $in list turns into text.
  const Case cases[] = {
      {R"({"a": 1})", R"({"a": "1"})"},
      {R"({"a": 1.0})", R"({"a": "1.0"})"},
      {R"({"a": true})", R"({"a": "true"})"},
      {R"({"a": null})", R"({"a": ""})"},
      {R"({"a": -7})", R"({"a": "-7"})"},
      {R"({"a": 18446744073709551615})", R"({"a": "18446744073709551615"})"},
      {R"({"a": " x "})", R"({"a": " x "})"},
      {R"({"a": {"$in": [1, "x", null, false]}})", R"({"a": {"$in": ["1", "x", "", "false"]}})"},
      {R"({"a": {"$gt": 1e2}})", R"({"a": {"$gt": "100.0"}})"},
      {R"({"a": {"$gt": 1e16}})", R"({"a": {"$gt": "1e+16"}})"},
      {R"({"a": {"$gt": 1e15}})", R"({"a": {"$gt": "1000000000000000.0"}})"},
      {R"({"a": {"$gt": 1e-5}})", R"({"a": {"$gt": "0.00001"}})"},
      {R"({"a": {"$gt": 1e-6}})", R"({"a": {"$gt": "1e-6"}})"},
      {R"({"a": {"$gt": 1.5e-7}})", R"({"a": {"$gt": "1.5e-7"}})"},
      {R"({"a": {"$gt": 0.5}})", R"({"a": {"$gt": "0.5"}})"},
      {R"({"a": {"$gt": 0e5}})", R"({"a": {"$gt": "0.0"}})"},
      {R"({"a": {"$gt": -0.0}})", R"({"a": {"$gt": "-0.0"}})"},
      {R"({"a": {"$gt": -2.5e20}})", R"({"a": {"$gt": "-2.5e+20"}})"},
      {R"({"a": {"$gt": 0.1}})", R"({"a": {"$gt": "0.1"}})"},
      {R"({"a": {"$lt": 123456.789}})", R"({"a": {"$lt": "123456.789"}})"},
      {R"({"a": {"$exists": false}})", R"({"a": {"$exists": false}})"},
      // Keys come out in ascending byte order, operators too.
      {R"({"b": {"$lt": 5, "$gte": "2"}, "a": 1})",
       R"({"a": "1", "b": {"$gte": "2", "$lt": "5"}})"},
      // The last of a repeated key wins, as in an ordered map.
      {R"({"a": 1, "a": 2})", R"({"a": "2"})"},
      // Logical keys keep their children's order; a blank before $and makes a field.
      {R"({"$or": [{"b": 2}, {"a": 1}], "$not": {"c": 3}})",
       R"({"$not": {"c": "3"}, "$or": [{"b": "2"}, {"a": "1"}]})"},
      {R"({" $and": 1, " a ": 2})", R"({" $and": "1", " a ": "2"})"},
  };
  for (const Case& c : cases) {
    const auto result = walk(J(c.input), 0);
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().message;
    EXPECT_EQ(*result, J(c.normalised)) << c.input;
  }
}

TEST(FilterWalk, RefusesBadFiltersWithTheirMessage) {
  struct Case {
    const char* input;
    const char* message;
  };
  // A key of blanks is refused, the ideographic space U+3000 included, but names are not trimmed,
  // so " $eq" is not $eq. $and and $or use the same wording for an empty list and for a value that
  // is no list, while a bad child reports as a filter of its own. Operator names are
  // case-sensitive, hence the refusal of $AND.
  const Case cases[] = {
      {R"([1])", "filter must be an object"},
      {R"("a")", "filter must be an object"},
      {R"({})", "filter must be a non-empty object"},
      {R"({"": 1})", "filter keys must be non-blank strings"},
      {R"({"  ": 1})", "filter keys must be non-blank strings"},
      {"{\"\\t\\u3000\": 1}", "filter keys must be non-blank strings"},
      {R"({"$and": []})", "$and requires a non-empty list of filters"},
      {R"({"$or": {}})", "$or requires a non-empty list of filters"},
      {R"({"$and": [1]})", "filter must be an object"},
      {R"({"$or": [{}]})", "filter must be a non-empty object"},
      {R"({"$not": 1})", "filter must be an object"},
      {R"({"$nor": [{"a": 1}]})", "unsupported filter operator \"$nor\" at field level"},
      {R"({"$AND": [{"a": 1}]})", "unsupported filter operator \"$AND\" at field level"},
      {R"({"a": {}})", "operator map for field \"a\" must be non-empty"},
      {R"({"a": {"$regex": "x"}})", "unsupported operator \"$regex\" for field \"a\""},
      {R"({"a": {" $eq": "x"}})", "unsupported operator \" $eq\" for field \"a\""},
      {R"({"a": {"$in": []}})", "$in for field \"a\" requires a non-empty list"},
      {R"({"a": {"$nin": "x"}})", "$nin for field \"a\" requires a non-empty list"},
      {R"({"a": {"$exists": 1}})", "$exists for field \"a\" requires a boolean"},
      {R"({"a": [1, 2]})", "filter operand for field \"a\" must be a scalar value"},
      {R"({"a": {"$eq": {"x": 1}}})", "filter operand for field \"a\" must be a scalar value"},
      {R"({"a": {"$in": [1, [2]]}})", "filter operand for field \"a\" must be a scalar value"},
      // The first key in byte order reports: "$" sorts before "z".
      {R"({"z": [], "$bad": 1})", "unsupported filter operator \"$bad\" at field level"},
      {R"({"b": {"$regex": 1}, "a": {}})", "operator map for field \"a\" must be non-empty"},
      // Names are quoted with escapes.
      {R"({"a\"b\\c": {"$x": 1}})", "unsupported operator \"$x\" for field \"a\\\"b\\\\c\""},
      {"{\"t\\tn\\nr\\r\": []}",
       "filter operand for field \"t\\tn\\nr\\r\" must be a scalar value"},
      {"{\"\\u00e9\\u200b\\u0001\\u00a0 \": []}",
       "filter operand for field \"\xC3\xA9\\u{200b}\\u{1}\\u{a0} \" must be a scalar value"},
  };
  for (const Case& c : cases) {
    const auto result = walk(J(c.input), 0);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error(), CoreError::invalid_argument(c.message)) << c.input;
  }
}

TEST(FilterWalk, NulInNameIsEscaped) {
  // The explicit length keeps the NUL and the b, which a plain C string would cut off.
  const std::string field("a\0b", 3);
  json::Value filter(json::Object{{field, json::Value(json::Array{})}});
  EXPECT_EQ(walk(filter, 0).error().message,
            "filter operand for field \"a\\0b\" must be a scalar value");
}

TEST(FilterWalk, NestsAtMostThirtyTwoLevels) {
  // Inside 32 wrappers the innermost filter sits at depth 32, the last one accepted; a 33rd
  // wrapper moves it to depth 33. Children of $and also count one level below it.
  EXPECT_TRUE(walk(nested_nots(32, J(R"({"a": 1})")), 0).has_value());
  EXPECT_EQ(walk(nested_nots(33, J(R"({"a": 1})")), 0).error().message,
            "filter is nested too deeply");
  // The depth test comes before the shape test.
  EXPECT_EQ(walk(nested_nots(32, J(R"({"$and": [7]})")), 0).error().message,
            "filter is nested too deeply");
  // The count goes on from the depth passed in, so a scalar at depth 33 is refused for its depth
  // and not for being no object.
  EXPECT_EQ(walk(J("1"), 33).error().message, "filter is nested too deeply");
}

TEST(FilterWalk, HostileInputsGiveAnAnswerOrAnError) {
  // Far deeper than the limit: refused without walking the rest.
  EXPECT_EQ(walk(nested_nots(5000, J(R"({"a": 1})")), 0).error().message,
            "filter is nested too deeply");

  json::Array many;
  for (int i = 0; i < 100000; ++i) many.push_back(json::Value::from_u64(i));
  json::Value big_in(json::Object{{"f", json::Value(json::Object{{"$in", json::Value(many)}})}});
  const auto normalised = walk(big_in, 0);
  ASSERT_TRUE(normalised.has_value());
  // A long list is accepted, and converting its values drops none of them.
  EXPECT_EQ(normalised->find("f")->find("$in")->as_array().size(), 100000u);

  // 1 << 20 gives a name of 1048576 bytes; the expected message repeats it in full, so no
  // shortening is allowed.
  const std::string long_name(1 << 20, 'k');
  json::Value long_key(json::Object{{long_name, json::Value(json::Object{{"$bad", 1.0}})}});
  EXPECT_EQ(walk(long_key, 0).error().message,
            "unsupported operator \"$bad\" for field \"" + long_name + "\"");
}

TEST(FilterWalk, LeavesItsInputUnchanged) {
  const json::Value input = J(R"({"b": 2, "a": {"$in": [1, 2]}})");
  // Taken before the call, so that a change made to the input during the walk would show in the
  // comparison.
  const json::Value copy = input;
  ASSERT_TRUE(walk(input, 0).has_value());
  EXPECT_EQ(input, copy);
}

}  // namespace
}  // namespace mirldb::filter
