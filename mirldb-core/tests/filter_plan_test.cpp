#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/plan/and_plan.h"
#include "mirldb-core/src/filter/plan/plan.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/resolve.h"
#include "mirldb-core/src/filter/set_ops.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/tests/filter_test_support.h"

namespace mirldb::filter::plan {
namespace {

using testing::doc_id;
using testing::J;

// `value` of `field` on documents [from, to).
struct Assign {
  const char* field;
  const char* value;
  std::size_t from;
  std::size_t to;
};

struct Index {
  FieldIndexes indexes;
  IdSet universe;

  Index(std::size_t n, std::initializer_list<Assign> assignments) {
    std::map<std::string, Metadata> docs;
    for (std::size_t i = 0; i < n; ++i) docs[doc_id(i)];
    for (const Assign& a : assignments) {
      for (std::size_t i = a.from; i < a.to; ++i) docs[doc_id(i)][a.field] = a.value;
    }
    std::tie(indexes, universe) = build_field_indexes(docs);
  }
  MetadataFilterPlan plan(const char* filter) const {
    const auto result = plan_metadata_filter(walk(J(filter), 0).value(), indexes, universe);
    EXPECT_TRUE(result.has_value()) << filter << ": " << result.error().message;
    return result.value_or(MetadataFilterPlan{});
  }
  std::optional<MetadataFilterPlan> conjunctive(const char* filter) const {
    const auto result = plan_conjunctive_filter(walk(J(filter), 0).value(), indexes, universe);
    EXPECT_TRUE(result.has_value()) << filter << ": " << result.error().message;
    return result.value_or(std::nullopt);
  }
};

IdSet range(std::size_t from, std::size_t to) {
  IdSet out;
  for (std::size_t i = from; i < to; ++i) out.insert(doc_id(i));
  return out;
}

TEST(FilterPlanner, WorkedExamples) {
  const std::nullopt_t none = std::nullopt;
  // 95 red, 5 blue: 16 x 5 = 80 < 95, an unverified denylist of the blue ones.
  EXPECT_EQ(Index(100, {{"color", "red", 0, 95}, {"color", "blue", 95, 100}})
                .plan(R"({"color": {"$ne": "blue"}})"),
            MetadataFilterPlan(Scan{none, none, range(95, 100), false}));
  // 94 red, 6 blue: 96 is not below 94; 3 x 94 > 200, a predicate scan.
  EXPECT_EQ(Index(100, {{"color", "red", 0, 94}, {"color", "blue", 94, 100}})
                .plan(R"({"color": {"$ne": "blue"}})"),
            MetadataFilterPlan(Scan{94, 6, none, false}));
  // 60 red: 180 <= 200, the exact allowlist; 67 red: 201 > 200, a scan.
  EXPECT_EQ(Index(100, {{"color", "red", 0, 60}}).plan(R"({"color": "red"})"),
            MetadataFilterPlan(Allowlist{range(0, 60)}));
  EXPECT_EQ(Index(100, {{"color", "red", 0, 67}}).plan(R"({"color": "red"})"),
            MetadataFilterPlan(Scan{67, 33, none, false}));
  // Exactly two thirds is not more than two thirds.
  EXPECT_EQ(Index(3, {{"color", "red", 0, 2}}).plan(R"({"color": "red"})"),
            MetadataFilterPlan(Allowlist{range(0, 2)}));
  // Nothing matches; everything matches; an empty index matches nothing.
  EXPECT_EQ(Index(100, {{"color", "blue", 0, 50}}).plan(R"({"color": "red"})"),
            MetadataFilterPlan(Allowlist{}));
  EXPECT_EQ(Index(100, {}).plan(R"({"color": {"$exists": false}})"),
            MetadataFilterPlan(Scan{100, 0, IdSet{}, true}));
  EXPECT_EQ(Index(0, {}).plan(R"({"color": {"$exists": false}})"), MetadataFilterPlan(Allowlist{}));
  // Two equalities: no conjunctive plan, no count, no failing probe.
  EXPECT_EQ(Index(100, {{"color", "red", 0, 95}, {"size", "L", 50, 90}})
                .plan(R"({"color": "red", "size": "L"})"),
            MetadataFilterPlan(Allowlist{range(50, 90)}));
}

TEST(FilterPlanner, DenylistBoundFallsBackToTheMatchingProbeThenToNone) {
  const std::nullopt_t none = std::nullopt;
  // A one-element "$or" of a conjunction: no count, matching probe 100 (a
  // exists everywhere), failing probe |b = y|. 16 x 6 = 96 < 100 gives the
  // denylist; 16 x 7 = 112 does not, and without a count the plan is exact.
  const char* filter = R"({"$or": [{"a": {"$exists": true}, "b": {"$ne": "y"}}]})";
  EXPECT_EQ(Index(100, {{"a", "x", 0, 100}, {"b", "y", 0, 6}}).plan(filter),
            MetadataFilterPlan(Scan{none, none, range(0, 6), false}));
  EXPECT_EQ(Index(100, {{"a", "x", 0, 100}, {"b", "y", 0, 7}}).plan(filter),
            MetadataFilterPlan(Allowlist{range(7, 100)}));
  // Neither count nor matching probe: any failing probe below 2^60 will do.
  // The "$or" fails only where both elements fail; the smaller probe is b's.
  EXPECT_EQ(Index(100, {{"a", "x", 0, 40}, {"b", "y", 30, 35}})
                .plan(R"({"$or": [{"a": {"$ne": "x"}}, {"b": {"$ne": "y"}}]})"),
            MetadataFilterPlan(Scan{none, none, range(30, 35), false}));
}

TEST(FilterConjunctivePlanner, WorkedExamples) {
  const std::nullopt_t none = std::nullopt;
  {
    // a is selective and 16 x 10 < 500: candidates.
    const Index index(1000, {{"a", "x", 0, 10}, {"b", "y", 500, 1000}});
    EXPECT_EQ(index.conjunctive(R"({"a": "x", "b": "y"})"),
              MetadataFilterPlan(PredicateCandidates{range(0, 10)}));
    EXPECT_EQ(index.conjunctive(R"({"$and": [{"a": "x"}, {"b": "y"}]})"),
              MetadataFilterPlan(PredicateCandidates{range(0, 10)}));
    EXPECT_EQ(index.conjunctive(R"({"$and": [{"a": "x"}]})"), none);
    EXPECT_EQ(index.conjunctive(R"({"a": "x"})"), none);
  }
  {
    // 160 is not below 150, and equalities have no failing probes.
    const Index index(1000, {{"a", "x", 0, 10}, {"b", "y", 5, 155}});
    EXPECT_EQ(index.conjunctive(R"({"a": "x", "b": "y"})"), none);
    EXPECT_EQ(index.plan(R"({"a": "x", "b": "y"})"), MetadataFilterPlan(Allowlist{range(5, 10)}));
  }
  {
    // Both conjuncts rarely fail: the union of their failing probes.
    const Index index(1000, {{"a", "x", 0, 5}, {"b", "y", 3, 11}});
    EXPECT_EQ(index.conjunctive(R"({"a": {"$ne": "x"}, "b": {"$ne": "y"}})"),
              MetadataFilterPlan(Scan{none, none, range(0, 11), false}));
  }
  {
    // status is exact with m = 900; cost 100 + 30 = 130, 260 < 900: the
    // complement of active plus the free documents, an exact denylist.
    const Index index(
        1000,
        {{"status", "active", 0, 900}, {"status", "gone", 900, 1000}, {"tier", "free", 880, 910}});
    const IdSet denylist = range(880, 1000);
    EXPECT_EQ(index.conjunctive(R"({"status": "active", "tier": {"$ne": "free"}})"),
              MetadataFilterPlan(Scan{880, 120, denylist, true}));
  }
  {
    // color is selective but 16 x 400 >= 980; the exact denylist fails its cost test;
    // color has no failing probe: anchor red, knockout XL.
    const Index index(1000, {{"color", "red", 0, 400}, {"size", "XL", 390, 410}});
    EXPECT_EQ(index.conjunctive(R"({"color": "red", "size": {"$ne": "XL"}})"),
              MetadataFilterPlan(AnchorKnockout{range(0, 400), range(390, 410)}));
  }
}

TEST(FilterConjunctivePlanner, ExactDenylistChecksInexactFailingProbes) {
  // The "$or" conjunct's failing probe is one element's failing set, which
  // may hold documents that satisfy the other element: the index check
  // keeps only the documents that truly fail.
  const Index index(1000,
                    {{"status", "active", 0, 950}, {"a", "x", 940, 960}, {"b", "y", 945, 1000}});
  const auto plan = index.conjunctive(
      R"({"status": "active", "$or": [{"a": {"$ne": "x"}}, {"b": {"$ne": "y"}}]})");
  ASSERT_TRUE(plan.has_value());
  // Failing the $or: a = x and b = y, documents 945..959.
  EXPECT_EQ(*plan, MetadataFilterPlan(Scan{945, 55, range(945, 1000), true}));
}

TEST(FilterConjunctivePlanner, PostingsIndexChecksAndExactness) {
  const Index index(10, {{"a", "x", 0, 4}, {"a", "y", 4, 10}, {"b", "z", 2, 6}, {"n", "5", 0, 3}});
  const auto posting = [&](const char* f) {
    return matching_posting_for_filter(walk(J(f), 0).value(), index.indexes, index.universe)
        .value();
  };
  EXPECT_TRUE(posting(R"({"a": "x"})").is_shared());
  EXPECT_EQ(posting(R"({"a": "x"})").ids(), range(0, 4));
  EXPECT_EQ(posting(R"({"a": "w"})").ids(), IdSet{});
  EXPECT_EQ(posting(R"({"a": {"$in": ["x", "y"]}})").ids(), range(0, 10));
  EXPECT_EQ(posting(R"({"$or": [{"a": "x"}, {"b": "z"}]})").ids(), range(0, 6));
  EXPECT_EQ(posting(R"({"n": {"$lt": 6}})").ids(), range(0, 3));
  EXPECT_TRUE(posting(R"({"b": {"$exists": true}})").is_shared());
  EXPECT_TRUE(posting(R"({"a": {"$exists": false}})").ids().empty());
  EXPECT_TRUE(posting(R"({"b": {"$exists": false}})").is_none());
  EXPECT_TRUE(posting(R"({"a": "x", "b": "z"})").is_none());
  EXPECT_TRUE(posting(R"({"$not": {"a": "x"}})").is_none());
  EXPECT_TRUE(posting(R"({"$or": [{"a": "x"}, {"$not": {"b": "z"}}]})").is_none());
  EXPECT_TRUE(posting(R"({"a": {"$ne": "x"}})").is_none());

  const auto exact = [&](const char* f) {
    return filter_matching_probe_is_exact(walk(J(f), 0).value(), index.indexes, index.universe)
        .value();
  };
  EXPECT_TRUE(exact(R"({"a": "x"})"));
  EXPECT_TRUE(exact(R"({"a": {"$gt": "1"}})"));
  EXPECT_TRUE(exact(R"({"$and": [{"a": {"$in": ["x"]}}]})"));
  EXPECT_FALSE(exact(R"({"a": {"$ne": "x"}})"));
  EXPECT_FALSE(exact(R"({"a": {"$gt": "1", "$lt": "9"}})"));
  EXPECT_FALSE(exact(R"({"a": "x", "b": "z"})"));
  EXPECT_FALSE(exact(R"({"$not": {"a": "x"}})"));

  const auto failing_exact = [&](const char* f) {
    return filter_failing_materialization_is_exact(walk(J(f), 0).value());
  };
  EXPECT_TRUE(failing_exact(R"({"a": "x", "b": {"$ne": "z"}})"));
  EXPECT_TRUE(failing_exact(R"({"$and": [{"a": "x"}], "$or": [{"b": "z"}]})"));
  EXPECT_FALSE(failing_exact(R"({"$or": [{"a": "x"}, {"b": "z"}]})"));
  EXPECT_FALSE(failing_exact(R"({"$not": {"a": "x"}})"));

  const auto check = [&](const char* id, const char* f) {
    return indexed_filter_matches_document(id, walk(J(f), 0).value(), index.indexes).value();
  };
  EXPECT_TRUE(check("d1", R"({"a": "x", "n": {"$gte": 5}})"));
  EXPECT_FALSE(check("d5", R"({"n": {"$lt": 100}})"));
  EXPECT_TRUE(check("d5", R"({"n": {"$exists": false}, "b": {"$in": ["q", "z"]}})"));
  EXPECT_FALSE(check("d7", R"({"$or": [{"b": "z"}, {"a": {"$nin": ["y"]}}]})"));
}

TEST(FilterPlanner, PassesOnErrorsOfFiltersWalkNeverProduces) {
  const Index index(10, {{"a", "x", 0, 4}});
  EXPECT_EQ(plan_metadata_filter(J(R"({"a": 1})"), index.indexes, index.universe).error(),
            CoreError::invalid_argument("validated field spec must be a string or operator map"));
  EXPECT_EQ(plan_conjunctive_filter(J(R"({"$and": {}})"), index.indexes, index.universe).error(),
            CoreError::invalid_argument("validated $and must be a list"));
  EXPECT_EQ(plan_conjunctive_filter(J(R"([])"), index.indexes, index.universe).error(),
            CoreError::invalid_argument("validated filter must be an object"));
}

// Whatever plan is chosen, applying it as the vector layer does yields
// exactly the documents on which the predicate holds.
TEST(FilterPlannerProperty, EveryPlanSelectsExactlyTheMatchingDocuments) {
  std::array<int, 6> seen{};  // allowlist, scan+exact, scan+unverified, scan, candidates, anchor
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    testing::RandomFilters random(seed);
    const auto docs = random.documents(seed % 3 == 0 ? 40 : 120, seed % 3 != 0);
    const auto [indexes, universe] = build_field_indexes(docs);
    const auto holds = [&](const std::string& id, const json::Value& f) {
      return matches_metadata_filter(docs.at(id), f).value();
    };
    for (int i = 0; i < 250; ++i) {
      const json::Value f = walk(random.filter(), 0).value();
      IdSet expected;
      for (const auto& [id, metadata] : docs) {
        if (holds(id, f)) expected.insert(id);
      }
      const auto plan = plan_metadata_filter(f, indexes, universe);
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      IdSet selected;
      if (const auto* allow = std::get_if<Allowlist>(&*plan)) {
        ++seen[0];
        selected = allow->ids;
      } else if (const auto* scan = std::get_if<Scan>(&*plan)) {
        if (scan->denylist) {
          ++seen[scan->denylist_exact ? 1 : 2];
          IdSet denylist;
          for (const std::string& id : *scan->denylist) {
            // An unverified denylist is first narrowed to failing documents.
            if (scan->denylist_exact || !holds(id, f)) denylist.insert(id);
          }
          if (scan->denylist_exact) {
            ASSERT_EQ(denylist.size(), *scan->denylist == denylist ? denylist.size() : 0u);
            for (const std::string& id : denylist) ASSERT_FALSE(holds(id, f));
          }
          selected = difference(universe, denylist);
        } else {
          ++seen[3];
          ASSERT_TRUE(scan->matching_count && scan->failing_count);
          for (const std::string& id : universe) {
            if (holds(id, f)) selected.insert(id);
          }
          ASSERT_EQ(*scan->matching_count, selected.size());
          ASSERT_EQ(*scan->failing_count, universe.size() - selected.size());
        }
      } else if (const auto* candidates = std::get_if<PredicateCandidates>(&*plan)) {
        ++seen[4];
        for (const std::string& id : candidates->ids) {
          if (holds(id, f)) selected.insert(id);
        }
      } else {
        ++seen[5];
        const auto& anchor = std::get<AnchorKnockout>(*plan);
        for (const std::string& id : anchor.anchor) {
          if (!anchor.knockout.contains(id) || holds(id, f)) selected.insert(id);
        }
      }
      ASSERT_EQ(selected, expected) << "seed " << seed << " filter " << i;

      // The index check agrees with the predicate on every document.
      for (const std::string& id : universe) {
        ASSERT_EQ(indexed_filter_matches_document(id, f, indexes).value(), holds(id, f));
      }
    }
  }
  for (std::size_t kind = 0; kind < seen.size(); ++kind) {
    EXPECT_GT(seen[kind], 0) << "plan kind " << kind << " never chosen";
  }
}

}  // namespace
}  // namespace mirldb::filter::plan

