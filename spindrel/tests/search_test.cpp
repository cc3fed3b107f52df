#include "spindrel/src/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/src/cpu.h"
#include "base/src/pool.h"
#include "spindrel/src/lib.h"
#include "spindrel/tests/search_fixture.h"

namespace spindrel::search {
namespace {

using base::cpu::KernelLevel;
using testing::make_index;
using testing::random_queries;
using testing::TestIndex;

using Mask = std::vector<std::uint8_t>;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Levels this CPU can run, portable first.
std::vector<KernelLevel> runnable_levels() {
  std::vector<KernelLevel> levels;
  for (KernelLevel level : {KernelLevel::kPortable, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    if (level <= base::cpu::detected_level()) levels.push_back(level);
  }
  return levels;
}

constexpr ScanStrategy kStrategies[] = {ScanStrategy::kAuto, ScanStrategy::kGroupTasks,
                                        ScanStrategy::kTiledGroups, ScanStrategy::kSplitBlocks};

// Work sizes of a few blocks (256 bytes of codes per block at dim 32, b = 2;
// 512 at dim 16, b = 4).
ScanOptions small_work(ScanStrategy strategy) {
  return ScanOptions{strategy, 6 * 256, 4 * 256, 20 * 32 * 4 * 13};
}

class ForcedLevel {
 public:
  explicit ForcedLevel(KernelLevel level) { EXPECT_TRUE(base::cpu::force_level(level)); }
  ~ForcedLevel() { base::cpu::force_level(std::nullopt); }
};

SearchResults run(TestIndex& index, const std::vector<float>& queries, std::uint64_t k,
                  const std::vector<std::uint8_t>* mask = nullptr,
                  ScanOptions options = {ScanStrategy::kGroupTasks}) {
  std::optional<std::span<const std::uint8_t>> m;
  if (mask) m = std::span<const std::uint8_t>(*mask);
  auto result = search_with_mask(index.view(), queries, k, m, options);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return result ? *result : SearchResults{};
}

void expect_same(const SearchResults& a, const SearchResults& b, const std::string& what) {
  EXPECT_EQ(a.nq, b.nq) << what;
  EXPECT_EQ(a.k, b.k) << what;
  EXPECT_EQ(a.indices, b.indices) << what;
  ASSERT_EQ(a.scores.size(), b.scores.size()) << what;
  for (std::size_t i = 0; i < a.scores.size(); ++i) {
    ASSERT_EQ(a.scores[i], b.scores[i]) << what << " at " << i;
  }
}

TEST(SearchDriver, LazyIndexIsEmptyWhateverTheArguments) {
  IndexView view;  // no dim
  const std::vector<float> queries = {1.0f, kInf, 3.0f};
  const std::vector<std::uint8_t> mask = {1, 1};
  auto result = search_with_mask(view, queries, 5, std::span<const std::uint8_t>(mask));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->nq, 0u);
  EXPECT_EQ(result->k, 0u);
  EXPECT_TRUE(result->scores.empty());
  EXPECT_TRUE(result->indices.empty());
}

TEST(SearchDriver, EmptyResultShapes) {
  TestIndex index = make_index(16, 4, 40, 1);
  const auto queries = random_queries(3, 16, 2);
  const std::vector<std::uint8_t> none(40, 0);
  std::vector<std::uint8_t> two(40, 0);
  two[5] = two[39] = 1;
  struct Case {
    const char* name;
    std::size_t nq;
    std::uint64_t k;
    const std::vector<std::uint8_t>* mask;
    std::size_t want_nq;
    std::size_t want_k;
  };
  const Case cases[] = {
      {"k = 0", 3, 0, nullptr, 3, 0},
      {"mask allows nothing", 3, 4, &none, 3, 0},
      {"no queries", 0, 7, nullptr, 0, 7},
      {"no queries, masked", 0, 7, &two, 0, 2},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = BLOCKS_SKIPPED_BY_MASK.load();
    const std::vector<float> q(queries.begin(), queries.begin() + c.nq * 16);
    const SearchResults r = run(index, q, c.k, c.mask);
    EXPECT_EQ(r.nq, c.want_nq) << c.name;
    EXPECT_EQ(r.k, c.want_k) << c.name;
    EXPECT_TRUE(r.scores.empty()) << c.name;
    EXPECT_TRUE(r.indices.empty()) << c.name;
    EXPECT_EQ(BLOCKS_SKIPPED_BY_MASK.load(), before) << c.name;
  }
}

TEST(SearchDriver, CallerErrorsAreReportedBeforeAnythingIsBuilt) {
  struct Case {
    const char* name;
    std::vector<float> queries;
    std::size_t mask_len;
    SearchError::Kind kind;
    std::string message;
  };
  std::vector<float> ok(16, 0.5f);
  auto with = [&](std::size_t at, float v) {
    std::vector<float> q(32, 0.25f);
    q[at] = v;
    return q;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string tail = " (must be finite and |value| < 1e16 to avoid f32 overflow)";
  const Case cases[] = {
      {"1e16", with(19, 1e16f), 40, SearchError::Kind::kInvalidQueryValue,
       "invalid query value at query 1, coord 3: 10000000000000000" + tail},
      {"-1e16", with(0, -1e16f), 40, SearchError::Kind::kInvalidQueryValue,
       "invalid query value at query 0, coord 0: -10000000000000000" + tail},
      {"inf", with(31, kInf), 40, SearchError::Kind::kInvalidQueryValue,
       "invalid query value at query 1, coord 15: inf" + tail},
      {"3e20", with(5, 3e20f), 40, SearchError::Kind::kInvalidQueryValue,
       "invalid query value at query 0, coord 5: 300000000000000000000" + tail},
      {"NaN", with(2, nan), 40, SearchError::Kind::kInvalidQueryValue,
       "invalid query value at query 0, coord 2: NaN" + tail},
      {"ragged", std::vector<float>(17, 0.0f), 40,
       SearchError::Kind::kQueryLengthNotMultipleOfDim,
       "query buffer length 17 is not a multiple of dim 16"},
      {"mask length", ok, 39, SearchError::Kind::kMaskLengthMismatch,
       "mask length 39 does not match index size 40"},
  };
  for (const Case& c : cases) {
    TestIndex index = make_index(16, 4, 40, 1);
    const std::vector<std::uint8_t> mask(c.mask_len, 1);
    auto result =
        search_with_mask(index.view(), c.queries, 3, std::span<const std::uint8_t>(mask));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    if (c.kind != SearchError::Kind::kMaskLengthMismatch) {
      EXPECT_EQ(index.cache_calls, 0) << c.name;
    }
  }
  // Row numbers are 32-bit: a larger index is refused before anything is read.
  {
    TestIndex index = make_index(16, 4, 40, 1);
    IndexView huge = index.view();
    huge.n_vectors = std::size_t{1} << 32;
    auto result = search_with_mask(huge, ok, 3, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SearchError::Kind::kTooManyRows);
    EXPECT_EQ(result.error().message,
              "index holds 4294967296 rows; a search supports at most 4294967295");
    EXPECT_EQ(index.cache_calls, 0);
  }
  // The largest float below 1e16 is accepted, and the first bad value wins.
  TestIndex index = make_index(16, 4, 40, 1);
  std::vector<float> q(16, std::nextafter(1e16f, 0.0f));
  EXPECT_TRUE(search_with_mask(index.view(), q, 3, std::nullopt).has_value());
  q[4] = nan;
  q[9] = kInf;
  EXPECT_NE(search_with_mask(index.view(), q, 3, std::nullopt).error().message.find("coord 4: NaN"),
            std::string::npos);
}

TEST(SearchDriver, PortableKernelEqualsTheReference) {
  ForcedLevel portable(KernelLevel::kPortable);
  for (std::size_t b : {2u, 3u, 4u}) {
    for (std::size_t n : {1u, 33u, 70u}) {
      TestIndex index = make_index(32, b, n, static_cast<std::uint32_t>(b * 100 + n), n != 33);
      const auto queries = random_queries(6, 32, static_cast<std::uint32_t>(n));
      std::vector<std::uint8_t> mask(n);
      for (std::size_t r = 0; r < n; ++r) mask[r] = (r * 7 + 3) % 5 != 0;
      for (const Mask* m : {static_cast<const Mask*>(nullptr), static_cast<const Mask*>(&mask)}) {
        for (std::uint64_t k : {1u, 5u, 1000u}) {
          const std::string what = "b=" + std::to_string(b) + " n=" + std::to_string(n) +
                                   " k=" + std::to_string(k) + (m ? " masked" : "");
          expect_same(run(index, queries, k, m), testing::reference_search(index, queries, k, m),
                      what);
        }
      }
    }
  }
}

TEST(SearchDriver, KOverAllowedListsEveryAllowedRowOnce) {
  TestIndex index = make_index(16, 2, 50, 9);
  const auto queries = random_queries(2, 16, 4);
  std::vector<std::uint8_t> mask(50, 0);
  for (std::size_t r = 0; r < 50; r += 3) mask[r] = 1;  // 17 rows
  const SearchResults r = run(index, queries, 100, &mask);
  ASSERT_EQ(r.k, 17u);
  for (std::size_t q = 0; q < 2; ++q) {
    std::vector<std::int64_t> rows(r.indices.begin() + q * 17, r.indices.begin() + q * 17 + 17);
    std::sort(rows.begin(), rows.end());
    for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(rows[i], static_cast<std::int64_t>(3 * i));
  }
}

// Allow bits are the byte mask without its bytes: dense, sparse (scored row
// by row) and empty masks give the same results and the same length error.
TEST(SearchDriver, AllowBitsEqualTheByteMask) {
  TestIndex index = make_index(16, 4, 700, 13);
  const auto queries = random_queries(3, 16, 6);
  struct Case {
    const char* name;
    std::size_t every;  // rows r with r % every == 1 are allowed; 0: none
  };
  for (const Case& c : {Case{"dense", 2}, Case{"sparse", 97}, Case{"none", 0}}) {
    Mask mask(700, 0);
    std::vector<std::uint64_t> bits((700 + 63) / 64, 0);
    std::size_t allowed = 0;
    for (std::size_t r = 0; c.every != 0 && r < 700; ++r) {
      if (r % c.every != 1) continue;
      mask[r] = 1;
      bits[r / 64] |= std::uint64_t{1} << (r % 64);
      ++allowed;
    }
    for (std::uint64_t k : {1u, 10u, 400u}) {
      auto by_bits = search_with_allow_bits(index.view(), queries, k, bits, allowed);
      ASSERT_TRUE(by_bits.has_value()) << c.name;
      expect_same(*by_bits, run(index, queries, k, &mask, {}),
                  std::string(c.name) + " k=" + std::to_string(k));
    }
  }
  const std::vector<std::uint64_t> short_bits(10, ~std::uint64_t{0});
  auto refused = search_with_allow_bits(index.view(), queries, 3, short_bits, 640);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SearchError::Kind::kMaskLengthMismatch);
}

TEST(SearchDriver, OneAllowedRowOfABlockIsTheOnlyHit) {
  for (KernelLevel level : runnable_levels()) {
    ForcedLevel forced(level);
    TestIndex index = make_index(16, 4, 100, 5);
    std::vector<std::uint8_t> mask(100, 0);
    mask[77] = 1;
    const SearchResults r = run(index, random_queries(5, 16, 8), 3, &mask);
    EXPECT_EQ(r.k, 1u);
    EXPECT_EQ(r.indices, std::vector<std::int64_t>(5, 77)) << base::cpu::level_name(level);
  }
}

// Vector kernels against the portable one on the same data: the two vector
// kernels agree bit for bit; against the portable kernel scores differ only
// in the last bits, so per-row scores are compared with a tolerance and top-k
// rows wherever the k-th and (k+1)-th scores are not a near tie.
struct KernelShape {
  std::size_t dim, b, n, nq;
};

void expect_kernels_match_portable(const KernelShape& s) {
  const auto levels = runnable_levels();
  {
    TestIndex index = make_index(s.dim, s.b, s.n, static_cast<std::uint32_t>(s.dim + s.n));
    const auto queries = random_queries(s.nq, s.dim, static_cast<std::uint32_t>(s.b));
    std::vector<std::uint8_t> mask(s.n), sparse_blocks(s.n);
    for (std::size_t r = 0; r < s.n; ++r) mask[r] = r < 32 || r % 4 == 1;
    // Whole blocks ruled out between allowed ones break runs of blocks summed together.
    for (std::size_t r = 0; r < s.n; ++r) sparse_blocks[r] = (r / 32) % 3 != 1 && r % 5 != 2;
    for (const Mask* m : {static_cast<const Mask*>(nullptr), static_cast<const Mask*>(&mask),
                          static_cast<const Mask*>(&sparse_blocks)}) {
      const std::string what = "dim=" + std::to_string(s.dim) + " b=" + std::to_string(s.b) +
                               " n=" + std::to_string(s.n) + " nq=" + std::to_string(s.nq) +
                               (m ? " masked" : "");
      std::vector<SearchResults> all, top;
      for (KernelLevel level : levels) {
        ForcedLevel forced(level);
        all.push_back(run(index, queries, s.n, m));
        top.push_back(run(index, queries, 3, m));
      }
      // Per-row scores of every kernel, by row.
      auto by_row = [&](const SearchResults& r) {
        std::vector<float> scores(r.nq * s.n, std::nanf(""));
        for (std::size_t q = 0; q < r.nq; ++q) {
          for (std::size_t i = 0; i < r.k; ++i) {
            scores[q * s.n + r.indices[q * r.k + i]] = r.scores[q * r.k + i];
          }
        }
        return scores;
      };
      // Each kernel against the exact estimate: the portable kernel rounds once
      // per table entry, the vector kernels once per 256-byte chunk.
      const auto ref = testing::reference_scores_all(index, queries);
      const double eps = std::ldexp(1.0, -23);
      const std::size_t B = s.dim / (8 / s.b);
      const double chunks = static_cast<double>((B + 255) / 256);
      for (std::size_t l = 0; l < levels.size(); ++l) {
        const auto got = by_row(all[l]);
        const double bound = l == 0 ? 4.0 * static_cast<double>(B) * eps : (chunks + 3.0) * eps;
        for (std::size_t i = 0; i < got.size(); ++i) {
          const std::size_t q = i / s.n, r = i % s.n;
          if (m != nullptr && (*m)[r] == 0) {
            ASSERT_TRUE(std::isnan(got[i])) << what << " row " << r << " is masked";
            continue;
          }
          if (l == 0) {
            ASSERT_EQ(got[i], ref.portable[q * s.n + r]) << what;
          }
          ASSERT_NEAR(got[i], ref.exact[q * s.n + r], bound * ref.magnitude[q * s.n + r] + 1e-30)
              << what << " level " << l << " query " << q << " row " << r;
        }
      }
      for (std::size_t l = 1; l < levels.size(); ++l) {
        if (l >= 2) expect_same(all[l], all[1], what + " avx512 vs avx2");
        if (l >= 2) expect_same(top[l], top[1], what + " avx512 vs avx2 top");
        for (std::size_t q = 0; q < top[0].nq; ++q) {
          // Sorted scores of the allowed rows decide whether the top 3 are clear.
          std::vector<float> sorted(all[0].scores.begin() + q * all[0].k,
                                    all[0].scores.begin() + (q + 1) * all[0].k);
          const std::size_t kk = top[0].k;
          const bool clear = kk == sorted.size() || sorted[kk - 1] - sorted[kk] >
                                                        1e-2f * (1.0f + std::fabs(sorted[kk]));
          if (!clear) continue;
          std::vector<std::int64_t> a(top[0].indices.begin() + q * kk,
                                      top[0].indices.begin() + (q + 1) * kk);
          std::vector<std::int64_t> b(top[l].indices.begin() + q * kk,
                                      top[l].indices.begin() + (q + 1) * kk);
          std::sort(a.begin(), a.end());
          std::sort(b.begin(), b.end());
          EXPECT_EQ(a, b) << what << " query " << q;
        }
      }
    }
  }
}

TEST(SearchKernels, VectorKernelsMatchPortable) {
  if (runnable_levels().size() < 2) GTEST_SKIP() << "no vector kernel on this CPU";
  // dim 1024 at b = 4 (and 2048 at b = 2) spans several 256-byte chunks. The
  // 512-bit kernel sums four code bytes per step: dim 24 and 1048 at b = 2
  // (6 and 262 code bytes) leave two over, the latter in a second chunk.
  const KernelShape shapes[] = {{8, 2, 33, 7},    {64, 3, 70, 7},   {128, 4, 97, 7},
                                {1024, 4, 96, 7}, {2048, 2, 40, 7}, {24, 4, 1, 7},
                                {24, 2, 70, 5},   {1048, 2, 40, 3}};
  for (const KernelShape& s : shapes) expect_kernels_match_portable(s);
}

// From 4 blocks on the kernels read ahead of the blocks they sum, up to the
// last block of the codes: groups of 1 to 4 queries, odd and even block counts.
TEST(SearchKernels, ReadAheadKernelsMatchPortable) {
  if (runnable_levels().size() < 2) GTEST_SKIP() << "no vector kernel on this CPU";
  const KernelShape shapes[] = {{64, 4, 421, 1},   {64, 4, 421, 2}, {128, 3, 389, 7},
                                {1024, 4, 300, 5}, {16, 4, 192, 3}};
  for (const KernelShape& s : shapes) expect_kernels_match_portable(s);
}

// Every table entry 127 and every row sum at its 16-bit limit (256 code bytes
// of two 127s per chunk): the vector kernels must not overflow.
TEST(SearchKernels, FullChunksAtTheSixteenBitLimit) {
  const std::size_t dim = 1024, b = 4, n = 64;
  TestIndex index = make_index(dim, b, n, 21, /*calibrated=*/false);
  // Codes all 15 for half the rows, all 0 for the rest; the centroid table
  // rises so the query's positive coordinates make code 15 the table maximum.
  for (std::size_t r = 0; r < n; r += 2) {
    std::fill(index.codes.begin() + r * dim / 2, index.codes.begin() + (r + 1) * dim / 2, 0xFF);
  }
  for (std::size_t j = 0; j < dim * dim; ++j) index.rotation[j] = 0.0f;
  for (std::size_t j = 0; j < dim; ++j) index.rotation[j * dim + j] = 1.0f;
  std::fill(index.scales.begin(), index.scales.end(), 1.0f);
  const std::vector<float> query(dim, 1.0f);
  std::vector<SearchResults> results;
  for (KernelLevel level : runnable_levels()) {
    ForcedLevel forced(level);
    results.push_back(run(index, query, n));
  }
  const SearchResults& portable = results[0];
  // Best rows are the all-15 rows: 1024 codes of centroid 15/16 - 1/32 each.
  const float expected_top = 1024.0f * index.centroids[15];
  EXPECT_NEAR(portable.scores[0], expected_top, 1e-3f * expected_top);
  for (std::size_t l = 1; l < results.size(); ++l) {
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(results[l].scores[i], portable.scores[i], 1e-3f) << i;
      EXPECT_EQ(results[l].indices[i] % 2, portable.indices[i] % 2) << i;
    }
  }
}

TEST(SearchKernels, MaskedBlocksCountOnceOrPerQuery) {
  // n = 128, only rows 0-31 allowed: three empty blocks per group.
  TestIndex index = make_index(16, 4, 128, 3);
  std::vector<std::uint8_t> mask(128, 0);
  std::fill(mask.begin(), mask.begin() + 32, 1);
  struct Case {
    std::size_t nq;
    std::uint64_t vector_count;
    std::uint64_t portable_count;
  };
  const Case cases[] = {{3, 3, 9}, {6, 6, 18}};
  for (KernelLevel level : runnable_levels()) {
    ForcedLevel forced(level);
    for (const Case& c : cases) {
      for (ScanStrategy strategy : kStrategies) {
        const std::uint64_t before = BLOCKS_SKIPPED_BY_MASK.load();
        run(index, random_queries(c.nq, 16, 1), 2, &mask, small_work(strategy));
        const std::uint64_t want =
            level == KernelLevel::kPortable ? c.portable_count : c.vector_count;
        EXPECT_EQ(BLOCKS_SKIPPED_BY_MASK.load() - before, want)
            << base::cpu::level_name(level) << " nq=" << c.nq;
      }
      const std::uint64_t before = BLOCKS_SKIPPED_BY_MASK.load();
      run(index, random_queries(c.nq, 16, 1), 2);
      EXPECT_EQ(BLOCKS_SKIPPED_BY_MASK.load(), before) << "no mask, no count";
    }
  }
  // The 512-bit kernel's pairs: n = 70 has one pair and a last block.
  TestIndex odd = make_index(16, 4, 70, 3);
  std::vector<std::uint8_t> last_only(70, 0);
  last_only[69] = 1;
  for (KernelLevel level : runnable_levels()) {
    ForcedLevel forced(level);
    const std::uint64_t before = BLOCKS_SKIPPED_BY_MASK.load();
    const SearchResults r = run(odd, random_queries(1, 16, 1), 2, &last_only);
    EXPECT_EQ(BLOCKS_SKIPPED_BY_MASK.load() - before, 2u) << base::cpu::level_name(level);
    EXPECT_EQ(r.indices, std::vector<std::int64_t>{69});
  }
}

// Every way of spreading the scan must give the very same results, ties
// included: many duplicate rows make most scores tie. Small work sizes make
// the scans cross many tile, task and window boundaries, odd ones included.
TEST(SearchKernels, EveryStrategyEqualsGroupTasks) {
  TestIndex index = make_index(32, 2, 9000, 13);
  const std::size_t row_bytes = 2 * 32 / 8;
  for (std::size_t r = 0; r < index.n; ++r) {
    std::copy_n(index.codes.begin() + (r % 37) * row_bytes, row_bytes,
                index.codes.begin() + r * row_bytes);
    index.scales[r] = 1.0f;
  }
  std::vector<std::uint8_t> mask(index.n);
  for (std::size_t r = 0; r < index.n; ++r) mask[r] = (r / 32) % 3 != 1 && r % 5 != 0;
  for (std::size_t nq : {1u, 6u, 13u}) {
    const auto queries = random_queries(nq, 32, 6);
    for (KernelLevel level : runnable_levels()) {
      ForcedLevel forced(level);
      for (const Mask* m : {static_cast<const Mask*>(nullptr), static_cast<const Mask*>(&mask)}) {
        for (std::uint64_t k : {1u, 10u, 50u}) {
          const auto reference = run(index, queries, k, m);
          for (ScanStrategy strategy : kStrategies) {
            const std::string what = std::string(base::cpu::level_name(level)) +
                                     " nq=" + std::to_string(nq) + " k=" + std::to_string(k) +
                                     " strategy " + std::to_string(static_cast<int>(strategy)) +
                                     (m ? " masked" : "");
            expect_same(run(index, queries, k, m, small_work(strategy)), reference, what);
          }
        }
      }
    }
  }
}

// A split scan of fewer queries than half the workers offers each window
// while the next one is scored: ties, masks and window boundaries must give
// the very results of a one-task scan, with default and small work sizes.
TEST(SearchKernels, OverlappedSplitScanEqualsGroupTasks) {
  if (base::pool::size() < 4) GTEST_SKIP() << "too few workers to overlap";
  TestIndex index = make_index(32, 2, 9000, 29);
  const std::size_t row_bytes = 2 * 32 / 8;
  for (std::size_t r = 0; r < index.n; ++r) {
    std::copy_n(index.codes.begin() + (r % 23) * row_bytes, row_bytes,
                index.codes.begin() + r * row_bytes);
    index.scales[r] = 1.0f;
  }
  std::vector<std::uint8_t> mask(index.n);
  for (std::size_t r = 0; r < index.n; ++r) mask[r] = (r / 64) % 5 != 2 && r % 7 != 3;
  for (std::size_t nq = 1; 2 * nq < base::pool::size(); ++nq) {
    const auto queries = random_queries(nq, 32, 8);
    for (KernelLevel level : runnable_levels()) {
      ForcedLevel forced(level);
      for (const Mask* m : {static_cast<const Mask*>(nullptr), static_cast<const Mask*>(&mask)}) {
        for (std::uint64_t k : {1u, 10u, 50u}) {
          const auto reference = run(index, queries, k, m);
          for (const ScanOptions& options :
               {ScanOptions{ScanStrategy::kSplitBlocks}, small_work(ScanStrategy::kSplitBlocks)}) {
            expect_same(run(index, queries, k, m, options), reference,
                        std::string(base::cpu::level_name(level)) + " nq=" + std::to_string(nq) +
                            " k=" + std::to_string(k) + (m ? " masked" : "") +
                            (options.window_bytes != 0 ? " small work" : ""));
          }
        }
      }
    }
  }
}

TEST(SearchKernels, StrategiesOnASingleWorker) {
  TestIndex index = make_index(32, 4, 3000, 19);
  const auto queries = random_queries(9, 32, 5);
  const auto reference = run(index, queries, 7);
  base::pool::set_size(1);
  for (ScanStrategy strategy : kStrategies) {
    expect_same(run(index, queries, 7, nullptr, small_work(strategy)), reference,
                "strategy " + std::to_string(static_cast<int>(strategy)));
  }
  base::pool::set_size(0);
}

TEST(SearchDriver, ConcurrentSearchesAgree) {
  TestIndex index = make_index(64, 4, 500, 17);
  const auto queries = random_queries(9, 64, 3);
  index.view().blocked();  // the fixture's cache cell is not itself thread-safe
  const SearchResults expected = run(index, queries, 10);
  std::vector<SearchResults> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = run(index, queries, 10); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& r : got) expect_same(r, expected, "concurrent");
}

}  // namespace
}  // namespace spindrel::search

