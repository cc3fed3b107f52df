/*
 * Checks how a VectorOnlyIndex turns a JSON filter into a query plan: unrestricted, nothing
 * matches, a list of candidate chunks, or a predicate to test on hits. The table tests fill an
 * index through write_document, parse filter text and compare the plan or the error with values
 * worked out from the fixture. Other tests enter the planning steps directly, with scan results,
 * id sets and hits built by hand. The last one generates filters and compares resolve_filter and
 * query_filter_plan with a document-by-document evaluation of the same predicate.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::engine {
namespace {

using testing::parse_json;
using testing::unit;
using testing::write_document;
namespace qp = query_filter_plan;

constexpr std::uint64_t kDim = 8;

// Documents d0..d<n-1>; d<i> has chunks d<i>:0 .. d<i>:<i % 3> (d0 has one),
// color red when i % 5 == 0 else blue, and size i % 4 (absent when 3).
VectorOnlyIndex fixture(std::size_t n) {
  VectorOnlyIndex index(testing::index_options(kDim));
  // Many expected values below rest on fixture(6): d0 and d5 are red, and the chunk counts of d0
  // to d5 are 1, 2, 3, 1, 2, 3. Changing a modulus here means reworking those tables.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "d" + std::to_string(i);
    filter::Metadata metadata = {{"color", i % 5 == 0 ? "red" : "blue"}};
    if (i % 4 != 3) metadata["size"] = std::to_string(i % 4);
    std::vector<testing::ChunkSpec> chunks;
    for (std::size_t c = 0; c <= i % 3; ++c) {
      chunks.push_back({id + ":" + std::to_string(c), unit(kDim, i + c)});
    }
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A refused
    // write is reported, but the fixture is still returned.
    EXPECT_TRUE(write_document(index, id, metadata, chunks).has_value());
  }
  return index;
}

// Passes a non-null pointer whatever the text, so "null" reaches the planner as a JSON null and is
// refused. A query without a filter is a null pointer, which the tests pass directly. The parsed
// filter dies on return, so a plan has to own what it keeps of it.
CoreResult<QueryFilterPlan> plan(const VectorOnlyIndex& index, std::string_view filter_text) {
  const json::Value filter = parse_json(filter_text);
  return index.query_filter_plan(&filter);
}

TEST(QueryFilterPlanning, MessagesOfRefusedFilters) {
  const VectorOnlyIndex index = fixture(6);
  struct Case {
    const char* filter;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"null", "filter must be an object"},
      {"[1]", "filter must be an object"},
      {"{}", "filter must be a non-empty object"},
      {R"({"metadata": {}})", "filter must be a non-empty object"},
      {R"({"metadata": null})", "filter must be an object"},
      {R"({"metadata": ["a"]})", "filter must be an object"},
      {R"({"metadata": "a"})", "filter must be an object"},
      {R"({"document_ids": "d1"})", "document_ids filter must be a list"},
      {R"({"document_ids": []})", "document_ids filter must not be empty"},
      {R"({"document_ids": ["d1", 3]})", "document_ids filter entries must be strings"},
      {R"({"document_ids": ["d1", " \t"]})", "document_ids filter entries must be non-blank"},
      {R"({"document_ids": ["\u3000\u00a0"]})", "document_ids filter entries must be non-blank"},
      {R"({"document_ids": [""], "metadata": {"color": "red"}})",
       "document_ids filter entries must be non-blank"},
  };
  for (const Case& c : cases) {
    auto planned = plan(index, c.filter);
    ASSERT_FALSE(planned.has_value()) << c.filter;
    EXPECT_EQ(planned.error(), CoreError::invalid_argument(c.message)) << c.filter;
  }
}

TEST(QueryFilterPlanning, FormsOfThePlan) {
  const VectorOnlyIndex index = fixture(6);
  // A null pointer means no filter: every document is admitted and the plan carries the document
  // count, 0 for an empty index.
  EXPECT_EQ(*index.query_filter_plan(nullptr), QueryFilterPlan(qp::Unrestricted{6}));
  const VectorOnlyIndex empty(testing::index_options(kDim));
  EXPECT_EQ(*empty.query_filter_plan(nullptr), QueryFilterPlan(qp::Unrestricted{0}));

  struct Case {
    const char* filter;
    QueryFilterPlan expected;
  };
  // The number in Candidates counts documents, not chunks: d4 and d1 give four chunk ids and 2.
  // Chunk ids come in document order whatever order the filter names them in. A filter that holds
  // for all six documents reduces to Unrestricted, and when both parts are present their results
  // are intersected: d0, d1, d5 with red leaves d0 and d5.
  const std::vector<Case> cases = {
      // Repeats collapse, unknown ids are dropped.
      {R"({"document_ids": ["d2", "d2", "zz"]})", qp::Candidates{{"d2:0", "d2:1", "d2:2"}, 1}},
      {R"({"document_ids": ["d4", "d1"]})", qp::Candidates{{"d1:0", "d1:1", "d4:0", "d4:1"}, 2}},
      // Ids that are no documents match nothing, never everything.
      {R"({"document_ids": ["zz", "d9"]})", qp::NothingMatches{}},
      {R"({"document_ids": [" d1"]})", qp::NothingMatches{}},
      // A key besides the two structured ones makes the object bare:
      // "document_ids" is then a metadata field that no document has.
      {R"({"document_ids": "d1", "color": "blue"})", qp::NothingMatches{}},
      {R"({"color": {"$exists": true}})", qp::Unrestricted{6}},
      {R"({"metadata": {"color": {"$in": ["red", "blue"]}}})", qp::Unrestricted{6}},
      {R"({"color": "green"})", qp::NothingMatches{}},
      {R"({"color": "red"})", qp::Candidates{{"d0:0", "d5:0", "d5:1", "d5:2"}, 2}},
      {R"({"document_ids": ["d0", "d1", "d5"], "metadata": {"color": "red"}})",
       qp::Candidates{{"d0:0", "d5:0", "d5:1", "d5:2"}, 2}},
      {R"({"document_ids": ["d1"], "metadata": {"color": "red"}})", qp::NothingMatches{}},
  };
  for (const Case& c : cases) {
    auto planned = plan(index, c.filter);
    // The streamed error() is evaluated only when the assertion fails, which is the one case where
    // an error exists to read.
    ASSERT_TRUE(planned.has_value()) << c.filter << ": " << planned.error();
    EXPECT_EQ(*planned, c.expected) << c.filter;
  }
}

// With 30 documents the red ones are d0, d5, d10, d15, d20 and d25, so blue matches 24 and fails
// 6.
TEST(QueryFilterPlanning, MostlyMatchingPredicateIsTestedPerHit) {
  const VectorOnlyIndex index = fixture(30);
  auto planned = plan(index, R"({"color": "blue"})");
  ASSERT_TRUE(planned.has_value());
  const auto* predicate = std::get_if<qp::Predicate>(&*planned);
  ASSERT_NE(predicate, nullptr);
  EXPECT_EQ(predicate->matching_count, 24u);
  EXPECT_EQ(predicate->failing_count, 6u);
  // The denylist is optional in this form, so it is checked only when present. Looking ids up with
  // at() makes an entry that is no document throw and fail the test.
  if (predicate->denylist) {
    for (const std::string& id : *predicate->denylist)
      EXPECT_EQ(index.documents.at(id).metadata.at("color"), "red");
  }
}

// A Scan is built here as matching count, failing count, denylist and whether that denylist is
// exact. Without a denylist both counts are required, and each missing one has its own message.
TEST(QueryFilterPlanning, CompletionOfScanPlans) {
  VectorOnlyIndex index = fixture(6);
  const json::Value red = *filter::walk(parse_json(R"({"color": "red"})"), 0);
  using filter::plan::Scan;
  EXPECT_EQ(index.complete_metadata_filter_plan(red, Scan{std::nullopt, 1, {}, false}).error(),
            CoreError::invalid_argument("predicate plan missing matching count"));
  EXPECT_EQ(index.complete_metadata_filter_plan(red, Scan{1, std::nullopt, {}, false}).error(),
            CoreError::invalid_argument("predicate plan missing failing count"));
  // A matching count of 0 becomes an empty id list rather than a predicate that would be tested on
  // hits only to reject them.
  EXPECT_EQ(*index.complete_metadata_filter_plan(red, Scan{0, 6, {}, false}),
            FilterPlan(filter_plan::DocumentIds{}));
  // A non-exact denylist keeps only the members known to fail (d1 is blue,
  // zz is no document) and sets the counts from it.
  auto completed = index.complete_metadata_filter_plan(
      red, Scan{{}, {}, filter::IdSet{"d0", "d1", "zz"}, false});
  // Traced: d0 is red, so it leaves the denylist; d1 and zz stay. Failing is then 2 and matching 6
  // - 2 = 4, whatever the true number of red documents.
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(*completed, FilterPlan(filter_plan::Predicate{4, 2, red, filter::IdSet{"d1", "zz"}}));
  // An exact one is taken as it is; nothing left to match gives no documents.
  auto exact = index.complete_metadata_filter_plan(
      red, Scan{{}, {}, filter::IdSet{"d0", "d1", "d2", "d3", "d4", "d5"}, true});
  // All six documents are denied, so matching is 6 - 6 = 0. The red d0 and d5 stay denied because
  // an exact list is not tested again.
  EXPECT_EQ(*exact, FilterPlan(filter_plan::DocumentIds{}));
}

TEST(QueryFilterPlanning, ExactDenylistIsSubtractedWithoutTests) {
  const VectorOnlyIndex index = fixture(6);
  // Evaluating this predicate would fail: it never came from the validator.
  const json::Value unvalidated = parse_json("[1]");
  // Three candidates against a matching count of 2 take the subtraction path, so the result is d1,
  // d2, d3 without d2. Success also proves that the predicate was not evaluated, since it cannot
  // be.
  auto intersected = index.intersect_id_candidates(
      {"d1", "d2", "d3"}, filter_plan::Predicate{2, 4, unvalidated, filter::IdSet{"d2"}});
  ASSERT_TRUE(intersected.has_value());
  EXPECT_EQ(intersected->ids, (filter::IdSet{"d1", "d3"}));
  // A restriction smaller than the matching count is tested member by member.
  EXPECT_FALSE(index
                   .intersect_id_candidates(
                       {"d1"}, filter_plan::Predicate{2, 4, unvalidated, filter::IdSet{"d2"}})
                   .has_value());
}

TEST(QueryFilterPlanning, PassingPrefixPoolStopsAtThePool) {
  const VectorOnlyIndex index = fixture(6);
  const json::Value red = *filter::walk(parse_json(R"({"color": "red"})"), 0);
  // In order: d0 passes, d1 is blue, zz is no document, d5 passes twice. The hits are already
  // ranked by score, and the pool must keep that order.
  const std::vector<VectorSearchHit> hits = {{"d0:0", "d0", 1, 0.9f},
                                             {"d1:0", "d1", 2, 0.8f},
                                             {"zz:0", "zz", 3, 0.75f},
                                             {"d5:0", "d5", 4, 0.7f},
                                             {"d5:1", "d5", 5, 0.6f}};
  auto pool = index.passing_prefix_pool(hits, red, 2);
  ASSERT_TRUE(pool.has_value());
  // The second pass fills the pool of 2, so d5:1 is left out although it would pass. The unknown
  // zz is skipped without an error.
  EXPECT_EQ(*pool, (std::vector<VectorSearchHit>{hits[0], hits[3]}));
  EXPECT_TRUE(index.passing_prefix_pool(hits, parse_json("[1]"), 0)->empty());
  // A pool of 0 returns before any test, so even a predicate that cannot be evaluated gives an
  // empty result. A pool of 1 has to test the first hit and reports the failure.
  EXPECT_FALSE(index.passing_prefix_pool(hits, parse_json("[1]"), 1).has_value());
}

// Random filters over random metadata: every plan form admits exactly the
// documents on which the predicate holds.
TEST(QueryFilterPlanning, PlansAgreeWithThePredicateOnRandomFilters) {
  // The fixed seed gives the same stream of numbers on each run. Adding or removing an rng() call
  // shifts all later cases.
  std::mt19937 rng(7);
  const std::vector<std::string> fields = {"color", "size", "tag"};
  const std::vector<std::string> values = {"red", "blue", "1", "2", "10"};
  auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
  auto scalar_filter = [&]() -> std::string {
    const std::string field = pick(fields);
    switch (rng() % 6) {
      case 0:
        return "{\"" + field + "\": \"" + pick(values) + "\"}";
      case 1:
        return "{\"" + field + "\": {\"$ne\": \"" + pick(values) + "\"}}";
      case 2:
        return "{\"" + field + "\": {\"$in\": [\"" + pick(values) + "\", \"" + pick(values) +
               "\"]}}";
      case 3:
        return "{\"" + field + "\": {\"$exists\": " + (rng() % 2 ? "true" : "false") + "}}";
      case 4:
        return "{\"" + field + "\": {\"$gte\": \"" + pick(values) + "\"}}";
      default:
        return "{\"" + field + "\": {\"$nin\": [\"" + pick(values) + "\"]}}";
    }
  };
  for (int round = 0; round < 6; ++round) {
    VectorOnlyIndex index(testing::index_options(kDim));
    // Between 5 and 64 documents, so that small and larger indexes are both planned for.
    const std::size_t n = 5 + rng() % 60;
    for (std::size_t i = 0; i < n; ++i) {
      filter::Metadata metadata;
      for (const std::string& field : fields) {
        // About one document in four lacks a given field, which exercises $exists, $ne and $nin on
        // absent values. Otherwise two times in three the value is red for an even i and blue for
        // an odd one, so some values are common and others rare.
        if (rng() % 4 != 0) metadata[field] = rng() % 3 == 0 ? pick(values) : values[i % 2];
      }
      ASSERT_TRUE(write_document(index, "d" + std::to_string(i), metadata,
                                 {{"d" + std::to_string(i) + ":0", unit(kDim, i)}})
                      .has_value());
    }
    for (int f = 0; f < 60; ++f) {
      std::string metadata_text = scalar_filter();
      if (rng() % 3 == 0)
        metadata_text = "{\"$and\": [" + metadata_text + ", " + scalar_filter() + "]}";
      // This may wrap the $and built just above, giving filters nested two levels deep.
      if (rng() % 4 == 0)
        metadata_text = "{\"$or\": [" + metadata_text + ", " + scalar_filter() + "]}";
      std::string filter_text = metadata_text;
      // Tracks by hand what the document_ids part should admit. Without that part it stays the
      // full set.
      filter::IdSet restriction = index.all_document_ids;
      if (rng() % 2 == 0) {
        std::string list;
        restriction.clear();
        for (int k = 0, m = 1 + static_cast<int>(rng() % n); k < m; ++k) {
          // Drawing from n + 3 numbers yields ids up to d<n+2>, of which the last three do not
          // exist. They go into the filter text but not into the restriction; repeats go into the
          // text again and collapse in the set.
          const std::string id = "d" + std::to_string(rng() % (n + 3));
          list += (list.empty() ? "\"" : ", \"") + id + "\"";
          if (index.all_document_ids.count(id)) restriction.insert(id);
        }
        filter_text = "{\"document_ids\": [" + list + "], \"metadata\": " + metadata_text + "}";
      }
      // The expected set is computed from the metadata part alone, applied to each restricted
      // document, so it does not depend on the planner.
      const json::Value predicate = *filter::walk(parse_json(metadata_text), 0);
      filter::IdSet expected;
      for (const std::string& id : restriction) {
        if (*filter::matches_metadata_filter(index.documents.at(id).metadata, predicate)) {
          expected.insert(id);
        }
      }
      const json::Value filter_value = parse_json(filter_text);
      auto resolved = index.resolve_filter(&filter_value);
      ASSERT_TRUE(resolved.has_value()) << filter_text << ": " << resolved.error();
      EXPECT_EQ(*resolved, expected) << filter_text;

      auto planned = index.query_filter_plan(&filter_value);
      ASSERT_TRUE(planned.has_value()) << filter_text;
      if (const auto* unrestricted = std::get_if<qp::Unrestricted>(&*planned)) {
        EXPECT_EQ(expected, index.all_document_ids) << filter_text;
        EXPECT_EQ(unrestricted->document_count, expected.size()) << filter_text;
      } else if (std::holds_alternative<qp::NothingMatches>(*planned)) {
        EXPECT_TRUE(expected.empty()) << filter_text;
      } else if (const auto* candidates = std::get_if<qp::Candidates>(&*planned)) {
        // Compares whole vectors, so the order of the chunk ids is checked as well as their
        // membership.
        EXPECT_EQ(candidates->chunk_ids, index.chunk_ids_for_documents(expected)) << filter_text;
        EXPECT_EQ(candidates->document_count, expected.size()) << filter_text;
      } else {
        const auto& per_hit = std::get<qp::Predicate>(*planned);
        // Both counts refer to the whole index, so together they give n even when document_ids
        // narrowed the filter.
        EXPECT_EQ(per_hit.matching_count, expected.size()) << filter_text;
        EXPECT_EQ(per_hit.failing_count, n - expected.size()) << filter_text;
        if (per_hit.denylist) {
          // Checks one direction only: a denied document must not match. The denylist may leave
          // out documents that fail.
          for (const std::string& id : *per_hit.denylist) EXPECT_EQ(expected.count(id), 0u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirldb::engine
