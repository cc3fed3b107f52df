/*
 * Pins down how a metadata filter is judged against one document, from the bottom up: which text
 * parses as a number, how two strings are ordered, then how operators and logical nodes combine.
 * Tests of ordinary results go through the matches helper, which first runs the filter through
 * walk and evaluates the normalised form. Tests of refusals and of evaluation order hand parsed or
 * hand-built JSON straight to matches_metadata_filter, because walk would not let those shapes
 * through unchanged. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/tests/filter_test_support.h"

namespace mirldb::filter {
namespace {

using testing::J;

// Validates `filter` the way every caller does, then evaluates it.
bool matches(const Metadata& metadata, const char* filter) {
  // Normalising matters to the result: the predicate refuses a bare number as a field spec, yet
  // {"a": 1} is usable here because walk rewrites it first. The 0 is the starting nesting depth.
  const auto normalised = walk(J(filter), 0);
  EXPECT_TRUE(normalised.has_value()) << filter;
  const auto result = matches_metadata_filter(metadata, *normalised);
  // An evaluation error is recorded as a failure here, so the false returned below cannot pass for
  // a filter that merely did not match.
  EXPECT_TRUE(result.has_value()) << filter << ": " << result.error().message;
  return result.value_or(false);
}

TEST(FilterNumberSyntax, AcceptsOnlyTheDocumentedForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool number;
    double value;
  };
  // Out-of-range magnitudes still count as numbers: 1e999 becomes infinity and 1e-400 becomes
  // zero. Spelled-out infinities are accepted in either case, but nan is not, which leaves such
  // text to byte-wise comparison.
  const Case cases[] = {
      {"5", true, 5},
      {"5.", true, 5},
      {".5", true, 0.5},
      {"+.5", true, 0.5},
      {"-1e-3", true, -1e-3},
      {"1E+2", true, 100},
      {"007", true, 7},
      {"inf", true, kInf},
      {"-Infinity", true, -kInf},
      {"INF", true, kInf},
      {"1e999", true, kInf},
      {"-1e400", true, -kInf},
      {"1e-400", true, 0.0},
      {"0.000e99999999999999999999", true, 0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"0.1", true, 0.1},
      {"nan", false, 0},
      {"NaN", false, 0},
      {".", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"e5", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1,000", false, 0},
      {"0x10", false, 0},
      {"1.2.3", false, 0},
      {"12 kg", false, 0},
      {"--1", false, 0},
      {"infinit", false, 0},
      {"nan(1)", false, 0},
      {"1_000", false, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_number(c.text);
    // Fatal on mismatch, since the value is dereferenced just below.
    ASSERT_EQ(parsed.has_value(), c.number) << '"' << c.text << '"';
    if (c.number) {
      EXPECT_EQ(*parsed, c.value) << c.text;
    }
  }
  // Equality treats -0.0 and 0.0 as the same, so the sign kept through underflow needs its own
  // check.
  EXPECT_TRUE(std::signbit(*parse_number("-1e-400")));
  // Overflow and underflow written out in digits, and a hostile length.
  EXPECT_EQ(parse_number("1" + std::string(400, '0')), kInf);
  EXPECT_EQ(parse_number("-0." + std::string(400, '0') + "1"), -0.0);
  // The fraction alone is 1e-401 and would underflow, while 1e405 alone would overflow. Together
  // they give 1e4, so digit position and exponent must be combined before the range is judged.
  EXPECT_EQ(parse_number("00000." + std::string(400, '0') + "1e405"), 1e4);
  EXPECT_EQ(parse_number(std::string(1 << 22, '7')), kInf);
  // One bad character after about four million digits still rejects the text, so overflow must not
  // end the syntax check early.
  EXPECT_FALSE(parse_number(std::string(1 << 22, '7') + "x").has_value());
}

TEST(FilterCompareOrdered, NumericWhenBothParseElseByteWise) {
  struct Case {
    const char* left;
    const char* op;
    const char* right;
    bool holds;
  };
  // "10 kg" sorts below "9 kg" because one side failing to parse makes the comparison byte-wise,
  // and '1' is below '9'. "-0" and "0" both parse and are equal; as bytes '-' is below '0' and
  // $gte would fail. Operators other than the four ordered ones yield false, even for equal
  // operands.
  const Case cases[] = {
      {"10", "$gt", "9", true},       {"10 kg", "$lt", "9 kg", true},
      {"-1", "$lt", "1e-3", true},    {"1.0", "$gte", "1", true},
      {"1.0", "$lte", "1", true},     {"1.0", "$gt", "1", false},
      {"abc", "$gt", "5", true},      {"nan", "$gt", "1", true},
      {"inf", "$gt", "1e308", true},  {"-0", "$gte", "0", true},
      {"b", "$gt", "ab", true},       {"ab", "$lt", "abc", true},
      {"x", "$lte", "x", true},       {"x", "$lt", "x", false},
      {"\xC3\xA9", "$gt", "z", true},  // bytes compare unsigned
      {"5", "$eq", "5", false},       {"5", "$between", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_ordered(c.left, c.op, c.right), c.holds)
        << c.left << ' ' << c.op << ' ' << c.right;
  }
}

TEST(FilterPredicate, AbsentFieldsFollowEachOperatorsRule) {
  const Metadata none;
  // $not has no rule of its own for absence: the inner equality fails on the missing field and is
  // then inverted.
  const char* holding[] = {R"({"a": {"$ne": "x"}})", R"({"a": {"$nin": ["x"]}})",
                           R"({"a": {"$exists": false}})", R"({"$not": {"a": "1"}})"};
  // The null case fails only because the field is absent; a field present with an empty string
  // satisfies the same filter.
  const char* failing[] = {R"({"a": {"$eq": "x"}})", R"({"a": {"$in": ["x"]}})",
                           R"({"a": {"$gt": "0"}})", R"({"a": {"$exists": true}})",
                           R"({"a": null})"};
  for (const char* f : holding) EXPECT_TRUE(matches(none, f)) << f;
  for (const char* f : failing) EXPECT_FALSE(matches(none, f)) << f;
}

TEST(FilterPredicate, WorkedExamples) {
  struct Case {
    Metadata metadata;
    const char* filter;
    bool holds;
  };
  // Equality compares text while ordered operators compare numbers. A stored "1.0" therefore fails
  // {"a": 1} but passes $gte 1 together with $lte 1. Several operators on one field must hold
  // together: 3 passes $gt 1 but fails $lt 3.
  const Case cases[] = {
      {{{"a", ""}}, R"({"a": null})", true},
      {{{"a", ""}}, R"({"a": {"$exists": true}})", true},
      {{{"a", "10"}}, R"({"a": {"$gt": "9"}})", true},
      {{{"a", "10"}}, R"({"a": {"$gt": "9 kg"}})", false},
      {{{"a", "abc"}}, R"({"a": {"$gt": "5"}})", true},
      {{{"a", "1.0"}}, R"({"a": 1})", false},
      {{{"a", "1.0"}}, R"({"a": {"$gte": 1, "$lte": 1}})", true},
      {{{"a", "nan"}}, R"({"a": {"$gt": "1"}})", true},
      {{{"a", "inf"}}, R"({"a": {"$gt": "1e308"}})", true},
      {{{"b", "2"}}, R"({"$or": [{"a": "1"}, {"b": "2"}]})", true},
      {{{"a", "5"}}, R"({"a": 5.0})", false},
      {{{"a", "x"}, {"b", "y"}}, R"({"a": "x", "b": {"$in": ["z", "y"]}})", true},
      {{{"a", "x"}, {"b", "y"}}, R"({"a": "x", "b": {"$nin": ["z", "y"]}})", false},
      {{{"a", "x"}}, R"({"$and": [{"a": "x"}, {"$not": {"b": {"$exists": true}}}]})", true},
      {{{"a", "3"}}, R"({"a": {"$gt": 1, "$lt": 3}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.metadata, c.filter), c.holds) << c.filter;
}

TEST(FilterPredicate, RefusesShapesWalkNeverProduces) {
  struct Case {
    const char* filter;
    const char* message;
  };
  // The metadata is empty throughout, so a malformed operand is reported even when the field it
  // applies to is absent.
  const Case cases[] = {
      {R"([])", "validated filter must be an object"},
      {R"({"$and": {}})", "validated $and must be a list"},
      {R"({"$or": "x"})", "validated $or must be a list"},
      {R"({"$not": 1})", "validated filter must be an object"},
      {R"({"$and": [1]})", "validated filter must be an object"},
      {R"({"a": 5})", "validated field spec must be a string or operator map"},
      {R"({"a": {"$in": "x"}})", "validated $in operand must be a list"},
      {R"({"a": {"$nin": "x"}})", "validated $nin operand must be a list"},
      {R"({"a": {"$gt": 1}})", "validated ordered operand must be a string"},
      {R"({"a": {"$exists": "yes"}})", "validated $exists operand must be a boolean"},
      {R"({"a": {"$regex": "x"}})", "unsupported validated operator"},
      // Every child of $or is evaluated, even after one already holds.
      {R"({"$or": [{}, {"a": 5}]})", "validated field spec must be a string or operator map"},
  };
  for (const Case& c : cases) {
    const auto result = matches_metadata_filter(Metadata{}, J(c.filter));
    ASSERT_FALSE(result.has_value()) << c.filter;
    EXPECT_EQ(result.error(), CoreError::invalid_argument(c.message)) << c.filter;
  }
}

TEST(FilterPredicate, StopsAtTheFirstKeyThatFails) {
  // "a" fails first, so the invalid spec of "b" is never looked at.
  EXPECT_EQ(matches_metadata_filter(Metadata{}, J(R"({"a": "x", "b": 5})")), false);
  // Non-string operands of equality-like operators equal nothing.
  EXPECT_EQ(matches_metadata_filter({{"a", "1"}}, J(R"({"a": {"$eq": 1}})")), false);
  EXPECT_EQ(matches_metadata_filter({{"a", "1"}}, J(R"({"a": {"$ne": 1}})")), true);
  // An empty list has no member to equal, so $in fails and $nin holds for a present value.
  // Likewise an empty filter has no condition that could fail and matches.
  EXPECT_EQ(matches_metadata_filter({{"a", "1"}}, J(R"({"a": {"$in": []}})")), false);
  EXPECT_EQ(matches_metadata_filter({{"a", "1"}}, J(R"({"a": {"$nin": []}})")), true);
  EXPECT_EQ(matches_metadata_filter({{"a", "1"}}, J(R"({})")), true);
}

TEST(FilterPredicate, DeepFiltersBuiltOutsideWalkAreRefusedNotOverflowed) {
  json::Value filter = J(R"({"a": "1"})");
  for (int i = 0; i < 100000; ++i) {
    json::Object wrapper;
    // Moving keeps each level cheap; copying would duplicate the whole chain built so far on every
    // pass.
    wrapper.push_back({"$not", std::move(filter)});
    filter = json::Value(std::move(wrapper));
  }
  // The depth limit has to stop the recursion early, since following 100000 levels could exhaust
  // the stack.
  EXPECT_EQ(matches_metadata_filter(Metadata{}, filter).error().message,
            "validated filter is nested too deeply");
  // Destroying such a value recurses too; unwind it iteratively.
  while (filter.is_object()) {
    // The child is moved into a local first because assigning to filter discards the object that
    // holds it. By then the old wrapper is only one level deep. The loop ends once the innermost
    // string "1" is reached.
    json::Value inner = std::move(filter.as_object().front().value);
    filter = std::move(inner);
  }
}

}  // namespace
}  // namespace mirldb::filter
