#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/tests/filter_test_support.h"

namespace mirldb::filter {
namespace {

using testing::doc_id;
using testing::ids;

// One field with the given value per document "d0", "d1", ...
FieldIndex field_of(const std::vector<std::string>& values) {
  FieldIndex index;
  for (std::size_t i = 0; i < values.size(); ++i) index.insert(doc_id(i), values[i]);
  return index;
}

std::vector<std::string> numeric_values(const OrderedPartitions& view) {
  std::vector<std::string> out;
  for (const NumericValue& v : view.numeric) out.push_back(v.value);
  return out;
}

TEST(FilterFieldIndex, OrderedViewSplitsNumbersFromText) {
  const FieldIndex index = field_of({"10", "9", "10.0", "abc", "-0", "0", "01", "nan", "inf"});
  EXPECT_FALSE(index.has_ordered());
  const OrderedPartitions& view = index.ordered();
  EXPECT_EQ(numeric_values(view),
            (std::vector<std::string>{"-0", "0", "01", "9", "10", "10.0", "inf"}));
  EXPECT_EQ(view.non_numeric, (std::vector<std::string>{"abc", "nan"}));

  std::vector<std::string> above;
  for (const NumericValue& v : view.numeric_values_satisfying("$gt", 9.5)) above.push_back(v.value);
  EXPECT_EQ(above, (std::vector<std::string>{"10", "10.0", "inf"}));
  EXPECT_TRUE(view.numeric_values_satisfying("$eq", 9.5).empty());
}

TEST(FilterFieldIndex, ResolvesAndCountsOrderedConditions) {
  // d0 "10", d1 "9", d2 "10.0", d3 "abc", d4 "zebra", d5 "inf", d6 "1e999", d7 "-5"
  const FieldIndex index = field_of({"10", "9", "10.0", "abc", "zebra", "inf", "1e999", "-5"});
  struct Case {
    const char* op;
    const char* operand;
    IdSet expected;
  };
  const Case cases[] = {
      // Numbers compare numerically; "abc" and "zebra" compare byte-wise with "9.5".
      {"$gt", "9.5", ids({"d0", "d2", "d3", "d4", "d5", "d6"})},
      {"$lte", "9.5", ids({"d1", "d7"})},
      // A non-numeric operand compares every value byte-wise.
      {"$lt", "abc", ids({"d0", "d1", "d2", "d6", "d7"})},
      {"$gte", "abc", ids({"d3", "d4", "d5"})},
      // Only infinities reach "inf"; "zebra" > "inf" byte-wise, "abc" is not.
      {"$gte", "inf", ids({"d4", "d5", "d6"})},
      // NaN is not a number: byte-wise throughout.
      {"$lt", "nan", ids({"d0", "d1", "d2", "d3", "d5", "d6", "d7"})},
      {"$gte", "10", ids({"d0", "d2", "d3", "d4", "d5", "d6"})},
      {"$gt", "10", ids({"d3", "d4", "d5", "d6"})},
      {"$ne", "10", IdSet{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.resolve_ordered(c.op, c.operand), c.expected) << c.op << ' ' << c.operand;
    EXPECT_EQ(index.count_ordered(c.op, c.operand), c.expected.size()) << c.op << ' ' << c.operand;
  }
}

TEST(FilterFieldIndex, NonNumericOperandLeavesTheCacheAlone) {
  const FieldIndex index = field_of({"1", "b"});
  EXPECT_EQ(index.count_ordered("$lt", "a"), 1u);
  EXPECT_FALSE(index.has_ordered());
  EXPECT_EQ(index.count_ordered("$lt", "2"), 1u);
  EXPECT_TRUE(index.has_ordered());
}

TEST(FilterFieldIndex, ChangesEmptyTheCacheAndKeepTheInvariants) {
  FieldIndex index = field_of({"1", "2"});
  EXPECT_EQ(index.count_ordered("$gt", "1.5"), 1u);
  EXPECT_EQ(index.count_ordered("$gt", "1a"), 1u);
  index.insert("d9", "3");
  EXPECT_FALSE(index.has_ordered());
  EXPECT_EQ(index.count_ordered("$gt", "1.5"), 2u);
  EXPECT_EQ(index.count_ordered("$gt", "1a"), 2u);

  index.remove("d1", "2");  // the last holder of "2": the value goes
  EXPECT_EQ(index.posting("2"), nullptr);
  EXPECT_EQ(index.documents(), ids({"d0", "d9"}));
  EXPECT_EQ(index.count_ordered("$gt", "1.5"), 1u);
  EXPECT_EQ(index.count_ordered("$gt", "1a"), 1u);

  index.count_ordered("$gt", "0");
  index.remove("d0", "wrong");  // no posting for that value: the id still leaves
  EXPECT_FALSE(index.has_ordered());
  EXPECT_EQ(index.documents(), ids({"d9"}));
  EXPECT_EQ(*index.posting("1"), ids({"d0"}));

  const FieldIndex copy = index;
  EXPECT_EQ(copy.documents(), index.documents());
  EXPECT_EQ(copy.postings(), index.postings());
}

TEST(FilterFieldIndex, BuildIndexesEveryDocument) {
  const auto [indexes, universe] = build_field_indexes({{"d1", {}}, {"d2", {{"color", "red"}}}});
  EXPECT_EQ(universe, ids({"d1", "d2"}));
  ASSERT_EQ(indexes.size(), 1u);
  const FieldIndex& color = indexes.at("color");
  EXPECT_EQ(color.documents(), ids({"d2"}));
  ASSERT_EQ(color.postings().size(), 1u);
  EXPECT_EQ(*color.posting("red"), ids({"d2"}));
}

// The index's ordered answers agree with the predicate's comparison on
// random values and operands, numeric and not.
TEST(FilterFieldIndex, OrderedAnswersAgreeWithCompareOrdered) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> pool = {"0",  "-0", "1",    "1.0", "01",   "2.5", "-3",
                                         "10", "9",  "1e3",  "inf", "-inf", "nan", "abc",
                                         "",   " 1", "1 kg", "Z",   "z",    "+.5", ".5e1"};
  const char* ops[] = {"$gt", "$gte", "$lt", "$lte"};
  for (int round = 0; round < 50; ++round) {
    FieldIndex index;
    std::vector<std::string> values;
    for (int d = 0; d < 30; ++d) {
      values.push_back(pool[rng() % pool.size()]);
      index.insert(doc_id(d), values.back());
    }
    for (const std::string& operand : pool) {
      for (const char* op : ops) {
        IdSet expected;
        for (int d = 0; d < 30; ++d) {
          if (compare_ordered(values[d], op, operand)) expected.insert(doc_id(d));
        }
        ASSERT_EQ(index.resolve_ordered(op, operand), expected) << op << " '" << operand << "'";
        ASSERT_EQ(index.count_ordered(op, operand), expected.size());
      }
    }
  }
}

}  // namespace
}  // namespace mirldb::filter
