/*
 * Checks vector queries against references computed the slow way: the full quantized ranking cut
 * to the passing documents, or exact dot products. The fixture tests share one plain and one
 * rescoring index over the same 2000 documents; tests that write, rotate or unload an index build
 * their own. From filter plans, row postings and pool sizes the tests move on to error order, the
 * exact scan, rescoring and ANN clusters. The last one mixes engine writes with queries and
 * requires the plain, batched and generally planned answers to agree after each round.
 */
#include "mirldb-core/src/engine/vector_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/pool.h"
#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/engine/batch_query.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/vector/pending_row.h"
#include "mirldb-core/src/vector/rescore.h"
#include "mirldb-core/tests/engine_vector_query_fixture.h"

namespace mirldb::engine {
namespace {

using namespace query_testing;

constexpr std::size_t kDim = 16;
// Two thousand documents hold 2200 chunks, since every tenth has two. It is also the smallest
// round size at which the rarest field value, one in a thousand, selects two documents.
constexpr std::size_t kDocs = 2000;

// Has no store directory, so the queries that use it work from what the index holds in memory.
const VectorQueryContext kInMemory{};

// Keyed by chunk id, so that a hit leads straight to the original vector its exact score is
// computed from.
std::map<std::string, std::vector<float>> chunk_vectors(const std::vector<Doc>& docs) {
  std::map<std::string, std::vector<float>> out;
  for (const Doc& doc : docs) {
    for (std::size_t c = 0; c < doc.chunks.size(); ++c) out[chunk_id(doc.id, c)] = doc.chunks[c];
  }
  return out;
}

// Counts chunks and not documents, because hits are chunks: doc00040 alone can give two.
std::size_t chunk_count(const std::vector<Doc>& docs, const std::set<std::string>& ids) {
  std::size_t n = 0;
  for (const Doc& doc : docs) n += ids.count(doc.id) ? doc.chunks.size() : 0;
  return n;
}

// One plain and one rescoring index over the same documents, shared by the
// tests of this file (queries do not change them beyond their lazy slots).
class VectorQueryTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The suite owns the four objects through raw pointers and frees them
  // in TearDownTestSuite, so no test may delete or replace them.
  static void SetUpTestSuite() {
    docs_ = new std::vector<Doc>(random_docs(kDocs, kDim, 1));
    vectors_ = new std::map<std::string, std::vector<float>>(chunk_vectors(*docs_));
    plain_ = new VectorOnlyIndex(options(kDim));
    store(*plain_, *docs_);
    rescoring_ = new VectorOnlyIndex(options(kDim, true));
    store(*rescoring_, *docs_);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete rescoring_;
    delete vectors_;
    delete docs_;
  }

  // The same seed gives the same vectors, so the plain and the rescoring index are asked identical
  // questions.
  static std::vector<std::vector<float>> queries(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(random_vector(rng, kDim));
    return out;
  }

