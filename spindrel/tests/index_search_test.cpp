// Searches through the containers: caches, row changes and id mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "spindrel/src/id_map.h"
#include "spindrel/src/lib.h"
#include "spindrel/tests/test_util.h"

namespace spindrel {
namespace {

using id_map::IdMapIndex;
using Ids = std::vector<std::uint64_t>;

using testing::gaussian_rows;

// Returns a view, not a copy: row r covers elements r * dim up to (r + 1) * dim, and the vector
// must outlive the span.
std::span<const float> row(const std::vector<float>& values, std::size_t r, std::size_t dim) {
  return std::span<const float>(values).subspan(r * dim, dim);
}

// Score of each row for one query, from a search that returns every row.
std::vector<float> all_scores(const RodirOzireIndex& index, std::span<const float> query) {
  // Asking for as many hits as there are rows turns a ranked search into a full score list.
  auto found = index.search(query, index.n_vectors());
  EXPECT_TRUE(found.has_value());
  // Starts as NaN, which equals nothing, so a row missing from the hits fails a later EXPECT_EQ
  // instead of passing as a score of zero.
  std::vector<float> by_row(index.n_vectors(), std::numeric_limits<float>::quiet_NaN());
  for (std::size_t i = 0; i < found->k; ++i) by_row[found->indices[i]] = found->scores[i];
  return by_row;
}

TEST(IndexSearch, ScoresEstimateInnerProductsWithTheAddedVectors) {
  const std::size_t dim = 128;
  auto index = *RodirOzireIndex::create(dim, 4);
  std::vector<float> values = gaussian_rows(300, dim, 1);
  ASSERT_TRUE(index.add_2d(values, dim).has_value());
  std::vector<float> queries = gaussian_rows(5, dim, 2);
  // The five queries lie in one flat buffer; nq is its length over the dim, 640 / 128 = 5.
  auto found = index.search(queries, 3);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->nq, 5u);
  EXPECT_EQ(found->k, 3u);
  for (std::size_t q = 0; q < 5; ++q) {
    std::vector<float> scores = all_scores(index, row(queries, q, dim));
    // The ratio err2 / scale2 sums over all rows before the root is taken, so the bound applies to
    // the typical error for a query. A single row may exceed it.
    double err2 = 0, scale2 = 0;
    for (std::size_t r = 0; r < 300; ++r) {
      double exact = 0, qq = 0, xx = 0;
      for (std::size_t j = 0; j < dim; ++j) {
        // The cast makes each product and the sum double, keeping float rounding out of the
        // reference value.
        exact += double(queries[q * dim + j]) * values[r * dim + j];
        qq += double(queries[q * dim + j]) * queries[q * dim + j];
        xx += double(values[r * dim + j]) * values[r * dim + j];
      }
      err2 += (scores[r] - exact) * (scores[r] - exact);
      scale2 += qq * xx;
    }
    // 4-bit codes and 8-bit tables: errors of a few percent of |q| |x|.
    EXPECT_LT(std::sqrt(err2 / scale2), 0.05) << q;
    // The batch search lists the best three of the single-query scores.
    std::vector<float> sorted = scores;
    // Sorting through reverse iterators puts the largest score first.
    std::sort(sorted.rbegin(), sorted.rend());
    // Hits for query q start at q * k, here q * 3. The comparison is exact, so searching queries
    // together must give the same floats as searching them singly.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(found->scores[q * 3 + i], sorted[i]);
  }
  // Each row's own vector finds it first.
  for (std::size_t r : {0u, 17u, 299u}) {
    auto self = index.search(row(values, r, dim), 1);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->indices[0], static_cast<std::int64_t>(r));
  }
}

// Each step changes rows after a search has run, then searches again. A search still reading data
// prepared for the old rows would return the old scores.
TEST(IndexSearch, RowChangesDropTheBlockedCache) {
  const std::size_t dim = 64;
  auto index = *RodirOzireIndex::create(dim, 2);
  std::vector<float> values = gaussian_rows(40, dim, 3);
  ASSERT_TRUE(index.add_2d(values, dim).has_value());
  // Prepares the index before the first search, so the changes below meet data that is already
  // built.
  index.prepare();
  std::vector<float> query = gaussian_rows(1, dim, 4);
  std::vector<float> before = all_scores(index, query);
  // Row 3 takes row 7's codes and scalar: the next search scores them alike.
  const std::vector<std::uint8_t> codes = index.export_row(7);
  // Codes and scalar have to be replaced together, as a row's score depends on both. Row 7 itself
  // must stay as it was.
  index.overwrite_row(3, codes, index.scales()[7]);
  std::vector<float> after = all_scores(index, query);
  EXPECT_EQ(after[3], before[7]);
  EXPECT_EQ(after[7], before[7]);
  // swap_remove moves the last row into place 0.
  ASSERT_TRUE(index.swap_remove(0).has_value());
  std::vector<float> removed = all_scores(index, query);
  ASSERT_EQ(removed.size(), 39u);
  // Row 39 was the last of the 40 and was not overwritten above, so its old score is the right
  // reference for slot 0.
  EXPECT_EQ(removed[0], before[39]);
  // An add extends the rows the search sees.
  ASSERT_TRUE(index.add_2d(row(values, 5, dim), dim).has_value());
  EXPECT_EQ(all_scores(index, query).size(), 40u);
}

