#include "mirldb-core/src/engine/batch_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/tests/engine_vector_query_fixture.h"

namespace mirldb::engine {
namespace {

using namespace query_testing;

constexpr std::size_t kDim = 16;

std::vector<std::vector<float>> random_queries(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(random_vector(rng, kDim));
  return out;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& queries) {
  std::vector<float> flat;
  for (const auto& q : queries) flat.insert(flat.end(), q.begin(), q.end());
  return flat;
}

std::vector<CoreSearchResults> one_by_one(const VectorOnlyIndex& index,
                                          const std::vector<std::vector<float>>& queries,
                                          std::uint64_t k, const json::Value* filter) {
  std::vector<CoreSearchResults> out;
  for (const auto& q : queries) {
    auto r = query_index_vector_quantized(index, q, k, filter);
    EXPECT_TRUE(r.has_value()) << r.error();
    out.push_back(r ? *r : CoreSearchResults());
  }
  return out;
}

const char* const kFilters[] = {
    nullptr,
    R"({"p10": "yes"})",
    R"({"p01": "yes"})",
    R"({"document_ids": ["doc00040", "doc00100"]})",
    R"({"p10": {"$ne": "yes"}})",
    R"({"p01": {"$ne": "yes"}})",
    R"({"$or": [{"p1": "yes"}, {"tag": "1"}]})",
    R"({"p10": "maybe"})",
};

TEST(BatchQuery, EveryQueryEqualsItsSingleQuery) {
  const std::vector<Doc> docs = random_docs(1500, kDim, 3);
  for (bool rescore : {false, true}) {
    VectorOnlyIndex index(options(kDim, rescore));
    store(index, docs);
    const auto queries = random_queries(7, 11);
    for (const char* text : kFilters) {
      std::optional<json::Value> filter;
      if (text) filter = json_of(text);
      const json::Value* f = filter ? &*filter : nullptr;
      for (std::uint64_t k : {1u, 10u, 40u}) {
        SCOPED_TRACE(testing::Message() << (text ? text : "no filter") << " rescore " << rescore
                                        << " k " << k);
        const auto want = one_by_one(index, queries, k, f);
        auto got = query_vectors_batch_spindrel(index, queries, k, f);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, want);

        auto arrays =
            query_vectors_batch_arrays_spindrel(index, flatten(queries), queries.size(), k, f);
        ASSERT_TRUE(arrays.has_value()) << arrays.error();
        EXPECT_EQ(*arrays, pack_results_to_arrays(want, queries.size()));
      }
    }
  }
}

TEST(BatchQuery, AnnQueriesMixCandidatesAndFullScans) {
  // One big group and several small ones: a query near the big group would
  // search at least half of the rows through its clusters and scans them all
  // instead; a query near a small group searches its candidates.
  std::mt19937 rng(21);
  std::vector<std::vector<float>> centres;
  for (int g = 0; g < 5; ++g) {
    auto c = random_vector(rng, kDim);
    for (float& x : c) x *= 8.0f;
    centres.push_back(c);
  }
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < 1000; ++i) {
    const std::size_t group = i < 600 ? 0 : 1 + (i - 600) / 100;
    auto v = random_vector(rng, kDim);
    for (std::size_t d = 0; d < kDim; ++d) v[d] = centres[group][d] + 0.2f * v[d];
    docs.push_back(Doc{joined("d", std::to_string(10000 + i)), {}, {v}});
  }
  for (bool rescore : {false, true}) {
    VectorOnlyIndex index(options(kDim, rescore));
    index.options.ann = ann(5, 1);
    store(index, docs);
    const std::vector<std::vector<float>> queries{centres[0], centres[2], centres[0], centres[4]};
    std::vector<bool> restricted;
    for (const auto& q : queries) {
      auto candidates = ann_candidate_stable_ids(index, q, 10);
      ASSERT_TRUE(candidates.has_value());
      restricted.push_back(candidates->has_value());
    }
    EXPECT_EQ(restricted, (std::vector<bool>{false, true, false, true}));
    for (std::uint64_t k : {3u, 10u}) {
      const auto want = one_by_one(index, queries, k, nullptr);
      auto got = query_vectors_batch_spindrel(index, queries, k, nullptr);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
      for (const auto& r : *got) EXPECT_EQ(r.total_considered, 1000u);
      auto arrays = query_vectors_batch_arrays_spindrel(index, flatten(queries), 4, k, nullptr);
      ASSERT_TRUE(arrays.has_value());
      EXPECT_EQ(*arrays, pack_results_to_arrays(want, 4));
    }
  }
}

TEST(BatchQuery, NothingMatchesAndShapes) {
  VectorOnlyIndex index(options(kDim));
  store(index, random_docs(50, kDim, 2));
  const auto queries = random_queries(3, 1);
  const json::Value nothing = json_of(R"({"p10": "maybe"})");
  auto lists = query_vectors_batch_spindrel(index, queries, 5, &nothing);
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->size(), 3u);
  for (const auto& r : *lists) {
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.total_considered, 0u);
  }
  auto arrays = query_vectors_batch_arrays_spindrel(index, flatten(queries), 3, 5, &nothing);
  ASSERT_TRUE(arrays.has_value());
  EXPECT_EQ(arrays->nq, 3u);
  EXPECT_EQ(arrays->k, 0u);
  EXPECT_TRUE(arrays->scores.empty());

  auto short_batch = query_vectors_batch_arrays_spindrel(
      index, std::vector<float>(3 * kDim - 1, 0.5f), 3, 5, nullptr);
  ASSERT_FALSE(short_batch.has_value());
  EXPECT_EQ(short_batch.error(),
            CoreError::invalid_argument("query batch length does not match nq*dim"));

  // top_k beyond the row count: every row once.
  auto all = query_vectors_batch_arrays_spindrel(index, flatten(queries), 3, 500, nullptr);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->k, index.chunk_documents.size());
  EXPECT_EQ(all->scores.size(), 3 * all->k);
}