  // The quantized ranking of every row, cut to the passing documents' top k.
  static std::vector<std::pair<float, std::string>> plain_reference(
      const std::vector<float>& query, std::uint64_t k, const std::set<std::string>& passing) {
    // Asking for as many hits as there are rows gives the complete ranking, which needs no filter
    // support from the search.
    const SpindrelNativeIndex* native = *plain_->spindrel_index();
    auto all = *native->search(query, native->row_count(), {});
    std::vector<std::pair<float, std::string>> out;
    // Walks from the best hit down and stops at k passing ones, so the cut follows the search's
    // own order even among ties.
    for (const VectorSearchHit& hit : all) {
      if (out.size() >= k) break;
      if (passing.count(hit.document_id)) out.emplace_back(hit.score, hit.chunk_id);
    }
    // Sorted by score and chunk id only after the cut, so the result is no longer in rank order.
    // Callers must sort their hits the same way before comparing.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<Doc>* docs_;
  static std::map<std::string, std::vector<float>>* vectors_;
  static VectorOnlyIndex* plain_;
  static VectorOnlyIndex* rescoring_;
};

std::vector<Doc>* VectorQueryTest::docs_ = nullptr;
std::map<std::string, std::vector<float>>* VectorQueryTest::vectors_ = nullptr;
VectorOnlyIndex* VectorQueryTest::plain_ = nullptr;
VectorOnlyIndex* VectorQueryTest::rescoring_ = nullptr;

// The filter on doc00041 mixes an id that does not exist with a tag condition. As 41 % 3 is 2, the
// document has tag "2" and is the only one to pass.
const char* const kFilters[] = {
    nullptr,                                                  // every document
    R"({"p10": "yes"})",                                      // 10%
    R"({"p1": "yes"})",                                       // 1%
    R"({"p01": "yes"})",                                      // 0.1%: two documents
    R"({"document_ids": ["doc00040"]})",                      // one document, two chunks
    R"({"document_ids": ["doc00041", "nope"], "metadata": {"tag": "2"}})",
    R"({"p10": {"$ne": "yes"}})",                             // 90%
    R"({"p01": {"$ne": "yes"}})",                             // all but two
    R"({"tag": {"$in": ["0", "2"]}})",
    R"({"$or": [{"p1": "yes"}, {"tag": "1"}]})",
    R"({"p10": "maybe"})",                                    // nothing
    R"({"tag": {"$exists": true}})",                          // every document, with a filter
};

TEST_F(VectorQueryTest, FilteredQueriesReturnTopKAtEverySelectivity) {
  for (const char* text : kFilters) {
    std::optional<json::Value> filter;
    if (text) filter = json_of(text);
    const json::Value* f = filter ? &*filter : nullptr;
    const std::set<std::string> passing = passing_documents(*docs_, f);
    const std::size_t passing_chunks = chunk_count(*docs_, passing);
    for (bool rescore : {false, true}) {
      VectorOnlyIndex& index = rescore ? *rescoring_ : *plain_;
      // With k of 60 the narrow filters run out: the 20 chunks passing p1 all have to come back,
      // and neither more nor fewer.
      for (std::uint64_t k : {1u, 10u, 60u}) {
        for (const auto& query : queries(3, static_cast<std::uint32_t>(k))) {
          SCOPED_TRACE(testing::Message() << (text ? text : "no filter") << " rescore "
                                          << rescore << " k " << k);
          auto got = query_index_vector(index, kInMemory, query, k, f);
          ASSERT_TRUE(got.has_value()) << got.error();
          // The total counts documents while the hits count chunks. For the filter on doc00040 the
          // total is 1, and k of 10 returns two hits.
          EXPECT_EQ(got->total_considered, passing.size());
          ASSERT_EQ(got->hits.size(), std::min<std::size_t>(k, passing_chunks));
          std::set<std::string> chunks;
          for (const CoreSearchHit& hit : got->hits) {
            EXPECT_TRUE(passing.count(hit.document_id)) << hit.document_id;
            // The insertion fails on a repeated id, so no chunk may be returned twice.
            EXPECT_TRUE(chunks.insert(hit.chunk_id).second) << hit.chunk_id;
            const auto& doc_meta = index.documents.at(hit.document_id).metadata;
            EXPECT_EQ(hit.metadata, doc_meta);
          }
          if (!rescore) {
            std::vector<std::pair<float, std::string>> ranked;
            for (const CoreSearchHit& hit : got->hits) ranked.emplace_back(hit.score, hit.chunk_id);
            // Both sides are sorted by score and chunk id, so this checks which chunks are
            // returned and their scores, but not the order in which the query returned them.
            std::sort(ranked.begin(), ranked.end());
            EXPECT_EQ(ranked, plain_reference(query, k, passing));
            continue;
          }
          // Exact scores in rescored order.
          for (std::size_t i = 0; i < got->hits.size(); ++i) {
            const CoreSearchHit& hit = got->hits[i];
            // Compares the bits and not the values, so the rescored result must be the very float
            // that dot_f32 gives, down to the sign of a zero.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(hit.score),
                      std::bit_cast<std::uint32_t>(
                          vector::dot_f32(query, vectors_->at(hit.chunk_id))));
            // Only the scores must not increase; the order among equal scores is left open here.
            if (i > 0) {
              EXPECT_GE(got->hits[i - 1].score, hit.score);
            }
          }
        }
      }
    }
  }
}

TEST_F(VectorQueryTest, RescoringEqualsExactBruteForceWhenEveryCandidateFits) {
  // Few passing chunks: every one of them is a rescoring candidate, so the
  // answer is the exact top k.
  for (const char* text : {R"({"p1": "yes"})", R"({"p01": "yes"})"}) {
    const json::Value filter = json_of(text);
    const std::set<std::string> passing = passing_documents(*docs_, &filter);
    // At the default oversample of 4.0, top_k 5 gives 20 candidates, just enough for the 20
    // one-chunk documents that pass p1. A larger share of passing documents, or a smaller
    // oversample, would break the premise of the test.
    for (const auto& query : queries(4, 9)) {
      auto got = query_index_vector(*rescoring_, kInMemory, query, 5, &filter);
      ASSERT_TRUE(got.has_value());
      std::vector<std::pair<float, std::string>> exact;
      for (const auto& [id, v] : *vectors_) {
        // The part of a chunk id before the colon is its document id.
        if (passing.count(id.substr(0, id.find(':')))) {
          // The score is negated so that one ascending sort puts the best first and settles ties
          // by the smaller chunk id.
          exact.emplace_back(-vector::dot_f32(query, v), id);
        }
      }
      std::sort(exact.begin(), exact.end());
      // Only two chunks pass p01, so the reference can be shorter than five.
      exact.resize(std::min<std::size_t>(5, exact.size()));
      ASSERT_EQ(got->hits.size(), exact.size());
      for (std::size_t i = 0; i < exact.size(); ++i) {
        EXPECT_EQ(got->hits[i].chunk_id, exact[i].second) << text;
        EXPECT_EQ(got->hits[i].score, -exact[i].first);
      }
    }
  }
}

TEST_F(VectorQueryTest, PredicatePoolsGrowUntilEnoughHitsPass) {
  // Predicate plans as the planner would make them for low selectivity: the
  // first pool is far too small, so the pools must double up to every row.
  const json::Value predicate = *filter::walk(json_of(R"({"p1": "yes"})"), 0);
  const std::set<std::string> passing = passing_documents(*docs_, &predicate);
  // Names every failing document, 1980 of the 2000.
  filter::IdSet denylist;
  for (const Doc& doc : *docs_) {
    if (!passing.count(doc.id)) denylist.insert(doc.id);
  }
  // Pools are counted in rows, so n is the number of chunks, 2200, and not the number of
  // documents.
  const std::uint64_t n = plain_->chunk_documents.size();
  for (bool rescore : {false, true}) {
    VectorOnlyIndex& index = rescore ? *rescoring_ : *plain_;
    const SpindrelNativeIndex* native = *index.spindrel_index();
    for (bool with_denylist : {false, true}) {
      // Built by hand because the planner would not choose a predicate for a filter this narrow;
      // PlannedShapesCoverEveryBranch shows which plan it gets.
      query_filter_plan::Predicate plan;
      plan.predicate = predicate;
      plan.matching_count = passing.size();
      plan.failing_count = kDocs - passing.size();
      if (with_denylist) plan.denylist = denylist;
      // Only 20 chunks pass, so k of 25 cannot be met. The growth has to end once every row has
      // been in the pool, and return those 20.
      for (std::uint64_t k : {1u, 10u, 25u}) {
        const VectorQuerySizes sizes = vector_query_sizes(index, n, k);
        for (const auto& query : queries(2, 3)) {
          auto hits = predicate_plan_hits(index, *native, query, k, n, sizes, plan, rescore,
                                          std::nullopt);
          ASSERT_TRUE(hits.has_value());
          EXPECT_EQ(hits->size(), std::min<std::size_t>(k, chunk_count(*docs_, passing)))
              << "rescore " << rescore << " denylist " << with_denylist << " k " << k;
          // Widening the pool must not let a failing document through, whether it is caught by the
          // denylist or by the predicate.
          for (const CoreSearchHit& hit : *hits) EXPECT_TRUE(passing.count(hit.document_id));
        }
      }
    }
  }
}

TEST_F(VectorQueryTest, PlannedShapesCoverEveryBranch) {
  // The filters of this file reach every plan the query branches on.
  auto shape = [&](const char* text) {
    const json::Value filter = json_of(text);
    return (*plain_->query_filter_plan(&filter)).index();
  };
  // The numbers are positions in the plan variant, so reordering its alternatives breaks these
  // lines. No filter gives 0, a filter that nothing passes gives 1, and the 20 documents of p1
  // give 2.
  EXPECT_EQ(plain_->query_filter_plan(nullptr)->index(), 0u);
  EXPECT_EQ(shape(R"({"p10": "maybe"})"), 1u);
  EXPECT_EQ(shape(R"({"p1": "yes"})"), 2u);
  const json::Value many = json_of(R"({"p10": {"$ne": "yes"}})");
  // Kept in a named variable because get_if returns a pointer into it, which a temporary would not
  // keep valid.
  const QueryFilterPlan many_plan = *plain_->query_filter_plan(&many);
  const auto predicate = std::get_if<query_filter_plan::Predicate>(&many_plan);
  ASSERT_NE(predicate, nullptr);
  // 200 failing documents are too many to list, so the plan carries the predicate alone. With two
  // failing documents, below, it carries the list as well.
  EXPECT_FALSE(predicate->denylist.has_value());
  const json::Value all_but_two = json_of(R"({"p01": {"$ne": "yes"}})");
  const QueryFilterPlan denied_plan = *plain_->query_filter_plan(&all_but_two);
  const auto denied = std::get_if<query_filter_plan::Predicate>(&denied_plan);
  ASSERT_NE(denied, nullptr);
  EXPECT_TRUE(denied->denylist.has_value());
}

TEST_F(VectorQueryTest, PostingRowsAreExactlyTheRowsOfThePlannedDocuments) {
  // A one-field equality or membership filter may take its rows from the row
  // postings; wherever it does, the ordinary plan must admit exactly the
  // documents of those rows.
  const struct {
    const char* filter;
    // Whether the postings may answer the filter. Form alone does not decide it: "$in" on tag "0"
    // covers 667 documents and is taken, while "$in" on p10 "no" covers 1800 and is left to the
    // planner. A repeated value or a number inside an "$in" list does not rule it out.
    bool by_postings;
  } cases[] = {
      {R"({"p1": "yes"})", true},
      {R"({"p1": {"$eq": "yes"}})", true},
      {R"({"metadata": {"p1": "yes"}})", true},
      {R"({"p10": "yes"})", true},
      {R"({"tag": {"$in": ["0"]}})", true},
      {R"({"p1": {"$in": ["yes", 5, "yes"]}})", true},
      {R"({"p10": {"$in": ["no"]}})", false},
      {R"({"p10": {"$ne": "yes"}})", false},
      {R"({"p10": "maybe"})", false},
      {R"({"absent": "yes"})", false},
      {R"({"p1": "yes", "tag": "2"})", false},
      {R"({"$and": [{"p1": "yes"}]})", false},
      {R"({"document_ids": ["doc00040"], "metadata": {"p1": "yes"}})", false},
      {R"({"p1": {"$eq": 3}})", false},
  };
  const SpindrelNativeIndex* native = *plain_->spindrel_index();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const json::Value filter = json_of(c.filter);
    const std::optional<AdmittedRows> admitted = plain_->posting_rows(&filter);
    EXPECT_EQ(admitted.has_value(), c.by_postings);
    // Where the postings decline there are no rows to compare; that they declined was the whole
    // check.
    if (!admitted) continue;
    const QueryDocumentPlan plan = *plain_->query_document_plan(&filter);
    const auto* documents = std::get_if<query_filter_plan::Documents>(&plan);
    ASSERT_NE(documents, nullptr);
    // This counts documents, whereas rows.count below counts rows. The two differ for tag "0",
    // where some documents have two chunks.
    EXPECT_EQ(admitted->document_count, documents->ids.size());
    // The reference comes from the document ids of the ordinary plan, so the two row sets are
    // reached by separate ways.
    const vector::RowBits expected = native->rows_of_documents(documents->ids);
    EXPECT_EQ(admitted->rows.words, expected.words);
    EXPECT_EQ(admitted->rows.count, expected.count);
  }
  EXPECT_FALSE(plain_->posting_rows(nullptr).has_value());
}