TEST(IndexSearch, LazyIndexAndErrorsFromTheDriver) {
  auto lazy = *RodirOzireIndex::create(std::nullopt, 4);
  // With no dim the 16 floats cannot be divided into queries, so the result is empty, with nq 0,
  // and not an error.
  auto empty = lazy.search(std::vector<float>(16, 1.0f), 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->nq, 0u);
  EXPECT_EQ(empty->k, 0u);
  lazy.prepare();

  auto index = *IdMapIndex::create(8, 2);
  ASSERT_TRUE(index.add_with_ids_2d(gaussian_rows(3, 8, 5), 8, Ids{4, 5, 6}).has_value());
  std::vector<float> bad(8, 0.0f);
  bad[2] = std::numeric_limits<float>::infinity();
  // With nullopt the search is unrestricted, so the query itself is examined and its infinity at
  // element 2 is reported as coord 2.
  auto refused = index.search_with_allowlist(bad, 1, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, error::ArgumentError::Kind::kSearchRefused);
  EXPECT_EQ(refused.error().message,
            "invalid query value at query 0, coord 2: inf (must be finite and |value| < 1e16 to "
            "avoid f32 overflow)");
  // The same bad query now gives an allowlist error, which shows that the allowlist is checked
  // first. An empty list is refused and does not mean that all rows are allowed.
  EXPECT_EQ(index.search_with_allowlist(bad, 1, Ids{}).error().message, "allowlist is empty");
  EXPECT_EQ(index.search_with_allowlist(bad, 1, Ids{4, 9}).error().message,
            "id 9 in allowlist is not present in index");
}

TEST(IndexSearch, AllowlistRestrictsHitsAndMapsRowsToIds) {
  const std::size_t dim = 32;
  auto index = *IdMapIndex::create(dim, 4);
  std::vector<float> values = gaussian_rows(50, dim, 6);
  Ids ids(50);
  // Row i gets id 1000 + 7 * i, so row 10 is 1070 and row 49, the last, is 1343.
  for (std::size_t i = 0; i < 50; ++i) ids[i] = 1000 + 7 * i;
  ASSERT_TRUE(index.add_with_ids_2d(values, dim, ids).has_value());
  ASSERT_TRUE(index.remove(1000));  // slot 0 now holds id 1343

  std::vector<float> queries = gaussian_rows(3, dim, 7);
  // Five hits are asked for but one row is allowed, so k falls to 1 and the ids hold one entry for
  // each of the three queries.
  auto one = index.search_with_allowlist(queries, 5, Ids{1007});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->k, 1u);
  EXPECT_EQ(one->ids, (Ids{1007, 1007, 1007}));

  // Without an allowlist, hits name ids; each row's own vector finds its id.
  auto all = index.search_with_allowlist(row(values, 10, dim), 1, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->ids, (Ids{1070}));
  // Vector 49 now lives in slot 0. Its hit must still carry id 1343, so the id table has to move
  // together with the row.
  auto moved = index.search_with_allowlist(row(values, 49, dim), 1, std::nullopt);
  EXPECT_EQ(moved->ids, (Ids{1343}));

  // k beyond the allowed rows returns each allowed id once per query.
  auto two = index.search_with_allowlist(queries, 10, Ids{1014, 1021, 1014});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->k, 2u);
  for (std::size_t q = 0; q < 3; ++q) {
    Ids got = {two->ids[q * 2], two->ids[q * 2 + 1]};
    // The order of the two hits depends on the query, so they are sorted before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Ids{1014, 1021}));
  }
}

TEST(IndexSearch, ImportedRowsScoreLikeTheirSource) {
  const std::size_t dim = 48;
  auto source = *IdMapIndex::create(dim, 3);
  std::vector<float> values = gaussian_rows(1000, dim, 8);
  Ids ids(1000);
  for (std::size_t i = 0; i < 1000; ++i) ids[i] = i;
  ASSERT_TRUE(source.add_with_ids_2d(values, dim, ids).has_value());
  auto target = *IdMapIndex::create(dim, 3);
  ASSERT_TRUE(target.add_with_ids_2d(values, dim, ids).has_value());
  // Empties the target but keeps the calibration it fitted to the same batch; the next check
  // relies on that.
  ASSERT_EQ(target.remove_many(ids), 1000u);
  ASSERT_EQ(target.calibration_fingerprint(), source.calibration_fingerprint());
  auto rows = source.export_encoded(ids);
  // Rows return in the original id order, so both indexes have the same slot layout as well as the
  // same codes.
  ASSERT_TRUE(target.add_encoded(ids, rows->first, rows->second).has_value());
  std::vector<float> queries = gaussian_rows(4, dim, 9);
  auto a = source.search_with_allowlist(queries, 10, std::nullopt);
  auto b = target.search_with_allowlist(queries, 10, std::nullopt);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->ids, b->ids);
  // Scores are compared exactly, because equal codes, scalars and calibration leave nothing to
  // differ.
  EXPECT_EQ(a->scores, b->scores);
}

}  // namespace
}  // namespace spindrel
