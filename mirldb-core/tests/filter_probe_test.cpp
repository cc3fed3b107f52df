/*
 * Checks the planner's cheap estimates on small indexed collections: how many documents a filter
 * selects, and how large a candidate set is on offer for those that match it or those that fail
 * it. Filters written as JSON mostly pass through walk, then go to count_node and probe_info for
 * numbers and to materialize_probe for ids. An absent number means that no such set is offered,
 * which differs from zero. Fixture cases pin exact values and messages, and the random test takes
 * resolve_filter as its reference.
 */
#include <gtest/gtest.h>

#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/plan/and_plan.h"
#include "mirldb-core/src/filter/plan/probe.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/resolve.h"
#include "mirldb-core/src/filter/set_ops.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/tests/filter_test_support.h"

namespace mirldb::filter::plan {
namespace {

using testing::doc_id;
using testing::J;

// 100 documents d0..d99: color red on d0..d94 and blue on d95..d99; size L
// on d40..d79 and XL on d92..d99 (so d95..d99 are blue and XL).
class FilterProbeExamples : public ::testing::Test {
 protected:
  // The sets overlap only in part: d92..d94 are red and XL, and d80..d91 have no size at all.
  // Every document has its own rank, so range filters have counts that are easy to work out.
  FilterProbeExamples() {
    std::map<std::string, Metadata> docs;
    for (std::size_t i = 0; i < 100; ++i) {
      Metadata m;
      m["color"] = i < 95 ? "red" : "blue";
      if (i >= 40 && i < 80) m["size"] = "L";
      if (i >= 92) m["size"] = "XL";
      m["rank"] = std::to_string(i);
      docs[doc_id(i)] = m;
    }
    std::tie(indexes_, universe_) = build_field_indexes(docs);
  }
  json::Value filter(const char* text) { return walk(J(text), 0).value(); }
  Count count(const char* f) { return count_node(filter(f), indexes_, universe_).value(); }
  ProbeSize probe(const char* f, Side side) {
    return probe_info(filter(f), side, indexes_, universe_).value();
  }
  IdSet range(std::size_t from, std::size_t to) {
    IdSet out;
    for (std::size_t i = from; i < to; ++i) out.insert(doc_id(i));
    return out;
  }
  FieldIndexes indexes_;
  IdSet universe_;
};

TEST_F(FilterProbeExamples, CountsAndProbeSizes) {
  // A count must be exact, while a probe size is only an upper bound. For color not blue with size
  // not XL, the failing sizes 5 and 8 add up to 13, although the two sets overlap and hold 8
  // documents together.
  struct Case {
    const char* filter;
    Count count;
    ProbeSize matching;
    ProbeSize failing;
  };
  // Stands for an absent value, so that a row can tell "no probe" from a probe of size 0, which
  // proves that no document is on that side.
  const std::nullopt_t none = std::nullopt;
  // A conjunction takes its smallest matching size: rank at least 10 gives 90 and rank below 20
  // gives 20, so 20 is announced though 10 documents match. The 20 also shows that rank compares
  // as a number, since byte order would put "3" after "20". A repeated $in value counts once,
  // giving 100 and not 195. A disjunction takes the smallest failing size, min(5, 95) = 5 in the
  // last row.
  const Case cases[] = {
      {R"({"color": "red"})", 95, 95, none},
      {R"({"color": {"$ne": "blue"}})", 95, none, 5},
      {R"({"color": "red", "size": "L"})", none, 40, none},
      {R"({"color": {"$ne": "blue"}, "size": {"$ne": "XL"}})", none, none, 13},
      {R"({"$or": [{"color": "red"}, {"color": "blue"}]})", none, 100, none},
      {R"({"$not": {"color": "red"}})", 5, none, 95},
      {R"({"shape": "round"})", 0, 0, none},
      {R"({"shape": {"$ne": "round"}})", 100, none, 0},
      {R"({"shape": {"$exists": false}})", 100, none, 0},
      {R"({"color": {"$in": ["red", "blue", "red"]}})", 100, 100, 0},
      {R"({"color": {"$nin": ["blue", "green"]}})", 95, none, 5},
      {R"({"size": {"$exists": true}})", 48, 48, none},
      {R"({"rank": {"$gte": "90"}})", 10, 10, none},
      {R"({"rank": {"$gte": 10, "$lt": 20}})", none, 20, none},
      {R"({"color": "red", "shape": "round"})", 0, 0, none},
      {R"({"color": {"$exists": true}, "rank": {"$exists": true}})", 100, 100, 0},
      {R"({"$or": [{"color": "green"}, {"shape": "round"}]})", 0, 0, none},
      {R"({"$or": [{"color": {"$ne": "blue"}}, {"color": {"$ne": "red"}}]})", none, none, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count(c.filter), c.count) << c.filter;
    EXPECT_EQ(probe(c.filter, Side::kMatching), c.matching) << c.filter;
    EXPECT_EQ(probe(c.filter, Side::kFailing), c.failing) << c.filter;
  }
}

TEST_F(FilterProbeExamples, MaterialisesTheProbedSets) {
  struct Case {
    const char* filter;
    Side side;
    IdSet expected;
  };
  const Case cases[] = {
      {R"({"color": {"$ne": "blue"}})", Side::kFailing, range(95, 100)},
      {R"({"color": "red", "size": "L"})", Side::kMatching, range(40, 80)},
      // The union of both postings; overlapping documents once.
      {R"({"color": {"$ne": "blue"}, "size": {"$ne": "XL"}})", Side::kFailing, range(92, 100)},
      {R"({"color": {"$in": ["red", "blue"]}})", Side::kFailing, IdSet{}},
      {R"({"$not": {"color": "red"}})", Side::kFailing, range(0, 95)},
      {R"({"rank": {"$gte": "90"}})", Side::kMatching, range(90, 100)},
  };
  for (const Case& c : cases) {
    const auto set = materialize_probe(filter(c.filter), c.side, indexes_, universe_);
    ASSERT_TRUE(set.has_value()) << c.filter << ": " << set.error().message;
    EXPECT_EQ(*set, c.expected) << c.filter;
  }
  const FieldIndex& rank = indexes_.at("rank");
  // The single-operator functions take the field's index and the universe size directly. Rank
  // below 5 is d0 to d4, and both the count and the set have to agree with what the index itself
  // reports.
  EXPECT_EQ(count_field("$lt", J(R"("5")"), &rank, 100), rank.count_ordered("$lt", "5"));
  EXPECT_EQ(*materialize_operator_probe("$lt", J(R"("5")"), &rank, Side::kMatching, 100).value(),
            rank.resolve_ordered("$lt", "5"));
}

TEST_F(FilterProbeExamples, AbsentProbesCannotBeMaterialised) {
  struct Case {
    const char* filter;
    Side side;
    const char* message;
  };
  // A conjunction needs a failing set from every part, because a document could fail through the
  // part that has none; a disjunction needs a matching set from every part for the same reason. So
  // size not L with $exists true has no failing probe, although $ne alone would offer its 40
  // documents.
  const Case cases[] = {
      {R"({"color": "red"})", Side::kFailing, "validated equality has no failing probe"},
      {R"({"color": "red", "size": "L"})", Side::kFailing,
       "validated equality has no failing probe"},
      {R"({"$and": [{"color": "red"}, {"size": "L"}]})", Side::kFailing,
       "validated $and has no failing probe"},
      {R"({"size": {"$ne": "L", "$exists": true}})", Side::kFailing,
       "validated field has no failing probe"},
      {R"({"color": {"$ne": "blue", "$nin": ["x"]}})", Side::kMatching,
       "validated field has no matching probe"},
      {R"({"$or": [{"color": "red"}, {"size": {"$ne": "L"}}]})", Side::kMatching,
       "validated $or has no matching probe"},
      {R"({"$or": [{"color": "red"}, {"size": "L"}]})", Side::kFailing,
       "validated $or has no failing probe"},
  };
  for (const Case& c : cases) {
    // One-key filters are materialised as their entry, so the entry's own
    // message shows rather than its parent's.
    const json::Value f = filter(c.filter);
    const json::Member& first = f.as_object().front();
    // The two calls return different types, so map turns the optional into a plain set. An absent
    // set becomes an empty one, which still counts as a success and trips the assertion below.
    const auto set =
        f.as_object().size() == 1
            ? materialize_entry_probe(first.key, first.value, c.side, indexes_, universe_)
                  .map([](std::optional<IdSet> s) { return s.value_or(IdSet{}); })
            : materialize_probe(f, c.side, indexes_, universe_);
    ASSERT_FALSE(set.has_value()) << c.filter;
    EXPECT_EQ(set.error(), CoreError::invalid_argument(c.message)) << c.filter;
  }
  // Called on the whole filter, even a single key is treated as a conjunction of one, so the
  // message names $and and not the field.
  EXPECT_EQ(materialize_probe(filter(R"({"color": {"$ne": "blue"}})"), Side::kMatching, indexes_,
                              universe_)
                .error()
                .message,
            "validated $and has no matching probe");
}

TEST_F(FilterProbeExamples, RefusesShapesWalkNeverProduces) {
  struct Case {
    const char* filter;
    const char* message;
  };
  const Case cases[] = {
      {R"(1)", "validated filter must be an object"},
      {R"({"$and": 1})", "validated $and must be a list"},
      {R"({"$or": {}})", "validated $or must be a list"},
      {R"({"$not": "x"})", "validated filter must be an object"},
      {R"({"color": 1})", "validated field spec must be a string or operator map"},
      {R"({"color": {"$eq": 1}})", "validated $eq operand must be a string"},
      {R"({"color": {"$ne": 1}})", "validated $ne operand must be a string"},
      {R"({"color": {"$gt": 1}})", "validated ordered operand must be a string"},
      {R"({"color": {"$exists": "x"}})", "validated $exists operand must be a boolean"},
      {R"({"color": {"$in": "x"}})", "validated $in operand must be a list"},
      {R"({"color": {"$nin": "x"}})", "validated $nin operand must be a list"},
      {R"({"color": {"$in": [1]}})", "validated $in/$nin values must be strings"},
      {R"({"color": {"$size": 1}})", "unsupported validated operator"},
  };
  for (const Case& c : cases) {
    const auto counted = count_node(J(c.filter), indexes_, universe_);
    ASSERT_FALSE(counted.has_value()) << c.filter;
    EXPECT_EQ(counted.error(), CoreError::invalid_argument(c.message)) << c.filter;
    EXPECT_EQ(probe_info(J(c.filter), Side::kMatching, indexes_, universe_).error().message,
              c.message);
  }
  // Empty conjunctions and disjunctions, which only code could build.
  EXPECT_EQ(count_node(J("{}"), indexes_, universe_).value(), Count(100));
  // An empty disjunction matches nothing, so its count is 0 and its failing side is the whole
  // universe of 100. An empty operator map constrains nothing, so no document can fail it.
  EXPECT_EQ(count_node(J(R"({"$or": []})"), indexes_, universe_).value(), Count(0));
  EXPECT_EQ(probe_info(J(R"({"$or": []})"), Side::kFailing, indexes_, universe_).value(),
            ProbeSize(100));
  EXPECT_EQ(probe_info(J(R"({"color": {}})"), Side::kFailing, indexes_, universe_).value(),
            ProbeSize(0));
}

TEST(FilterProbeCombine, ConjunctionTakesSmallestMatchAndSumOfFailures) {
  const ProbeSize none;
  // The absent middle entry does no harm on the matching side, since a superset from one conjunct
  // already bounds the conjunction, and 3 is the smallest on offer. On the failing side it makes
  // the sum unknown.
  const ProbeSize a[] = {7, none, 3};
  EXPECT_EQ(combine_and_probes(a, Side::kMatching, 10), ProbeSize(3));
  EXPECT_EQ(combine_and_probes(a, Side::kFailing, 10), none);
  // 7 + 6 = 13 exceeds the universe of 10, so the sum is capped.
  const ProbeSize b[] = {7, 6};
  EXPECT_EQ(combine_and_probes(b, Side::kFailing, 10), ProbeSize(10));
  EXPECT_EQ(combine_and_probes({}, Side::kMatching, 10), ProbeSize(10));
  EXPECT_EQ(combine_and_probes({}, Side::kFailing, 10), ProbeSize(0));
  // With no conjunct offering a set, the matching side stays absent; the universe size is the
  // answer for an empty list only.
  const ProbeSize c[] = {none};
  EXPECT_EQ(combine_and_probes(c, Side::kMatching, 10), none);
}

// Counts are exact, probe sets hold every matching (failing) document within
// their announced size, and sets said to be exact are.
TEST(FilterProbeProperty, CountsAndProbesAreSound) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    testing::RandomFilters random(seed);
    const auto docs = random.documents(60, seed % 2 == 0);
    const auto [indexes, universe] = build_field_indexes(docs);
    for (int i = 0; i < 300; ++i) {
      const json::Value f = walk(random.filter(), 0).value();
      const IdSet matching = resolve_filter(f, indexes, universe).value();
      const IdSet failing = difference(universe, matching);
      const Count c = count_node(f, indexes, universe).value();
      // Tests presence and not the number, so a count of 0 is checked too.
      if (c) {
        ASSERT_EQ(*c, matching.size()) << "seed " << seed << " filter " << i;
      }
      for (Side side : {Side::kMatching, Side::kFailing}) {
        const ProbeSize size = probe_info(f, side, indexes, universe).value();
        if (!size) continue;
        // An announced size is a promise that the set can be built, so an error here is a failure.
        const auto set = materialize_probe(f, side, indexes, universe);
        ASSERT_TRUE(set.has_value()) << set.error().message;
        const IdSet& must_hold = side == Side::kMatching ? matching : failing;
        ASSERT_TRUE(std::includes(set->begin(), set->end(), must_hold.begin(), must_hold.end()))
            << "seed " << seed << " filter " << i;
        ASSERT_LE(set->size(), *size);
        // What the conjunctive planner relies on when it calls a set exact.
        if (side == Side::kMatching &&
            filter_matching_probe_is_exact(f, indexes, universe).value()) {
          ASSERT_EQ(*set, matching) << "seed " << seed << " filter " << i;
        }
        if (side == Side::kFailing && filter_failing_materialization_is_exact(f)) {
          ASSERT_EQ(*set, failing) << "seed " << seed << " filter " << i;
        }
      }
      const MatchingPosting posting = matching_posting_for_filter(f, indexes, universe).value();
      // A posting, when one is offered, must be the exact result; unlike a probe it may not hold
      // extra ids.
      if (!posting.is_none()) {
        ASSERT_EQ(posting.ids(), matching) << "seed " << seed << " filter " << i;
      }
    }
  }
}

}  // namespace
}  // namespace mirldb::filter::plan