TEST(VectorQueryPostings, FollowARowLayoutChangedOutsideTheWrites) {
  // Row postings of a field, then every row in another slot (as a re-layout
  // or reload leaves them): the next query must read the new slots.
  VectorOnlyIndex index(options(kDim));
  // 300 documents with 30 second chunks make 330 rows.
  store(index, random_docs(300, kDim, 5));
  const json::Value filter = json_of(R"({"tag": {"$in": ["1"]}})");
  // The first call makes the index build and keep its postings, which gives the later call
  // something outdated to trip over.
  ASSERT_TRUE(index.posting_rows(&filter).has_value());
  std::vector<CoreVectorChunk> chunks = index.vector_chunks();
  // An even number of chunks has no middle one, so reversing the list moves each of them to
  // another place.
  std::reverse(chunks.begin(), chunks.end());
  auto rebuilt = SpindrelNativeIndex::build(chunks, index.vector_dim(), index.bit_width());
  ASSERT_TRUE(rebuilt.has_value());
  // Assigned directly instead of through a write, so nothing tells the postings of the change.
  // They have to notice it themselves.
  index.native_index.emplace(std::move(*rebuilt));

  const std::optional<AdmittedRows> admitted = index.posting_rows(&filter);
  ASSERT_TRUE(admitted.has_value());
  const QueryDocumentPlan plan = *index.query_document_plan(&filter);
  const auto& documents = std::get<query_filter_plan::Documents>(plan);
  // The reference is computed from the new native index, so postings that still name the old slots
  // give different words.
  EXPECT_EQ(admitted->rows.words, index.native_index->rows_of_documents(documents.ids).words);
}

TEST(VectorQuerySizes, WorkedValues) {
  VectorOnlyIndex rescoring(options(kDim, true));
  // oversample 4.0 by default, top_k 10.
  EXPECT_EQ(vector_query_sizes(rescoring, 25, 10).m, 25u);
  // 10 * 4.0 gives 40 candidates. The line above has only 25 rows, and the count is cut to those.
  EXPECT_EQ(vector_query_sizes(rescoring, 1000, 10).m, 40u);
  rescoring.options.rescore->oversample = 1.5f;
  EXPECT_EQ(vector_query_sizes(rescoring, 1000, 10).m, 15u);
  // A session value takes precedence over the 1.5 set in the options: 10 * 2.25 is 22.5, which
  // goes up to 23.
  rescoring.session_oversample = 2.25f;
  EXPECT_EQ(vector_query_sizes(rescoring, 1000, 10).oversampled, 23u);

  VectorOnlyIndex with_ann(options(kDim));
  with_ann.options.ann = ann();
  // The square root of 3 is about 1.73 and rounds to 2 clusters. Probing both of them would leave
  // no row out, so ANN is not wanted.
  auto three = vector_query_sizes(with_ann, 3, 10);
  EXPECT_EQ(three.clusters, 2u);
  EXPECT_EQ(three.nprobe, 2u);
  EXPECT_FALSE(ann_wanted(with_ann, false, 3, three));
  // 10,000 rows give 100 clusters, of which 10 are probed.
  auto big = vector_query_sizes(with_ann, 10000, 10);
  EXPECT_EQ(big.clusters_eff, 100u);
  EXPECT_EQ(big.nprobe_eff, 10u);
  EXPECT_TRUE(ann_wanted(with_ann, false, 10000, big));
  EXPECT_FALSE(ann_wanted(with_ann, true, 10000, big));  // any filter rules ANN out
  // A single cluster holds every row, so there is nothing to narrow down.
  with_ann.options.ann = ann(1);
  EXPECT_FALSE(ann_wanted(with_ann, false, 10000, vector_query_sizes(with_ann, 10000, 10)));
  // A probe count of 0 is raised to 1; a search through no cluster could not return anything.
  with_ann.options.ann = ann(std::nullopt, 0);
  EXPECT_EQ(vector_query_sizes(with_ann, 10000, 10).nprobe_eff, 1u);
  VectorOnlyIndex without_ann(options(kDim));
  EXPECT_FALSE(ann_wanted(without_ann, false, 10000, vector_query_sizes(without_ann, 10000, 10)));
  // Queries size the clusters as builds and statistics do, n = 0 included.
  for (std::optional<std::uint64_t> clusters : {std::optional<std::uint64_t>(), {8}, {0}}) {
    // Runs without a cluster count, with a fixed 8 and with 0. The last, like n = 0, still has to
    // give at least one cluster.
    with_ann.options.ann = ann(clusters);
    for (std::uint64_t n : {0, 1, 3, 100, 10000}) {
      const auto sizes = vector_query_sizes(with_ann, n, 10);
      EXPECT_EQ(sizes.clusters_eff, vector::ann_cluster_count(clusters, n)) << n;
      EXPECT_GE(sizes.clusters_eff, 1u) << n;
    }
  }

  // Plain predicate pool: top_k 10, failing_count 500, n = 10,000 starts at 36.
  query_filter_plan::Predicate plan;
  plan.failing_count = 500;
  plan.matching_count = 9500;
  const auto sizes = vector_query_sizes(without_ann, 10000, 10);
  EXPECT_EQ(first_predicate_pool(without_ann, 10000, 10, sizes, plan, false), 36u);
  plan.failing_count = 5;
  // Only five documents fail, so with one chunk each, 10 + 5 = 15 rows are sure to contain ten
  // that pass.
  EXPECT_EQ(first_predicate_pool(without_ann, 10000, 10, sizes, plan, false), 15u);
  // With 12 rows in all, the pool of 15 is cut to 12.
  EXPECT_EQ(first_predicate_pool(without_ann, 12, 10, sizes, plan, false), 12u);
  // The rescoring index still carries the session oversample of 2.25 set above, and the first pool
  // is again 23.
  EXPECT_EQ(first_predicate_pool(rescoring, 10000, 10, vector_query_sizes(rescoring, 10000, 10),
                                 plan, true),
            23u);
}