namespace spindrel::search {
namespace {

// What the scores mean: the inner product of the rotated query with the
// decoded row (centroid / calibration scale - calibration shift), times the
// row scalar, up to the 8-bit table quantization (half a step per entry).
TEST(SearchDriver, ScoresEstimateTheRotatedInnerProduct) {
  for (std::size_t b : {2u, 3u, 4u}) {
    const std::size_t dim = 64, n = 200;
    TestIndex index = make_index(dim, b, n, static_cast<std::uint32_t>(40 + b));
    const auto queries = random_queries(2, dim, 77);
    const SearchResults r = run(index, queries, n);
    const std::size_t B = dim / (8 / b);
    double total_error = 0.0, total_bound = 0.0;
    for (std::size_t q = 0; q < 2; ++q) {
      // q_rot = Q * R^T and the table scale of this query.
      std::vector<float> rotated(dim, 0.0f);
      for (std::size_t j = 0; j < dim; ++j) {
        for (std::size_t i = 0; i < dim; ++i) rotated[j] += queries[q * dim + i] * index.rotation[j * dim + i];
      }
      const auto calibrated = calibrate_queries(rotated, dim, index.scale_tq, index.shift);
      const float table_scale =
          build_query_lut(0, calibrated.values, dim, index.centroids, b, calibrated.terms).scale;
      for (std::size_t i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(r.indices[q * n + i]);
        double exact = 0.0;
        for (std::size_t j = 0; j < dim; ++j) {
          const double decoded =
              static_cast<double>(index.centroids[index.code(row, j)]) / index.scale_tq[j] - index.shift[j];
          exact += static_cast<double>(rotated[j]) * decoded;
        }
        exact *= index.scales[row];
        const double bound = static_cast<double>(B) * table_scale * index.scales[row] + 1e-4;
        ASSERT_NEAR(r.scores[q * n + i], exact, bound) << "b=" << b << " row " << row;
        total_error += std::fabs(r.scores[q * n + i] - exact);
        total_bound += bound;
      }
    }
    // Rounding errors mostly cancel: far below the worst case on average.
    EXPECT_LT(total_error, 0.25 * total_bound) << "b=" << b;
  }
}

TEST(SearchDriver, PrepareFillsTheCachesOfACommittedIndexOnly) {
  TestIndex index = make_index(16, 4, 10, 1);
  prepare(index.view());
  EXPECT_EQ(index.cache_calls, 3);
  EXPECT_TRUE(index.blocked.has_value());
  IndexView lazy = index.view();
  lazy.dim.reset();
  prepare(lazy);
  EXPECT_EQ(index.cache_calls, 3);
}

}  // namespace
}  // namespace spindrel::search

