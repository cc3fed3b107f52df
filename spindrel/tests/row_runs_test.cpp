/*
 * Checks that searching chosen runs of rows gives the same hits, order, score bits and
 * skipped-block counts as a masked search allowing the same rows. The comparing tests build a
 * small TestIndex, turn lists of row numbers into RowRuns, then call both searches at each kernel
 * level this CPU can run, for several query counts and k. Both searches add to the shared counter
 * BLOCKS_SKIPPED_BY_MASK, so it is read just before and just after each call and the differences
 * are compared. The last two tests cover rejected queries and an index whose dim is unset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/src/cpu.h"
#include "spindrel/src/lib.h"
#include "spindrel/src/search.h"
#include "spindrel/tests/search_fixture.h"

namespace spindrel::search {
namespace {

using base::cpu::KernelLevel;
using testing::make_index;
using testing::random_queries;
using testing::TestIndex;

std::vector<KernelLevel> runnable_levels() {
  std::vector<KernelLevel> levels;
  for (KernelLevel level : {KernelLevel::kPortable, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    // Relies on the enumerators being ordered from the least to the most demanding level, so that
    // every level up to the detected one can run.
    if (level <= base::cpu::detected_level()) levels.push_back(level);
  }
  return levels;
}

// Ties the forced level to a scope: the destructor clears it even when a fatal assertion returns
// early, so later tests do not inherit it.
class ForcedLevel {
 public:
  explicit ForcedLevel(KernelLevel level) { EXPECT_TRUE(base::cpu::force_level(level)); }
  ~ForcedLevel() { base::cpu::force_level(std::nullopt); }
};

void expect_same(const SearchResults& a, const SearchResults& b, const std::string& what) {
  EXPECT_EQ(a.nq, b.nq) << what;
  EXPECT_EQ(a.k, b.k) << what;
  EXPECT_EQ(a.indices, b.indices) << what;
  // Fatal, because the loop below indexes b with the size of a. It ends only this helper; the
  // calling test goes on.
  ASSERT_EQ(a.scores.size(), b.scores.size()) << what;
  for (std::size_t i = 0; i < a.scores.size(); ++i) {
    // Bit for bit: the regrouped scan must reproduce the kernels' arithmetic.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a.scores[i]), std::bit_cast<std::uint32_t>(b.scores[i]))
        << what << " at " << i;
  }
}

// Rows dealt into runs of uneven sizes (an empty one, ones shorter than a
// block, ones spanning several), in shuffled order within each run.
std::vector<std::vector<std::uint32_t>> deal_rows(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  std::shuffle(rows.begin(), rows.end(), rng);
  // One cycle deals 372 rows. For n = 3000, eight cycles deal 2976; the last 24 go into runs of 0,
  // 1 and 23 rows, which makes 67 runs.
  const std::size_t sizes[] = {0, 1, 31, 32, 33, 70, 5, 200};
  std::vector<std::vector<std::uint32_t>> runs;
  std::size_t at = 0;
  for (std::size_t i = 0; at < n; ++i) {
    // The last run is cut to the rows that are left, so each row lands in exactly one run.
    const std::size_t size = std::min(sizes[i % std::size(sizes)], n - at);
    runs.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(at),
                      rows.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return runs;
}

// Searching the selected runs equals a masked search of their rows: same
// rows, same scores bit for bit, same order under ties, same skip count.
TEST(RowRuns, SearchEqualsTheMaskedScanOfTheirRows) {
  TestIndex index = make_index(32, 2, 3000, 21);
  // Many repeated rows make most scores tie.
  const std::size_t row_bytes = 2 * 32 / 8;
  // Even rows copy the codes of rows 0 to 22 and share one scale, since a tie needs both to match.
  // They take at most 23 distinct scores per query; odd rows keep their random data.
  for (std::size_t r = 0; r < index.n; r += 2) {
    std::copy_n(index.codes.begin() + (r % 23) * row_bytes, row_bytes,
                index.codes.begin() + r * row_bytes);
    index.scales[r] = 1.0f;
  }
  const auto runs_rows = deal_rows(index.n, 4);
  const RowRuns runs = build_row_runs(index.view(), runs_rows);
  ASSERT_EQ(runs.first_block.size(), runs_rows.size() + 1);

  // No run, the empty run, runs out of order, and a run named twice. Runs 2 and 5 hold 31 and 70
  // rows, so the last selection must list 101 rows, not 132.
  std::vector<std::vector<std::size_t>> selections = {{}, {0}, {3, 1}, {2, 2, 5}};
  std::vector<std::size_t> every(runs_rows.size());
  std::iota(every.begin(), every.end(), 0u);
  selections.push_back(every);
  std::vector<std::size_t> some;
  for (std::size_t r = 0; r < runs_rows.size(); r += 3) some.push_back(r);
  selections.push_back(some);

  for (KernelLevel level : runnable_levels()) {
    ForcedLevel forced(level);
    for (std::size_t nq : {1u, 6u}) {
      const auto queries = random_queries(nq, 32, 8);
      for (std::size_t s = 0; s < selections.size(); ++s) {
        std::vector<std::uint8_t> mask(index.n, 0);
        // Setting a byte twice changes nothing, so the mask counts a repeated run once and
        // search_runs has to do the same.
        for (std::size_t run : selections[s]) {
          for (std::uint32_t row : runs_rows[run]) mask[row] = 1;
        }
        // The largest k exceeds the 3000 rows, so every selected row must be listed and compared.
        for (std::uint64_t k : {1u, 10u, 64u, 5000u}) {
          const std::string what = std::string(base::cpu::level_name(level)) +
                                   " nq=" + std::to_string(nq) + " selection " +
                                   std::to_string(s) + " k=" + std::to_string(k);
          const std::uint64_t before_mask = BLOCKS_SKIPPED_BY_MASK.load();
          const auto want = search_with_mask(index.view(), queries, k,
                                             std::span<const std::uint8_t>(mask));
          const std::uint64_t mask_skipped = BLOCKS_SKIPPED_BY_MASK.load() - before_mask;
          const std::uint64_t before_runs = BLOCKS_SKIPPED_BY_MASK.load();
          const auto got = search_runs(index.view(), runs, queries, k, selections[s]);
          const std::uint64_t runs_skipped = BLOCKS_SKIPPED_BY_MASK.load() - before_runs;
          ASSERT_TRUE(want.has_value() && got.has_value()) << what;
          expect_same(*got, *want, what);
          EXPECT_EQ(runs_skipped, mask_skipped) << what;
        }
      }
    }
  }
}

// A mask allowing few rows is scored row by row; its estimates must be bit
// for bit those of the block kernels (here through a run of the same rows),
// also when a row's codes span two 256-byte chunks of table sums.
TEST(RowRuns, SparseMasksScoreAsTheBlockKernels) {
  struct Case {
    std::size_t dim, bit_width, n;
  };
  // Code bytes per row are 8, 32 and 272; the last is 256 + 16 and so needs a second chunk.
  const Case cases[] = {{32, 2, 4000}, {64, 4, 3000}, {544, 4, 700}};
  for (const Case& c : cases) {
    TestIndex index = make_index(c.dim, c.bit_width, c.n, 17);
    std::mt19937 rng(5);
    std::vector<std::uint8_t> mask(c.n, 0);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < c.n; ++r) {
      // About one row in a hundred is allowed. Adding the last row keeps the list from being empty
      // and reaches the final block, which is only partly filled for 3000 and 700 rows.
      if (rng() % 100 == 0 || r == c.n - 1) {
        mask[r] = 1;
        rows.push_back(r);
      }
    }
    // Keeps the premise of the test: at most one row in 64 is allowed, for example 10 of 700. A
    // denser mask might no longer be scored row by row.
    ASSERT_LE(rows.size() * 64, c.n);
    const RowRuns runs =
        build_row_runs(index.view(), std::vector<std::vector<std::uint32_t>>{rows});
    const std::size_t only[] = {0};
    for (KernelLevel level : runnable_levels()) {
      ForcedLevel forced(level);
      for (std::size_t nq : {1u, 5u}) {
        const auto queries = random_queries(nq, c.dim, 9);
        // At most 62 rows are allowed in the largest case, so k = 1000 compares the score of every
        // allowed row, not just the best ones.
        for (std::uint64_t k : {1u, 7u, 1000u}) {
          const std::string what = std::string(base::cpu::level_name(level)) + " dim=" +
                                   std::to_string(c.dim) + " nq=" + std::to_string(nq) +
                                   " k=" + std::to_string(k);
          const std::uint64_t before_runs = BLOCKS_SKIPPED_BY_MASK.load();
          // Here the run search gives the expected values and the masked search is the one under
          // test, the reverse of the previous test.
          const auto want = search_runs(index.view(), runs, queries, k, only);
          const std::uint64_t runs_skipped = BLOCKS_SKIPPED_BY_MASK.load() - before_runs;
          const std::uint64_t before_mask = BLOCKS_SKIPPED_BY_MASK.load();
          const auto got = search_with_mask(index.view(), queries, k,
                                            std::span<const std::uint8_t>(mask));
          const std::uint64_t mask_skipped = BLOCKS_SKIPPED_BY_MASK.load() - before_mask;
          ASSERT_TRUE(want.has_value() && got.has_value()) << what;
          expect_same(*got, *want, what);
          EXPECT_EQ(mask_skipped, runs_skipped) << what;
        }
      }
    }
  }
}

TEST(RowRuns, ErrorsAreTheMaskedSearchErrors) {
  TestIndex index = make_index(16, 4, 100, 3);
  const std::vector<std::vector<std::uint32_t>> rows = {{1, 2, 3}, {50, 99}};
  const RowRuns runs = build_row_runs(index.view(), rows);
  const std::size_t both[] = {0, 1};
  std::vector<float> bad(16, 0.5f);
  bad[7] = std::numeric_limits<float>::quiet_NaN();
  // The runs and the selection are valid, so the queries are the only fault: 15 values do not fill
  // a row of dim 16, and the other buffer has a NaN at coordinate 7.
  for (const std::vector<float>& queries : {std::vector<float>(15, 0.5f), bad}) {
    const auto want = search_with_mask(index.view(), queries, 3, std::nullopt);
    const auto got = search_runs(index.view(), runs, queries, 3, both);
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, want.error().kind);
    EXPECT_EQ(got.error().message, want.error().message);
  }
}

TEST(RowRuns, LazyIndexHasNoRunsAndNoHits) {
  TestIndex index = make_index(16, 4, 0, 3);
  IndexView view = index.view();
  view.dim.reset();
  const RowRuns runs = build_row_runs(view, {});
  // Holds one entry more than there are runs, so zero runs still leave a single 0.
  EXPECT_EQ(runs.first_block, std::vector<std::size_t>{0});
  // Without a dim the search succeeds with k = 0, although 5 hits were asked for.
  const auto found = search_runs(view, runs, std::vector<float>(16, 1.0f), 5, {});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->k, 0u);
  EXPECT_TRUE(found->indices.empty());
}

}  // namespace
}  // namespace spindrel::search