TEST(VectorQueryErrors, ChecksInOrderBeforeAnythingIsBuilt) {
  IndexMap indexes;
  indexes.emplace("idx", VectorOnlyIndex(options(8)));
  const std::vector<float> q8(8, 1.0f);
  const std::vector<float> q7(7, 1.0f);
  // Each case has the fault it is named for together with all the later ones: the first has an
  // unknown index, a top_k of 0 and a short query. The error that comes back therefore shows which
  // check runs first.
  struct Case {
    const char* index_id;
    const std::vector<float>* query;
    std::uint64_t top_k;
    CoreError want;
  };
  const Case cases[] = {
      {"missing", &q7, 0, CoreError::invalid_argument("index not found")},
      {"idx", &q7, 0, CoreError::invalid_argument("top_k must be positive")},
      {"idx", &q7, 3, CoreError::invalid_argument("query dimension does not match index")},
  };
  for (const Case& c : cases) {
    auto got = query_vector(indexes, kInMemory, c.index_id, *c.query, c.top_k, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
  // An empty index has no hits for a filter it can run, and refuses one it
  // cannot, as it will once it holds documents.
  const json::Value malformed = json_of(R"([1, 2])");
  // The index holds no document with this field, or any at all, so the filter is valid and simply
  // passes nothing.
  const json::Value runnable = json_of(R"({"lang": "en"})");
  auto empty = query_vector(indexes, kInMemory, "idx", q8, 3, &runnable);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->hits.empty());
  EXPECT_EQ(empty->total_considered, 0u);
  auto refused = query_vector(indexes, kInMemory, "idx", q8, 3, &malformed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::invalid_argument("filter must be an object"));

  store(indexes.at("idx"), {Doc{"a", {}, {q8}}});
  // The same malformed filter gives the same error before and after the first document, so callers
  // do not see it appear only once data arrives.
  auto bad_filter = query_vector(indexes, kInMemory, "idx", q8, 3, &malformed);
  ASSERT_FALSE(bad_filter.has_value());
  EXPECT_EQ(bad_filter.error(), CoreError::invalid_argument("filter must be an object"));

  // Set by hand on an index that has just been stored to, to show that the flag alone makes a
  // query refuse.
  indexes.at("idx").sidecars_loaded = false;
  auto unloaded = query_vector(indexes, kInMemory, "idx", q8, 3, nullptr);
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(unloaded.error(), CoreError::unsupported(
                                  "persisted vector sidecars are not yet loaded by native core"));
}

TEST(VectorQueryCandidates, AdmittedDocumentsWithoutChunksGiveNoHits) {
  // An allowlist of no chunk ids would mean no restriction at all: the
  // query must not fall back to searching every row.
  for (bool rescore : {false, true}) {
    VectorOnlyIndex index(options(8, rescore));
    // The second document is a perfect match for the query, so a search that ignored the filter
    // would return it.
    store(index, {Doc{"empty", {}, {}}, Doc{"full", {}, {std::vector<float>(8, 1.0f)}}});
    const json::Value only_empty = json_of(R"({"document_ids": ["empty"]})");
    auto got = query_index_vector(index, kInMemory, std::vector<float>(8, 1.0f), 5, &only_empty);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->hits.empty());
    // The admitted document counts as considered even though it has no chunk to score.
    EXPECT_EQ(got->total_considered, 1u);
  }
}

TEST(VectorQueryFallback, UnsupportedQuantizedPathFallsBackToTheExactScan) {
  VectorOnlyIndex index(options(8));
  store(index, {Doc{"a", {}, {std::vector<float>(8, 1.0f)}}});
  // A lazily loaded read-only handle: no native index and no resident
  // vectors. The quantized path cannot build; the exact scan cannot either.
  index.native_index.reset();
  // With the native index gone as well, this closes both ways to an answer: there are no rows to
  // search and no vectors to rebuild them from.
  index.vectors_resident = false;
  auto got = query_index_vector(index, kInMemory, std::vector<float>(8, 1.0f), 1, nullptr);
  ASSERT_FALSE(got.has_value());
  // The caller has to see an error here. An empty result would look like an index without matches.
  EXPECT_EQ(got.error().code, CoreErrorCode::Unsupported);
  EXPECT_EQ(got.error().message,
            "full-precision vectors are not resident on this read-only handle; the operation "
            "needs a writable (or eagerly loaded) open");
}

TEST(VectorQueryScalar, ExactScanOrderRotationAndFilter) {
  VectorOnlyIndex index(options(8));
  // Puts a and b into the first two components and zeros elsewhere, so the dot product with v(1,
  // 1) is simply a + b.
  auto v = [](float a, float b) {
    std::vector<float> out(8, 0.0f);
    out[0] = a;
    out[1] = b;
    return out;
  };
  // Document b is stored ahead of a on purpose: the ties at score 1 must come out by document id
  // and not by the order of the write.
  store(index, {Doc{"b", {{"k", "x"}}, {v(1, 0), v(1, 0), v(0, 3)}},
                Doc{"a", {{"k", "x"}}, {v(1, 0)}},
                Doc{"c", {{"k", "y"}}, {v(2, 0)}}});
  auto got = query_index_vector_scalar(index, v(1, 1), 10, nullptr);
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> order;
  for (const auto& hit : got->hits) order.push_back(hit.chunk_id);
  // 3 (b:0002), 2 (c), then the ties at 1: document a first, then b's
  // chunks in stored order.
  EXPECT_EQ(order, (std::vector<std::string>{"b:0002", "c:0000", "a:0000", "b:0000", "b:0001"}));
  // Five hits, but from three documents.
  EXPECT_EQ(got->total_considered, 3u);
  EXPECT_EQ(got->hits[1].metadata, (Metadata{{"k", "y"}}));

  const json::Value only_x = json_of(R"({"k": "x"})");
  // With c filtered out, b:0002 leads with 3, and top_k 2 leaves room for just one of the three
  // chunks tied at 1.
  got = query_index_vector_scalar(index, v(1, 1), 2, &only_x);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->hits.size(), 2u);
  EXPECT_EQ(got->hits[0].chunk_id, "b:0002");
  EXPECT_EQ(got->total_considered, 2u);

  // Stored rows in a rotated space: the query is rotated first. The matrix
  // swaps the first two components.
  std::vector<float> rotation(64, 0.0f);
  // The matrix has 8 * 8 entries with entry (r, c) at r * 8 + c. This loop makes rows 2 to 7 those
  // of the identity, and the next two lines cross the first two.
  for (std::size_t r = 2; r < 8; ++r) rotation[r * 8 + r] = 1.0f;
  rotation[0 * 8 + 1] = 1.0f;
  rotation[1 * 8 + 0] = 1.0f;
  index.persisted_rotation = rotation;
  // The query (0, 1) turns into (1, 0) and scores 2 against c, 1 against b's first chunks and 0
  // against b:0002. Unrotated, it would score 3 against b:0002, so the winner shows whether the
  // rotation was applied.
  got = query_index_vector_scalar(index, v(0, 1), 1, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->hits[0].chunk_id, "c:0000");
  EXPECT_EQ(got->hits[0].score, 2.0f);

  // One entry short of 8 * 8. The scan must report a corrupt store and not use what is there.
  index.persisted_rotation = std::vector<float>(63, 0.0f);
  got = query_index_vector_scalar(index, v(0, 1), 1, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CoreError::corrupt_store(
                             "persisted Spindrel rotation matrix has invalid dimensions"));
}