namespace mirldb::filter::plan {
namespace {

// Wraps `inner` in `levels` logical operators, cycling through "$not",
// "$and" and "$or", each holding one filter.
json::Value nest(json::Value inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    json::Object wrapper;  // moves only: copying would make this quadratic
    if (i % 3 == 0) {
      wrapper.push_back({"$not", std::move(inner)});
    } else {
      json::Array list;
      list.push_back(std::move(inner));
      wrapper.push_back({i % 3 == 1 ? "$and" : "$or", json::Value(std::move(list))});
    }
    inner = json::Value(std::move(wrapper));
  }
  return inner;
}

// Destroys a deep chain iteratively; the value's own destructor recurses.
void dismantle(json::Value value) {
  while (value.is_object() && !value.as_object().empty()) {
    json::Value inner = std::move(value.as_object().front().value);
    if (inner.is_array()) {
      json::Value element = std::move(inner.as_array().front());
      inner = std::move(element);
    }
    value = std::move(inner);
  }
}

TEST(FilterNesting, DeepestValidFilterWorksEverywhere) {
  const Index index(20, {{"a", "1", 0, 7}, {"a", "2", 7, 12}});
  const json::Value f = walk(nest(J(R"({"a": {"$gte": 2}})"), 32), 0).value();
  IdSet expected;
  for (const std::string& id : index.universe) {
    Metadata metadata;
    if (const IdSet* ones = index.indexes.at("a").posting("1"); ones->contains(id)) {
      metadata["a"] = "1";
    } else if (index.indexes.at("a").posting("2")->contains(id)) {
      metadata["a"] = "2";
    }
    if (matches_metadata_filter(metadata, f).value()) expected.insert(id);
  }
  // 32 levels, 11 of them "$not": an odd count negates "a >= 2".
  EXPECT_EQ(expected.size(), 15u);
  EXPECT_EQ(resolve_filter(f, index.indexes, index.universe).value(), expected);
  EXPECT_EQ(count_node(f, index.indexes, index.universe).value(), Count(15));
  for (Side side : {Side::kMatching, Side::kFailing}) {
    const ProbeSize size = probe_info(f, side, index.indexes, index.universe).value();
    if (size) {
      EXPECT_TRUE(materialize_probe(f, side, index.indexes, index.universe).has_value());
    }
  }
  EXPECT_TRUE(plan_metadata_filter(f, index.indexes, index.universe).has_value());
  EXPECT_TRUE(indexed_filter_matches_document("d0", f, index.indexes).has_value());
}

TEST(FilterNesting, FiltersBuiltDeeperThanWalkAllowsAreRefused) {
  const Index index(20, {{"a", "1", 0, 7}});
  json::Value f = nest(J(R"({"a": "1"})"), 100000);
  const CoreError too_deep = CoreError::invalid_argument("validated filter is nested too deeply");
  EXPECT_EQ(matches_metadata_filter(Metadata{}, f).error(), too_deep);
  EXPECT_EQ(resolve_filter(f, index.indexes, index.universe).error(), too_deep);
  EXPECT_EQ(count_node(f, index.indexes, index.universe).error(), too_deep);
  EXPECT_EQ(probe_info(f, Side::kFailing, index.indexes, index.universe).error(), too_deep);
  // Choosing a child passes over children whose size fails, so the refusal
  // may surface as a missing probe; either way it is an error.
  EXPECT_FALSE(materialize_probe(f, Side::kFailing, index.indexes, index.universe).has_value());
  EXPECT_EQ(plan_metadata_filter(f, index.indexes, index.universe).error(), too_deep);
  EXPECT_EQ(indexed_filter_matches_document("d0", f, index.indexes).error(), too_deep);
  EXPECT_FALSE(filter_failing_materialization_is_exact(f));
  // Thirty-three levels is already too deep.
  json::Value just_over = nest(J(R"({"a": "1"})"), 33);
  EXPECT_EQ(resolve_filter(just_over, index.indexes, index.universe).error(), too_deep);
  dismantle(std::move(f));
}

}  // namespace
}  // namespace mirldb::filter::plan