TEST(BatchQuery, AdmittedDocumentsWithoutChunksGiveNoHits) {
  VectorOnlyIndex index(options(kDim));
  store(index, {Doc{"empty", {}, {}}, Doc{"full", {}, {std::vector<float>(kDim, 1.0f)}}});
  const json::Value only_empty = json_of(R"({"document_ids": ["empty"]})");
  const auto queries = random_queries(2, 5);
  auto lists = query_vectors_batch_spindrel(index, queries, 3, &only_empty);
  ASSERT_TRUE(lists.has_value());
  for (const auto& r : *lists) {
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.total_considered, 1u);
  }
  auto arrays = query_vectors_batch_arrays_spindrel(index, flatten(queries), 2, 3, &only_empty);
  ASSERT_TRUE(arrays.has_value());
  EXPECT_EQ(arrays->k, 0u);
  EXPECT_TRUE(arrays->document_ids.empty());
}

TEST(BatchQuery, EngineEntryChecksAndEmptyIndexes) {
  IndexMap indexes;
  indexes.emplace("idx", VectorOnlyIndex(options(kDim)));
  const VectorQueryContext context;
  const auto queries = random_queries(2, 4);
  auto fails = [&](std::string_view id, std::uint64_t k,
                   const std::vector<std::vector<float>>& qs) {
    auto r = query_vectors_batch(indexes, context, id, qs, k, nullptr);
    return r ? CoreError::internal("succeeded") : r.error();
  };
  EXPECT_EQ(fails("missing", 0, queries), CoreError::invalid_argument("top_k must be positive"));
  EXPECT_EQ(fails("missing", 1, queries), CoreError::invalid_argument("index not found"));
  EXPECT_EQ(fails("idx", 1, {std::vector<float>(kDim), std::vector<float>(kDim + 8)}),
            CoreError::invalid_argument("query dimension does not match index"));

  auto empty = query_vectors_batch(indexes, context, "idx", queries, 3, nullptr);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_TRUE((*empty)[0].hits.empty());

  store(indexes.at("idx"), random_docs(40, kDim, 8));
  auto got = query_vectors_batch(indexes, context, "idx", queries, 3, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, one_by_one(indexes.at("idx"), queries, 3, nullptr));

  // Unsupported on the quantized path: every query goes to the exact scan,
  // which fails the same way on a handle without resident vectors.
  indexes.at("idx").native_index.reset();
  indexes.at("idx").vectors_resident = false;
  const CoreError not_resident = fails("idx", 3, queries);
  EXPECT_EQ(not_resident.code, CoreErrorCode::Unsupported);
  EXPECT_NE(not_resident.message.find("not resident"), std::string::npos);
  indexes.at("idx").sidecars_loaded = false;
  EXPECT_EQ(fails("idx", 3, queries),
            CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
}

TEST(BatchQuery, EngineArrayEntry) {
  CoreEngine engine;
  CoreIndexCreateOptions o = options(kDim);
  o.index_id = "docs";
  o.index_key = "docs";
  ASSERT_TRUE(engine.create_index_with_options(o).has_value());
  const auto queries = random_queries(3, 6);
  const std::vector<float> flat = flatten(queries);
  auto fails = [&](std::string_view id, std::span<const float> f, std::size_t nq,
                   std::uint64_t k) {
    auto r = query_vectors_batch_arrays(engine, id, f, nq, k, nullptr);
    return r ? CoreError::internal("succeeded") : r.error();
  };
  EXPECT_EQ(fails("missing", flat, 3, 0), CoreError::invalid_argument("top_k must be positive"));
  EXPECT_EQ(fails("missing", flat, 3, 2), CoreError::invalid_argument("index not found"));
  const CoreError bad_length =
      CoreError::invalid_argument("query batch length does not match nq*dim");
  EXPECT_EQ(fails("docs", flat, 2, 2), bad_length);
  EXPECT_EQ(fails("docs", std::span<const float>(flat).first(flat.size() - 1), 3, 2), bad_length);
  EXPECT_EQ(fails("docs", flat, 0, 2), bad_length);

  auto empty = query_vectors_batch_arrays(engine, "docs", flat, 3, 4, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->nq, 3u);
  EXPECT_EQ(empty->k, 0u);

  store(engine.indexes.at("docs"), random_docs(60, kDim, 9));
  auto got = query_vectors_batch_arrays(engine, "docs", flat, 3, 4, nullptr);
  ASSERT_TRUE(got.has_value());
  auto lists = query_vectors_batch(engine, "docs", queries, 4, nullptr);
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(*got, pack_results_to_arrays(*lists, 3));
}

}  // namespace
}  // namespace mirldb::engine