TEST(VectorQueryRescore, UnavailableStoreWarnsOnceAndPendingRowsStillRescore) {
  IndexMap indexes;
  indexes.emplace("idx", VectorOnlyIndex(options(8, true)));
  // Refers to the index inside the map, so the flag that query_vector sets on it is visible at the
  // end of the test.
  VectorOnlyIndex& index = indexes.at("idx");
  std::mt19937 rng(4);
  std::vector<Doc> docs;
  for (int i = 0; i < 30; ++i) {
    docs.push_back(Doc{joined("d", std::to_string(100 + i)), {}, {random_vector(rng, 8)}});
  }
  store(index, docs);
  // The manifest names a store although the rows were never flushed. The index therefore has
  // something to open while all its rows are still pending.
  index.spvf_manifest = json_of(R"({"epoch": 1})");
  int opens = 0;
  VectorQueryContext context;
  context.store_dir = "/nonexistent-store";
  // Counts the attempts and fails each time with a corrupt store, the kind of error that turns the
  // store off for later queries.
  context.open_spvf_reader = [&](const std::filesystem::path&, const json::Value&)
      -> base::Expected<std::shared_ptr<const storage::spvf_store::SpvfReader>,
                        storage::spvf_store::SpvfError> {
    ++opens;
    return base::fail(storage::spvf_store::corrupt("vf1.spvf could not be read"));
  };
  const std::vector<float> query = random_vector(rng, 8);
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    auto got = query_vector(indexes, context, "idx", query, 3, nullptr);
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.has_value());
    // The second round must print nothing, because the failure is remembered and the store is not
    // opened again.
    EXPECT_EQ(warned, round == 0 ? "mirldb: unavailable spvf sidecar for index idx; rescore "
                                   "disabled: corrupt spvf sidecar: vf1.spvf could not be read\n"
                                 : "");
    for (const CoreSearchHit& hit : got->hits) {
      const std::size_t d = std::stoul(hit.document_id.substr(1)) - 100;
      // The pending rows are float32, so rescoring from them gives the exact score even with the
      // store turned off.
      EXPECT_EQ(hit.score, vector::dot_f32(query, docs[d].chunks[0]));
    }
  }
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(index.rescore_disabled);
}

TEST(VectorQueryEngine, WritesThenRescoredQueriesWithTheDefaultDtype) {
  // Through the engine's own writes: rows wait as float16 pending rows, and
  // the exact score is the dot product with the float16-rounded vector.
  CoreEngine engine;
  // Passing no dtype is the point here: the rows then take the index's default format, and the
  // expected scores are rounded to match it.
  CoreIndexCreateOptions o = options(kDim, true, std::nullopt);
  o.index_id = "docs";
  o.index_key = "docs";
  ASSERT_TRUE(engine.create_index_with_options(o).has_value());
  std::mt19937 rng(12);
  std::vector<CoreVectorDocument> documents;
  for (int i = 0; i < 200; ++i) {
    CoreVectorDocument d;
    // Ids run from doc1000 to doc1199, so the number after "doc" less 1000 is the position in the
    // list.
    d.document_id = joined("doc", std::to_string(1000 + i));
    d.vector = random_vector(rng, kDim);
    d.metadata["even"] = i % 2 == 0 ? "yes" : "no";
    documents.push_back(d);
  }
  ASSERT_TRUE(engine.upsert_vectors("docs", documents).has_value());
  // Sends one value through the float16 encoding and back, low byte first. 0.1f becomes the bytes
  // 66 2E and returns as 0.0999755859375.
  auto half = [](float x) {
    const std::uint16_t h = vector::f32_to_f16_bits(x);
    std::vector<float> out;
    vector::decode_float16_row(std::vector<std::uint8_t>{static_cast<std::uint8_t>(h & 0xFF),
                                                         static_cast<std::uint8_t>(h >> 8)},
                               1, out);
    return out[0];
  };
  const json::Value even = json_of(R"({"even": "yes"})");
  const std::vector<float> query = random_vector(rng, kDim);
  // The cast gives both list elements the same pointer type, which the braced list needs.
  for (const json::Value* filter : {static_cast<const json::Value*>(nullptr), &even}) {
    auto got = query_vector(engine, "docs", query, 5, filter);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->hits.size(), 5u);
    EXPECT_EQ(got->total_considered, filter ? 100u : 200u);
    for (const CoreSearchHit& hit : got->hits) {
      const auto& v = documents[std::stoul(hit.document_id.substr(3)) - 1000].vector;
      std::vector<float> stored;
      for (float x : v) stored.push_back(half(x));
      // Exact equality holds only against the rounded vector; the original one would in general
      // give a slightly different score.
      EXPECT_EQ(hit.score, vector::dot_f32(query, stored));
      if (filter) {
        EXPECT_EQ(hit.metadata.at("even"), "yes");
      }
    }
  }
  auto missing = query_vector(engine, "nope", query, 5, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CoreError::invalid_argument("index not found"));
  auto scalar = query_vector_scalar(engine, "docs", query, 3, nullptr);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->hits.size(), 3u);
  const auto& best = documents[std::stoul(scalar->hits[0].document_id.substr(3)) - 1000];
  // The exact scan reads the full-precision vectors of the documents, so its score is compared
  // with the original vector and not with the rounded one.
  EXPECT_EQ(scalar->hits[0].score, vector::dot_f32(query, best.vector));
}

// ANN: an index whose rows form well separated groups.
std::vector<Doc> grouped_docs(std::size_t n, std::size_t groups, std::uint32_t seed) {
  // Centres are random vectors scaled by 6 and members add noise scaled by 0.3. In 16 dimensions
  // the centres lie about 6 * sqrt(32), or 34, apart, while the noise is only about 0.3 * 4 = 1.2
  // long.
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> centres;
  for (std::size_t g = 0; g < groups; ++g) {
    auto c = random_vector(rng, kDim);
    for (float& x : c) x *= 6.0f;
    centres.push_back(c);
  }
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = random_vector(rng, kDim);
    // Document i belongs to group i % groups, so neighbouring ids fall into different groups and
    // the rows of a group are spread over the whole index.
    for (std::size_t d = 0; d < kDim; ++d) v[d] = centres[i % groups][d] + 0.3f * v[d];
    char id[32];
    std::snprintf(id, sizeof id, "g%05zu", i);
    docs.push_back(Doc{id, {{"group", std::to_string(i % groups)}}, {v}});
  }
  return docs;
}

