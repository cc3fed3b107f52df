/*
 * Tests how cluster postings loaded from storage are taken over by an index holding the same
 * documents. A k-means build is turned into the stored form, then handed, intact or altered, to
 * adopt_persisted_ann directly or to ensure_cluster_index through loaded_ann. Matching postings
 * become the cluster index; others leave it null until k-means builds one. The check made at load
 * time, loaded_ann_fits, is tested apart from adoption.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "mirldb-core/src/engine/ann_adopt.h"
#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/tests/engine_test_support.h"

namespace mirldb::engine {
namespace {

using testing::index_options;
using testing::random_vector;
using testing::write_document;

constexpr std::uint64_t kDim = 16;

// An index with ANN options and `n` one-chunk documents.
std::unique_ptr<VectorOnlyIndex> ann_index(std::size_t n = 60) {
  auto index = std::make_unique<VectorOnlyIndex>(index_options(kDim));
  index->options.ann = CoreAnnOptions{"ivf", 5, std::nullopt};
  // The fixed seed gives each call the same vectors in the same order, so indexes built apart can
  // be compared exactly.
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < n; ++i) {
    // Starting at 1000 keeps the numbers at four digits for the sizes used here, so string order
    // equals insertion order.
    const std::string id = "d" + std::to_string(1000 + i);
    EXPECT_TRUE(write_document(*index, id, {}, {{id + ":0", random_vector(rng, kDim)}}));
  }
  return index;
}

// The postings of a k-means build as chunk ids, as persist would write them.
storage::LoadedAnn persisted_from_build(const VectorOnlyIndex& built) {
  // The postings hold stable ids while the stored form lists chunk ids; this map translates them.
  const auto& names = (*built.spindrel_index())->chunk_ids_by_stable();
  storage::LoadedAnn ann;
  ann.algorithm = "ivf";
  ann.dim = kDim;
  ann.calibration_fingerprint = (*built.spindrel_index())->index().calibration_fingerprint();
  for (const auto& cluster : built.cluster_index->postings()) {
    auto& ids = ann.postings.emplace_back();
    for (std::uint64_t stable : cluster) ids.push_back(names.at(stable));
  }
  return ann;
}

TEST(AnnAdopt, MatchingPostingsAreAdoptedInFileOrderWithMeanCentres) {
  auto built = ann_index();
  ASSERT_TRUE(ensure_cluster_index(*built));
  ASSERT_NE(built->cluster_index, nullptr);
  storage::LoadedAnn ann = persisted_from_build(*built);
  // The reversal below needs several clusters to show: with a single one it would change nothing.
  ASSERT_GE(ann.postings.size(), 3u);
  EXPECT_TRUE(loaded_ann_fits(*built, ann, ann.calibration_fingerprint));

  // Same membership: adopted as is, and equal to the k-means result.
  auto reopened = ann_index();
  reopened->loaded_ann = std::make_shared<const storage::LoadedAnn>(ann);
  ASSERT_TRUE(ensure_cluster_index(*reopened));
  EXPECT_EQ(reopened->loaded_ann, nullptr);
  ASSERT_NE(reopened->cluster_index, nullptr);
  EXPECT_TRUE(*reopened->cluster_index == *built->cluster_index);
  EXPECT_NE(reopened->cluster_runs, nullptr);

  // Clusters reversed and members shuffled: the file's cluster order, each
  // posting list in ascending chunk-id order.
  storage::LoadedAnn shuffled = ann;
  std::reverse(shuffled.postings.begin(), shuffled.postings.end());
  std::mt19937 rng(3);
  for (auto& cluster : shuffled.postings) std::shuffle(cluster.begin(), cluster.end(), rng);
  auto other = ann_index();
  // Called directly, without ensure_cluster_index, so no k-means build can stand in for the
  // adopted result.
  adopt_persisted_ann(*other, shuffled);
  ASSERT_NE(other->cluster_index, nullptr);
  const auto& want = built->cluster_index->postings();
  const auto& got = other->cluster_index->postings();
  ASSERT_EQ(got.size(), want.size());
  // Position c must hold what the build had at size - 1 - c: with 5 clusters, 0 matches 4.
  for (std::size_t c = 0; c < got.size(); ++c) EXPECT_EQ(got[c], want[want.size() - 1 - c]);
  for (std::size_t c = 0; c < got.size(); ++c) {
    for (std::size_t i = 0; i < kDim; ++i) {
      // Centres lie in one flat array, kDim values per cluster, so value 2 of cluster 1 is at 18.
      // The comparison is exact, which leaves no room for rounding from summing the shuffled
      // members in another order.
      EXPECT_EQ(other->cluster_index->centres()[c * kDim + i],
                built->cluster_index->centres()[(want.size() - 1 - c) * kDim + i]);
    }
  }
}

TEST(AnnAdopt, MismatchedPostingsAreDiscarded) {
  auto built = ann_index();
  ASSERT_TRUE(ensure_cluster_index(*built));
  const storage::LoadedAnn good = persisted_from_build(*built);
  struct Case {
    std::string name;
    std::function<void(storage::LoadedAnn&)> edit;
    // Defaults to doing nothing, so cases that only alter the postings can leave it out; cases
    // that alter the index pass an empty edit instead.
    std::function<void(VectorOnlyIndex&)> change_index = [](VectorOnlyIndex&) {};
  };
  const std::vector<Case> cases = {
      {"dim 0", [](storage::LoadedAnn& a) { a.dim = 0; }},
      {"dim differs from the rows", [](storage::LoadedAnn& a) { a.dim = 8; }},
      {"no clusters", [](storage::LoadedAnn& a) { a.postings.clear(); }},
      {"one chunk missing", [](storage::LoadedAnn& a) { a.postings[0].pop_back(); }},
      {"one chunk unknown", [](storage::LoadedAnn& a) { a.postings[0].back() = "zz:0"; }},
      {"one chunk in two clusters",
       [](storage::LoadedAnn& a) {
         // From {a, b, c} and {d, e} this makes {a, b, d} and {d, e, c}: no chunk is missing, but
         // d is listed twice.
         a.postings[1].push_back(a.postings[0].back());
         a.postings[0].pop_back();
         a.postings[0].push_back(a.postings[1].front());
       }},
      {"an empty cluster",
       [](storage::LoadedAnn& a) {
         // Every chunk is still listed exactly once; the extra empty list alone must cause the
         // refusal.
         a.postings.emplace_back();
       }},
      {"a chunk added since",
       [](storage::LoadedAnn&) {},
       [](VectorOnlyIndex& index) {
         // The postings then cover 60 of the 61 rows.
         ASSERT_TRUE(write_document(index, "new", {}, {{"new:0", testing::unit(kDim, 2)}}));
       }},
      {"a chunk deleted since", [](storage::LoadedAnn&) {},
       [](VectorOnlyIndex& index) { testing::delete_document(index, "d1003"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so one edit does not carry over into the next.
    storage::LoadedAnn ann = good;
    c.edit(ann);
    auto index = ann_index();
    c.change_index(*index);
    adopt_persisted_ann(*index, ann);
    // A null index here also means that the demand below starts without clusters.
    EXPECT_EQ(index->cluster_index, nullptr);
    // Through the first ANN demand: dropped, then k-means builds clusters.
    index->loaded_ann = std::make_shared<const storage::LoadedAnn>(ann);
    ASSERT_TRUE(ensure_cluster_index(*index));
    EXPECT_EQ(index->loaded_ann, nullptr);
    ASSERT_NE(index->cluster_index, nullptr);
  }
}

TEST(AnnAdopt, FewerThanTwoRowsAdoptNothing) {
  auto index = ann_index(1);
  // The one posting list names the only row and the dim agrees, yet a single row is not clustered.
  storage::LoadedAnn ann{"ivf", {{"d1000:0"}}, kDim, 0};
  adopt_persisted_ann(*index, ann);
  EXPECT_EQ(index->cluster_index, nullptr);
}

TEST(AnnAdopt, WhatTheLoadOffers) {
  auto index = ann_index(2);
  storage::LoadedAnn ann{"ivf", {}, kDim, 77};
  // The postings are empty and the offer still fits: this check does not look at membership, which
  // is left to adoption.
  EXPECT_TRUE(loaded_ann_fits(*index, ann, 77));
  EXPECT_FALSE(loaded_ann_fits(*index, ann, 78));
  ann.algorithm = "IVF";
  EXPECT_FALSE(loaded_ann_fits(*index, ann, 77));
  // Each altered field is put back before the next refusal is tested, so that each has a single
  // cause.
  ann.algorithm = "ivf";
  ann.dim = 8;
  EXPECT_FALSE(loaded_ann_fits(*index, ann, 77));
  // Without ANN options on the index even a matching offer is refused.
  index->options.ann.reset();
  ann.dim = kDim;
  EXPECT_FALSE(loaded_ann_fits(*index, ann, 77));
}

}  // namespace
}  // namespace mirldb::engine
