#include <gtest/gtest.h>

#include <map>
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

// A document's value, looked up many times: first by scanning the values,
// then from the map those scans paid for; every change drops the map, and a
// copy or a move answers alike.
TEST(FilterFieldIndex, ValueOfAnswersAlikeBeforeAndAfterItsMapAndAcrossChanges) {
  std::vector<std::string> values;
  for (int i = 0; i < 40; ++i) values.push_back(std::to_string(i % 7));
  FieldIndex index = field_of(values);
  auto expect_values = [&](const FieldIndex& field, const std::map<std::string, std::string>& want,
                           const std::string& when) {
    // Rounds enough for the scans to outgrow the map's cost.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 45; ++i) {
        const auto it = want.find(doc_id(i));
        const std::string* got = field.value_of(doc_id(i));
        if (it == want.end()) {
          EXPECT_EQ(got, nullptr) << when << " " << doc_id(i);
        } else {
          ASSERT_NE(got, nullptr) << when << " " << doc_id(i);
          EXPECT_EQ(*got, it->second) << when << " " << doc_id(i);
        }
      }
    }
  };
  std::map<std::string, std::string> want;
  for (std::size_t i = 0; i < values.size(); ++i) want[doc_id(i)] = values[i];
  expect_values(index, want, "built");

  index.remove(doc_id(3), "3");
  want.erase(doc_id(3));
  index.remove(doc_id(5), "5");
  index.insert(doc_id(5), "new");
  want[doc_id(5)] = "new";
  index.insert(doc_id(41), "0");
  want[doc_id(41)] = "0";
  expect_values(index, want, "changed");

  const FieldIndex copy = index;
  expect_values(copy, want, "copied");
  const FieldIndex moved = std::move(index);
  expect_values(moved, want, "moved");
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

// Building all fields at once gives the sets that inserting document by
// document gives, for fields of few values and for a field of so many
// distinct values that the build groups them by sorting; with enough
// documents that the build works in runs, also for a field ("m") whose runs
// each hold few values but which holds many in all.
TEST(FilterFieldIndex, BuildMatchesInsertingEachDocument) {
  struct Case {
    int documents;
    std::uint32_t id_range;
    std::uint32_t n_values;  // distinct values of field "n"
  };
  for (const Case& c :
       {Case{600, 900, 500}, Case{9000, 12000, 100000}, Case{150000, 400000, 100000}}) {
    SCOPED_TRACE(c.documents);
    std::mt19937 rng(99);
    std::map<std::string, Metadata> documents;
    for (int d = 0; d < c.documents; ++d) {
      Metadata metadata;
      for (const char* field : {"a", "b", "color", "n"}) {
        if (rng() % 3 == 0) continue;  // some documents lack a field, some lack all
        metadata[field] = std::to_string(rng() % (field[0] == 'n' ? c.n_values : 7));
      }
      documents[doc_id(static_cast<std::size_t>(rng() % c.id_range))] = std::move(metadata);
    }
    std::size_t rank = 0;
    for (auto& [id, metadata] : documents) metadata["m"] = std::to_string(rank++ / 20);
    const auto [indexes, universe] = build_field_indexes(documents);

    FieldIndexes expected;
    IdSet expected_universe;
    for (const auto& [id, metadata] : documents) {
      expected_universe.insert(id);
      for (const auto& [field, value] : metadata) expected[field].insert(id, value);
    }
    EXPECT_EQ(universe, expected_universe);
    ASSERT_EQ(indexes.size(), expected.size());
    for (const auto& [field, index] : expected) {
      ASSERT_TRUE(indexes.contains(field)) << field;
      EXPECT_EQ(indexes.at(field).documents(), index.documents()) << field;
      EXPECT_EQ(indexes.at(field).postings(), index.postings()) << field;
    }
  }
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

// The ordered view kept up to date across writes answers exactly as a view
// built from scratch and as the predicate: while the field grows (blocks of
// values split) and shrinks (blocks merge), after short runs of changes
// (caught up value by value) and after long ones (dropped and built again).
TEST(FilterFieldIndex, KeptOrderedViewMatchesAFreshBuildAfterRandomWrites) {
  std::mt19937 rng(20261212);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> specials = {"0",    "-0",  "1",   "1.0", "01", "inf",
                                             "-inf", "nan", "abc", "",    "z",  "1 kg"};
  std::size_t clock = 4000;
  const auto random_value = [&]() -> std::string {
    switch (pick(6)) {
      case 0:
        return specials[pick(specials.size())];
      case 1:
        return "w" + std::to_string(pick(3000));  // text, many distinct
      case 2:
      case 3:
        return std::to_string(clock++);  // rising, like a timestamp: fills one block
      default:
        return std::to_string(pick(4000)) + "." + std::to_string(pick(4));
    }
  };
  const std::vector<std::string> operands = {"0",  "-0", "1",     "1000.5", "2000", "inf", "-inf",
                                             "nan", "w1", "w2999", "",       "zz",   "1.0"};
  const char* ops[] = {"$gt", "$gte", "$lt", "$lte"};

  FieldIndex index;
  std::map<std::string, std::string> model;  // document -> value
  const auto expect_count = [&](const FieldIndex& field, const char* op,
                                const std::string& operand, const std::string& when) {
    std::size_t expected = 0;
    for (const auto& [document, value] : model) expected += compare_ordered(value, op, operand);
    ASSERT_EQ(field.count_ordered(op, operand), expected)
        << when << ' ' << op << " '" << operand << "'";
  };

  for (int round = 0; round < 90; ++round) {
    const std::string when = "round " + std::to_string(round);
    // Rounds 0-59 mostly add documents, later rounds mostly delete them;
    // every 20th round is a long run of writes.
    const bool growing = round < 60;
    const std::size_t writes = round % 20 == 19 ? 3000 : 1 + pick(100 + model.size() / 10);
    bool changed = false;
    for (std::size_t w = 0; w < writes; ++w) {
      const std::string document = doc_id(pick(growing ? 1000 + 150 * round : 10000));
      const auto held = model.find(document);
      if (held != model.end()) {
        index.remove(document, held->second);
        model.erase(held);
        changed = true;
        if (!growing && pick(10) != 0) continue;  // a deletion
      }
      if (!growing && pick(3) != 0) continue;
      const std::string value = random_value();
      index.insert(document, value);
      model[document] = value;
      changed = true;
    }
    ASSERT_EQ(index.has_ordered(), round > 0 && !changed) << when;

    expect_count(index, ops[pick(4)], operands[pick(operands.size())], when);
    expect_count(index, ops[pick(4)], std::to_string(pick(4000)), when);
    expect_count(index, "$lte", "inf", when);  // spans every block
    ASSERT_TRUE(index.has_ordered()) << when;
    if (round % 10 != 9) continue;

    const FieldIndex fresh = index;  // a copy builds its views from scratch
    for (const std::string& operand : operands) {
      for (const char* op : ops) {
        expect_count(index, op, operand, when);
        expect_count(fresh, op, operand, when);
      }
    }
    const std::string& operand = operands[pick(operands.size())];
    const char* op = ops[pick(4)];
    IdSet expected;
    for (const auto& [document, value] : model) {
      if (compare_ordered(value, op, operand)) expected.insert(document);
    }
    ASSERT_EQ(index.resolve_ordered(op, operand), expected) << when << ' ' << op << operand;
    ASSERT_EQ(numeric_values(index.ordered()), numeric_values(fresh.ordered())) << when;
    ASSERT_EQ(index.ordered().non_numeric, fresh.ordered().non_numeric) << when;
  }
}

}  // namespace
}  // namespace mirldb::filter