// The ANN search reads the chosen clusters' rows from their own regrouped
// blocks; it must give exactly the hits of searching the candidates' ids:
// same chunks, same scores bit for bit, same order among ties (repeated
// vectors), for small and large k and across a write that rebuilds them.
//
// Rows stored group by group fill consecutive slots per cluster, which the
// search reads in place instead of from copies.
TEST(VectorQueryAnn, ClusterRunsGiveTheCandidateSearchExactly) {
  for (const bool in_cluster_order : {false, true}) {
    SCOPED_TRACE(in_cluster_order ? "rows in cluster order" : "rows interleaved");
    VectorOnlyIndex index(options(kDim));
    index.options.ann = ann(25);
    std::vector<Doc> docs = grouped_docs(700, 25, 5);
    // Documents 1, 4, 7 and so on repeat the vector before them, which gives pairs with exactly
    // equal scores.
    for (std::size_t i = 1; i < docs.size(); i += 3) docs[i].chunks[0] = docs[i - 1].chunks[0];
    if (in_cluster_order) {
      // Groups along distinct axes, far apart, become the clusters whatever
      // the order of the rows; ids (which order the rows) run group by group.
      std::mt19937 rng(9);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        // Of 700 documents, each run of 28 forms a group: 0 to 27 are group 0, and 28 starts group
        // 1.
        const std::size_t group = i * 25 / docs.size();
        std::vector<float> v = random_vector(rng, kDim);
        for (float& x : v) x *= 0.3f;
        // Sixteen axes with two signs are enough for 25 directions. Groups 0 to 15 go to +10 on
        // their own axis and the rest to -10, so group 18 lies at -10 on axis 2.
        v[group % kDim] += group < kDim ? 10.0f : -10.0f;
        // Repeats the previous vector as above, but only within a group. Document 28 would copy
        // 27, which belongs to group 0, so it keeps its own vector and the clusters stay
        // consecutive.
        docs[i].chunks[0] = i % 3 == 1 && (i - 1) * 25 / docs.size() == group
                                ? docs[i - 1].chunks[0]
                                : v;
      }
    }
    store(index, docs);
    ASSERT_TRUE(ensure_cluster_index(index).has_value());
    ASSERT_NE(index.cluster_runs, nullptr);
    // Slot ranges exist only where the clusters' rows lie one after another. This confirms that
    // the two rounds really take different paths.
    EXPECT_EQ(index.cluster_runs->slot_ranges.empty(), !in_cluster_order);

    const auto expect_same_hits = [&](const std::vector<float>& query, std::uint64_t k) {
      auto candidates = *ann_candidate_stable_ids(index, query, k);
      // The direct search and the candidate search must also agree on whether ANN applies at all;
      // where it does not, there is nothing to compare.
      auto got = *ann_search(index, query, k);
      ASSERT_EQ(got.has_value(), candidates.has_value());
      if (!got) return;
      auto want = *(*index.spindrel_index())->search_with_stable_allowlist(query, k, *candidates);
      ASSERT_EQ(got->size(), want.size()) << "k=" << k;
      for (std::size_t i = 0; i < want.size(); ++i) {
        // Compared rank by rank without sorting, so chunks with equal scores must come in the same
        // order too.
        EXPECT_EQ((*got)[i].chunk_id, want[i].chunk_id) << "k=" << k << " rank " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score),
                  std::bit_cast<std::uint32_t>(want[i].score))
            << "k=" << k << " rank " << i;
      }
    };
    // All three query documents have a twin with the same vector, 0 with 1, 6 with 7 and 300 with
    // 301, so each query starts with a tie.
    for (std::size_t q : {0u, 7u, 301u}) {
      for (std::uint64_t k : {1u, 5u, 40u, 200u}) expect_same_hits(docs[q].chunks[0], k);
    }

    // A write drops the runs with the clusters; clusters shared from elsewhere
    // are not used with runs built for other clusters.
    store(index, {Doc{"late", {{"group", "3"}}, {docs[3].chunks[0]}}});
    // The document just stored repeats the vector of document 3, so the query that follows meets a
    // tie between an old row and a new one.
    EXPECT_EQ(index.cluster_runs, nullptr);
    expect_same_hits(docs[3].chunks[0], 20);
    // Holding on to the old runs keeps their memory in use, so the new ones cannot land at the
    // same address and the comparison at the end is meaningful.
    const auto stale = index.cluster_runs;
    // An equal copy, but another object. Runs belong to one particular cluster index, so they must
    // be built again even though the contents match.
    index.cluster_index = std::make_shared<const vector::ClusterIndex>(*index.cluster_index);
    expect_same_hits(docs[3].chunks[0], 20);
    EXPECT_NE(index.cluster_runs, stale);
  }
}

TEST(VectorQueryAnn, UnfilteredQueriesSearchTheCandidateClusters) {
  VectorOnlyIndex index(options(kDim));
  index.options.ann = ann();
  const std::vector<Doc> docs = grouped_docs(900, 30, 2);
  store(index, docs);
  const std::vector<float> query = docs[7].chunks[0];

  // A filter, even one every document passes, rules ANN out.
  const json::Value everything = json_of(R"({"group": {"$exists": true}})");
  auto filtered = query_index_vector(index, kInMemory, query, 5, &everything);
  ASSERT_TRUE(filtered.has_value());
  // Clusters are built only when a query needs them, so their absence proves that the filtered
  // query did not go through ANN.
  EXPECT_EQ(index.cluster_index, nullptr);

  auto got = query_index_vector(index, kInMemory, query, 5, nullptr);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(index.cluster_index, nullptr);
  // round(sqrt(900)) = 30 asked for; clusters left empty are dropped.
  EXPECT_LE(index.cluster_index->cluster_count(), 30u);
  EXPECT_GE(index.cluster_index->cluster_count(), 10u);
  EXPECT_EQ(got->total_considered, 900u);
  ASSERT_EQ(got->hits.size(), 5u);
  auto candidates = *ann_candidate_stable_ids(index, query, 5);
  ASSERT_TRUE(candidates.has_value());
  // Fewer than half of the 900 rows were candidates, so the clusters did narrow the search.
  EXPECT_LT(candidates->size(), 450u);
  auto want = *(*index.spindrel_index())->search_with_stable_allowlist(query, 5, *candidates);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got->hits[i].chunk_id, want[i].chunk_id);
    EXPECT_EQ(got->hits[i].document_id.substr(0, 1), "g");
    // Each group has 900 / 30 = 30 members close together, so the five best all come from group 7,
    // where the query was taken.
    EXPECT_EQ(got->hits[i].metadata.at("group"), "7");  // the query's own group
  }

  // A write discards the clusters; the next query rebuilds them with the new row.
  store(index, {Doc{"new", {{"group", "7"}}, {query}}});
  // The write itself drops the clusters, before any query runs. Old ones would not contain the new
  // row.
  EXPECT_EQ(index.cluster_index, nullptr);
  got = query_index_vector(index, kInMemory, query, 1, nullptr);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(index.cluster_index, nullptr);
  const std::uint64_t new_id =
      (*index.spindrel_index())->stable_ids_by_chunk().at(chunk_id("new", 0));
  // Counts the new id over all the lists. The sum must be one: the row is neither left out nor put
  // into two clusters.
  std::size_t posted = 0;
  for (const auto& list : index.cluster_index->postings()) {
    posted += static_cast<std::size_t>(std::count(list.begin(), list.end(), new_id));
  }
  EXPECT_EQ(posted, 1u);
}