namespace spindrel::search {
namespace {

// The kernels on an index made by the encoder (real rotation, fitted
// calibration): the vector kernels agree bit for bit, every kernel finds each
// stored vector first when searched with it, and the levels agree on the rows
// wherever the scores are not a near tie.
TEST(SearchKernels, EncodedIndexAcrossLevels) {
  const std::size_t dim = 96, n = 1100;
  std::vector<float> values = random_queries(n, dim, 31);
  const std::vector<float> queries(values.begin(), values.begin() + 12 * dim);
  for (std::size_t b : {2u, 3u, 4u}) {
    auto index = *RodirOzireIndex::create(dim, b);
    ASSERT_TRUE(index.add_2d(values, dim).has_value());
    ASSERT_TRUE(index.calibration_fitted());
    std::vector<SearchResults> results;
    for (KernelLevel level : runnable_levels()) {
      ForcedLevel forced(level);
      auto found = index.search(queries, 5);
      ASSERT_TRUE(found.has_value());
      for (std::size_t q = 0; q < 12; ++q) {
        EXPECT_EQ(found->indices[q * 5], static_cast<std::int64_t>(q))
            << "b=" << b << " " << base::cpu::level_name(level);
      }
      results.push_back(*found);
    }
    if (results.size() == 3) expect_same(results[2], results[1], "avx512 vs avx2");
    for (std::size_t l = 1; l < results.size(); ++l) {
      for (std::size_t i = 0; i < results[0].scores.size(); ++i) {
        EXPECT_NEAR(results[l].scores[i], results[0].scores[i],
                    1e-4f * (1.0f + std::fabs(results[0].scores[i])));
      }
    }
  }
}

}  // namespace
}  // namespace spindrel::search