TEST(VectorQueryAnn, ClustersDoNotDependOnThePoolSize) {
  const std::vector<Doc> docs = grouped_docs(1200, 17, 5);
  std::shared_ptr<const vector::ClusterIndex> built[2];
  // The same build runs on one thread and on eight; the outcome must not depend on how the work is
  // divided.
  const std::size_t sizes[2] = {1, 8};
  for (int i = 0; i < 2; ++i) {
    base::pool::set_size(sizes[i]);
    VectorOnlyIndex index(options(kDim));
    // Asks for 40 clusters where the data has 17 groups, so groups have to be split and close
    // decisions are unavoidable.
    index.options.ann = ann(40);
    store(index, docs);
    ASSERT_TRUE(ensure_cluster_index(index).has_value());
    built[i] = index.cluster_index;
  }
  // Undoes the forced size ahead of the null checks, whose early return would skip it.
  base::pool::set_size(0);
  ASSERT_NE(built[0], nullptr);
  ASSERT_NE(built[1], nullptr);
  // Compares the contents of the two cluster indexes, since the pointers differ in any case.
  EXPECT_TRUE(*built[0] == *built[1]);
}

TEST(VectorQueryAnn, ClusterSourceRowsAreTheQuantizedRowsByChunkId) {
  VectorOnlyIndex index(options(kDim));
  index.options.ann = ann();
  // Later writes append rows whose chunk ids sort first, and a removal moves
  // the last row into the freed slot: slot order is far from chunk-id order.
  store(index, grouped_docs(40, 4, 3));
  std::vector<Doc> early = grouped_docs(25, 5, 4);
  // The prefix turns g00000 into ag00000, which sorts before all the ids stored first although its
  // row comes later.
  for (Doc& d : early) d.id = joined("a", d.id);
  store(index, early);
  std::vector<std::string> gone{chunk_id("g00003", 0)};
  // Extracted and dropped only after remove_document_indexes, which looks the
  // key up in a lookup that holds views of the map's keys.
  auto removed = index.documents.extract("g00003");
  std::set<std::string> touched;
  // The metadata must be what the document was stored with, and 3 % 4 puts it in group 3. The
  // chunk list is left empty, so the chunk's map entry is erased by hand below.
  index.remove_document_indexes("g00003", {{"group", "3"}}, {}, touched);
  removed = {};
  index.chunk_documents.erase(gone[0]);
  index.sync_vector_index_remove(gone);

  auto source = cluster_source_rows(index);
  ASSERT_TRUE(source.has_value());
  // Two layers: the outer one reports an error, the inner one that there is nothing to cluster.
  ASSERT_TRUE(source->has_value());
  const vector::ClusterSource& rows = **source;
  const SpindrelNativeIndex* native = *index.spindrel_index();
  // 40 + 25 - 1 = 64 rows are left.
  ASSERT_EQ(rows.chunk_ids.size(), native->row_count());
  EXPECT_TRUE(std::is_sorted(rows.chunk_ids.begin(), rows.chunk_ids.end()));
  EXPECT_EQ(rows.rotation, native->index().rotation_matrix());
  for (std::size_t i = 0; i < rows.chunk_ids.size(); ++i) {
    // The ids and vectors must be reordered together with the chunk ids; sorting the names alone
    // would pass the check above and fail here.
    EXPECT_EQ(native->stable_ids_by_chunk().at(rows.chunk_ids[i]), rows.stable_ids[i]);
    const std::uint64_t id = rows.stable_ids[i];
    const auto want = *native->index().reconstruct_rows(std::span<const std::uint64_t>(&id, 1));
    // Row i takes up the 16 floats from i * 16 on, and must equal what the quantized index
    // reconstructs for that id.
    EXPECT_EQ(std::vector<float>(rows.vectors.begin() + i * kDim,
                                 rows.vectors.begin() + (i + 1) * kDim),
              want)
        << rows.chunk_ids[i];
  }
}

TEST(VectorQueryAnn, TooFewRowsOrNoOptionsBuildNothing) {
  VectorOnlyIndex one(options(kDim));
  one.options.ann = ann();
  store(one, {Doc{"a", {}, {std::vector<float>(kDim, 1.0f)}}});
  auto none = ann_candidate_stable_ids(one, std::vector<float>(kDim, 1.0f), 1);
  ASSERT_TRUE(none.has_value());
  // A single row is no error: the call succeeds and reports that there are no candidates to
  // restrict the search to.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(one.cluster_index, nullptr);

  VectorOnlyIndex no_ann(options(kDim));
  store(no_ann, grouped_docs(50, 5, 1));
  // Without ANN options even 50 rows build no clusters.
  EXPECT_FALSE(ann_candidate_stable_ids(no_ann, std::vector<float>(kDim, 1.0f), 1)->has_value());
  EXPECT_EQ(no_ann.cluster_index, nullptr);

  // A lazily loaded read-only handle cannot build the rows to cluster.
  VectorOnlyIndex lazy(options(kDim));
  lazy.options.ann = ann();
  store(lazy, grouped_docs(50, 5, 1));
  lazy.native_index.reset();
  lazy.vectors_resident = false;
  auto failed = ann_candidate_stable_ids(lazy, std::vector<float>(kDim, 1.0f), 1);
  // Here, unlike in the two cases above, clusters are wanted but cannot be built, so the call must
  // fail instead of reporting no candidates.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, CoreErrorCode::Unsupported);
}

}  // namespace
}  // namespace mirldb::engine

namespace mirldb::engine {
namespace {

using namespace query_testing;

// The hits of a query, comparable as a whole: ids, scores and order.
std::vector<std::tuple<std::string, std::string, float>> hit_list(const CoreSearchResults& got) {
  std::vector<std::tuple<std::string, std::string, float>> out;
  for (const CoreSearchHit& hit : got.hits) {
    out.emplace_back(hit.document_id, hit.chunk_id, hit.score);
  }
  return out;
}

// Writes of every kind (new documents, replaced vectors, metadata changed
// alone, fields coming and going, deletions) followed by queries: every
// answer equals the brute-force cut of the quantized ranking of every row to
// the documents the filter passes, so the rows a filter reaches follow each
// append, overwrite and swap-remove. A filter the row postings answer also
// gives exactly the hits, order and totals of the same filter planned the
// general way (wrapped in a one-child "$and"), single and batched, and the
// postings survive the writes instead of being built again for each query.
TEST(VectorQueryAfterWrites, FilteredAnswersMatchTheFullRankingAfterEveryWrite) {
  // Each document gets one vector, and ids come from a range of 120, so writes soon hit existing
  // documents and rows are overwritten and moved.
  constexpr std::size_t kWriteDim = 16;
  CoreEngine engine;
  ASSERT_TRUE(engine.create_index_with_options(options(kWriteDim)).has_value());
  std::mt19937 rng(424242);
  const char* const colors[] = {"red", "blue", "green"};
  const char* const shapes[] = {"round", "flat"};
  const char* const filters[] = {
      nullptr,
      R"({"color": "red"})",
      R"({"bucket": "3"})",
      R"({"bucket": {"$eq": "4"}})",
      R"({"bucket": 5})",
      R"({"bucket": {"$in": ["1", "7", "7", "nope"]}})",
      R"({"bucket": {"$in": ["0", "1", "2", "3", "4", "5", "6", "7"]}})",
      R"({"shape": "round"})",
      R"({"shape": {"$in": ["round", "flat"]}})",
      R"({"shape": {"$exists": false}})",
      R"({"metadata": {"color": "blue"}})",
      R"({"missing": "x"})",
      R"({"$or": [{"bucket": "1"}, {"color": "green"}]})",
      R"({"$and": [{"color": "blue"}, {"bucket": {"$in": ["2", "5"]}}]})",
      R"({"size": {"$gte": 40, "$lt": 60}})",
      R"({"document_ids": ["d007", "d011", "d050", "nope"]})",
      R"({"document_ids": ["d007", "d011", "d050"], "metadata": {"bucket": "2"}})",
      R"({"bucket": {"$ne": "0"}})",
  };
  std::size_t posting_answers = 0;
  for (int step = 0; step < 40; ++step) {
    std::vector<CoreVectorDocument> docs;
    std::set<std::string> named;
    for (int i = 0; i < 25; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "d%03u", static_cast<unsigned>(rng() % 120));
      // An id drawn twice is written once, so a batch holds at most 25 documents and each has one
      // definite outcome.
      if (!named.insert(id).second) continue;
      CoreVectorDocument doc;
      doc.document_id = id;
      const auto held = engine.indexes.at("idx").documents.find(doc.document_id);
      // Some re-upserts change the metadata alone.
      if (held != engine.indexes.at("idx").documents.end() && rng() % 3 == 0) {
        // Writes the stored embedding again, which leaves only the metadata to change. The
        // iterator is used up before the upsert, which may alter the map.
        doc.vector = held->second.chunks.front().embedding;
      } else {
        doc.vector = random_vector(rng, kWriteDim);
      }
      doc.metadata["color"] = colors[rng() % 3];
      doc.metadata["bucket"] = std::to_string(rng() % 10);
      // Only about a third of the writes set this field, so re-upserts make it come and go on the
      // same document.
      if (rng() % 3 == 0) doc.metadata["shape"] = shapes[rng() % 2];
      doc.metadata["size"] = std::to_string(rng() % 100);
      docs.push_back(std::move(doc));
    }
    ASSERT_TRUE(engine.upsert_vectors("idx", docs).has_value());
    std::vector<std::string> deleted;
    for (int i = 0; i < 6; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "d%03u", static_cast<unsigned>(rng() % 120));
      deleted.push_back(id);
    }
    // The ids may be absent or repeated, and the call must succeed all the same.
    ASSERT_TRUE(engine.delete_documents("idx", deleted).has_value());

    const VectorOnlyIndex& index = engine.indexes.at("idx");
    const SpindrelNativeIndex* native = *index.spindrel_index();
    // The writes kept the postings of the earlier queries in step.
    if (step > 0) {
      // Checked before this step's queries, which could build the postings again and hide that a
      // write had dropped them. Step 0 has no earlier queries and is left out.
      ASSERT_NE(index.row_postings, nullptr) << "step " << step;
      EXPECT_TRUE(index.row_postings->ready(index.filter_stamp, native->rows_stamp()));
    }
    // Holds because each document has one chunk; a row left behind by a deletion would break it.
    ASSERT_EQ(native->row_count(), index.documents.size());
    const std::vector<std::vector<float>> queries = {random_vector(rng, kWriteDim),
                                                     random_vector(rng, kWriteDim)};
    const std::vector<float>& query = queries.front();
    // The complete ranking is made for the first query only. The second is compared further down
    // with the generally planned filter.
    auto all = native->search(query, native->row_count(), {});
    ASSERT_TRUE(all.has_value());
    for (const char* text : filters) {
      std::optional<json::Value> filter;
      if (text) filter = json_of(text);
      const json::Value* f = filter ? &*filter : nullptr;
      std::set<std::string> passing;
      for (const auto& [id, document] : index.documents) {
        if (f == nullptr) {
          passing.insert(id);
          continue;
        }
        const json::Value* ids = f->find("document_ids");
        const json::Value* metadata = f->find("metadata");
        bool listed = ids == nullptr;
        if (ids != nullptr) {
          for (const json::Value& entry : ids->as_array()) listed |= entry.as_string() == id;
        }
        // If either key is present the metadata part is the predicate, and it may be missing;
        // otherwise the whole filter is. With ids alone, being listed is enough.
        const json::Value* predicate = ids != nullptr || metadata != nullptr ? metadata : f;
        if (listed && (predicate == nullptr ||
                       *filter::matches_metadata_filter(document.metadata,
                                                        *filter::walk(*predicate, 0)))) {
          passing.insert(id);
        }
      }
      // Asked once per filter, since nothing is written until the next step.
      const bool by_postings = index.posting_rows(f).has_value();
      posting_answers += by_postings;
      for (std::uint64_t k : {1u, 7u, 30u}) {
        SCOPED_TRACE(testing::Message() << "step " << step << " " << (text ? text : "none")
                                        << " k " << k);
        std::vector<std::pair<float, std::string>> expected;
        for (const VectorSearchHit& hit : *all) {
          if (expected.size() >= k) break;
          if (passing.count(hit.document_id)) expected.emplace_back(hit.score, hit.chunk_id);
        }
        auto got = query_vector(engine, "idx", query, k, f);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->total_considered, passing.size());
        std::vector<std::pair<float, std::string>> ranked;
        for (const CoreSearchHit& hit : got->hits) {
          ranked.emplace_back(hit.score, hit.chunk_id);
          EXPECT_EQ(hit.metadata, index.documents.at(hit.document_id).metadata);
        }
        std::sort(ranked.begin(), ranked.end());
        // Both lists are sorted because the reference fixes the chunks and their scores, not the
        // order of ties.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ranked, expected);

        auto batch = query_vectors_batch(engine, "idx", queries, k, f);
        ASSERT_TRUE(batch.has_value()) << batch.error();
        ASSERT_EQ(batch->size(), queries.size());
        // Here the order counts: a query in a batch must return the same list as the same query
        // alone.
        EXPECT_EQ(hit_list((*batch)[0]), hit_list(*got));
        EXPECT_EQ((*batch)[0].total_considered, got->total_considered);
        if (!by_postings) continue;
        json::Array wrapped;
        // Takes the bare predicate out of a structured filter first: {"metadata": {"color":
        // "blue"}} becomes {"$and": [{"color": "blue"}]}.
        wrapped.push_back(f->find("metadata") ? *f->find("metadata") : *f);
        json::Object general;
        general.push_back(json::Member{"$and", json::Value(std::move(wrapped))});
        const json::Value planned(std::move(general));
        // Makes sure the wrapped form really is planned the general way. If the postings took it
        // as well, the comparison would set the fast path against itself.
        ASSERT_FALSE(index.posting_rows(&planned).has_value());
        for (std::size_t q = 0; q < queries.size(); ++q) {
          auto reference = query_vector(engine, "idx", queries[q], k, &planned);
          ASSERT_TRUE(reference.has_value()) << reference.error();
          auto single = query_vector(engine, "idx", queries[q], k, f);
          ASSERT_TRUE(single.has_value()) << single.error();
          EXPECT_EQ(hit_list(*single), hit_list(*reference));
          EXPECT_EQ(hit_list((*batch)[q]), hit_list(*reference));
          EXPECT_EQ(single->total_considered, reference->total_considered);
        }
      }
    }
  }
  // The fast path answered most of the equality and membership filters.
  EXPECT_GT(posting_answers, 40u * 5u);
}

}  // namespace
}  // namespace mirldb::engine
