/*
 * Drives GpuScanSession through build, search and patch on a FakePlatform and compares the outcome
 * with results computed on the host. Results are compared bit by bit, so the host computation
 * follows the same float summation order as the fake sgemm. Other tests read the recorded launches
 * and call counts, or inject a fault and then check the error and the resources still held. In
 * each test the platform is declared before its session, so the session is destroyed first and can
 * still release through it.
 */
#include "mirldb-gpu/src/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "mirldb-gpu/src/kernels.h"
#include "mirldb-gpu/tests/fake_platform.h"
#include "spindrel/src/id_map.h"

namespace mirldb::gpu {
namespace {

using testing::FakePlatform;

using Kind = GpuScanError::Kind;

// A fixed seed repeats the same values from run to run, so a failure can be reproduced.
std::vector<float> random_values(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(count);
  for (float& v : out) v = normal(rng);
  return out;
}

// As a rotation this leaves rows unchanged, so a test can choose scores directly through its rows.
std::vector<float> identity(std::size_t dim) {
  std::vector<float> out(dim * dim, 0.0f);
  for (std::size_t i = 0; i < dim; ++i) out[i * dim + i] = 1.0f;
  return out;
}

// What a search must return, computed on the host in float32 with the
// device's summation order: rows unrotated as R^T y, scored against every
// query, the k best by score (ties to the lower slot), then ordered by score
// and stable id.
TopK brute_force(std::span<const float> rotation, std::span<const std::uint64_t> ids,
                 std::span<const float> rows, std::size_t dim, std::span<const float> queries,
                 std::size_t nq, std::size_t k) {
  const std::size_t n = ids.size();
  std::vector<float> unrotated(n * dim);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < dim; ++i) {
      float sum = 0.0f;
      // Stepping m through rotation[m * dim + i] reads column i, which applies the transpose. The
      // ascending order matters for the last bits of the sum.
      for (std::size_t m = 0; m < dim; ++m) sum += rotation[m * dim + i] * rows[j * dim + m];
      unrotated[j * dim + i] = sum;
    }
  }
  TopK out;
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<std::pair<float, std::size_t>> scored;
    for (std::size_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < dim; ++i) sum += unrotated[j * dim + i] * queries[q * dim + i];
      scored.emplace_back(sum, j);
    }
    // Pairs were added in slot order and the comparison looks at the score alone, so stability is
    // what leaves equal scores with the lower slot first. Scores must not be NaN, which has no
    // consistent place in this comparison.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<float, std::uint64_t>> kept;
    // Requires k to be at most the number of rows, as the session itself does.
    for (std::size_t j = 0; j < k; ++j) kept.emplace_back(scored[j].first, ids[scored[j].second]);
    // The id order is applied after the cut to k. Sorting by id earlier would change which of
    // several tied rows are kept.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (const auto& [score, id] : kept) {
      out.scores.push_back(score);
      out.ids.push_back(id);
    }
  }
  return out;
}

void expect_same(const TopK& actual, const TopK& expected) {
  // The ids come first and stop the check on a mismatch, since scores of different rows say
  // nothing useful.
  ASSERT_EQ(actual.ids, expected.ids);
  ASSERT_EQ(actual.scores.size(), expected.scores.size());
  for (std::size_t i = 0; i < actual.scores.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual.scores[i]),
              std::bit_cast<std::uint32_t>(expected.scores[i]))
        << "at " << i << ": " << actual.scores[i] << " vs " << expected.scores[i];
  }
}

// A quantized index with random rows under random stable ids, as the vector
// layer hands it to the session.
struct IndexedRows {
  std::vector<float> rotation;
  std::vector<std::uint64_t> ids;
  // Runs parallel to ids: the row of ids[j] is the dim floats from rows[j * dim]. The values are
  // in rotated space, so scoring them against plain queries needs the rotation undone.
  std::vector<float> rows;
  std::size_t dim;
};

IndexedRows quantized_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
  auto index = spindrel::id_map::IdMapIndex::create(dim, 4);
  EXPECT_TRUE(index.has_value());
  std::mt19937_64 rng(seed);
  // The set drops repeated draws, because a session refuses duplicate ids.
  std::set<std::uint64_t> unique;
  while (unique.size() < n) unique.insert(rng());
  std::vector<std::uint64_t> ids(unique.begin(), unique.end());
  // The set yields ascending ids. Without the shuffle, slot order and id order would agree, and a
  // mix-up of the two could go unnoticed.
  std::shuffle(ids.begin(), ids.end(), rng);
  EXPECT_TRUE(index->add_with_ids_2d(random_values(n * dim, seed), dim, ids).has_value());
  // Reads the rows back from the index and discards the random input, so the session and the host
  // computation start from identical floats.
  auto [slot_ids, rows] = index->reconstruct_all();
  return IndexedRows{*index->rotation_matrix(), std::move(slot_ids), std::move(rows), dim};
}

std::unique_ptr<GpuScanSession> build(FakePlatform& platform, const IndexedRows& data) {
  auto session = GpuScanSession::build(platform, data.rotation, data.ids, data.rows, data.dim);
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message);
  // Returns null after a failed build, which is why callers assert on the pointer before using it.
  return session ? std::move(session).value() : nullptr;
}

TEST(GpuScanSession, BuildBakeSearchAndFinalizeEqualFloat32BruteForce) {
  // Over 2048 rows, so the fused selection merges two chunks.
  const IndexedRows data = quantized_rows(2500, 24, 7);
  FakePlatform platform;
  auto session = build(platform, data);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->rows(), 2500u);
  EXPECT_EQ(session->slot_to_id(), data.ids);
  for (const std::size_t nq : {1u, 5u}) {
    // k = 2500 asks for all the rows and is larger than a chunk. Chunk 0 then gives 2048 entries
    // and 452 fillers, and chunk 1 gives 452 entries and 2048 fillers, so the merge has to step
    // over padding.
    for (const std::size_t k : {1u, 10u, 2500u}) {
      const std::vector<float> queries = random_values(nq * data.dim, 100 + nq);
      // Computed once outside the loop, so the plain and the fused selection are held to the same
      // answer.
      const TopK expected =
          brute_force(data.rotation, data.ids, data.rows, data.dim, queries, nq, k);
      for (const bool fused : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "nq=" << nq << " k=" << k << " fused=" << fused);
        auto found = session->search(queries, nq, k, fused);
        ASSERT_TRUE(found.has_value()) << found.error().message;
        expect_same(*found, expected);
      }
    }
  }
  // Destroying the session here, while the platform is still alive, lets the counts below show
  // that everything was given back.
  session.reset();
  EXPECT_EQ(platform.live_allocations(), 0u);
  EXPECT_EQ(platform.live_contexts, 0);
  EXPECT_EQ(platform.live_blas, 0);
  EXPECT_EQ(platform.live_modules, 0);
}

TEST(GpuScanSession, LaunchesCarryTheirGridsBlocksAndSharedBytes) {
  const std::size_t n = 5000, dim = 4, nq = 3, k = 6;
  const std::vector<std::uint64_t> ids = [&] {
    std::vector<std::uint64_t> v(n);
    // Ids run from 1 to 5000, so an id is its slot plus one and the patch ids 7, 9 and 4000 below
    // are all resident.
    std::iota(v.begin(), v.end(), 1);
    return v;
  }();
  FakePlatform platform;
  auto built = GpuScanSession::build(platform, identity(dim), ids, random_values(n * dim, 3), dim);
  ASSERT_TRUE(built.has_value());
  auto& session = *built;
  const std::vector<float> queries = random_values(nq * dim, 4);
  const Dim3 block{256, 1, 1};

  ASSERT_TRUE(session->search(queries, nq, k, false).has_value());
  // The list was not cleared after the build, so a size of one also shows that building launches
  // no kernel.
  ASSERT_EQ(platform.launches.size(), 1u);
  EXPECT_EQ(platform.launches[0].kernel, "topk_argmax");
  EXPECT_EQ(platform.launches[0].grid, (Dim3{nq, 1, 1}));
  EXPECT_EQ(platform.launches[0].block, block);
  // Matches one float and one 32-bit slot for each of 256 threads: 256 * 8 = 2048.
  EXPECT_EQ(platform.launches[0].shared_bytes, 2048u);

  platform.launches.clear();
  ASSERT_TRUE(session->search(queries, nq, k, true).has_value());
  ASSERT_EQ(platform.launches.size(), 2u);
  EXPECT_EQ(platform.launches[0].kernel, "chunk_topk");
  EXPECT_EQ(platform.launches[0].grid, (Dim3{3, nq, 1}));  // ceil(5000 / 2048)
  EXPECT_EQ(platform.launches[0].block, block);
  // The 2048 bytes of candidates plus a chunk of 2048 floats: 2048 + 8192 = 10240.
  EXPECT_EQ(platform.launches[0].shared_bytes, 10240u);
  EXPECT_EQ(platform.launches[1].kernel, "merge_topk");
  EXPECT_EQ(platform.launches[1].grid, (Dim3{nq, 1, 1}));
  EXPECT_EQ(platform.launches[1].block, block);
  // The merge reads its candidates from the partial buffers, so it needs shared space only for the
  // per-thread scores and slots.
  EXPECT_EQ(platform.launches[1].shared_bytes, 2048u);

  platform.launches.clear();
  const std::vector<std::uint64_t> patch_ids = {7, 9, 4000};
  ASSERT_TRUE(session->patch(patch_ids, random_values(3 * dim, 5), identity(dim)).has_value());
  ASSERT_EQ(platform.launches.size(), 1u);
  EXPECT_EQ(platform.launches[0].kernel, "scatter_rows");
  EXPECT_EQ(platform.launches[0].grid, (Dim3{1, 1, 1}));  // ceil(3 * 4 / 256)
  EXPECT_EQ(platform.launches[0].block, block);
  EXPECT_EQ(platform.launches[0].shared_bytes, 0u);
}

TEST(GpuScanSession, BatchesOf65536QueriesOrMoreUseThePlainSelection) {
  const std::size_t dim = 1;
  const std::vector<std::uint64_t> ids = {10, 20};
  const std::vector<float> rows = {1.0f, -1.0f};
  FakePlatform platform;
  auto session = GpuScanSession::build(platform, identity(dim), ids, rows, dim);
  ASSERT_TRUE(session.has_value());
  // A fused launch puts the query count in the y extent of its grid, where CUDA allows at most
  // 65535. The two sizes sit on either side of the switch to the plain selection.
  for (const std::size_t nq : {kFusedQueryLimit - 1, kFusedQueryLimit}) {
    platform.launches.clear();
    std::vector<float> queries(nq, 1.0f);
    // The last query points the other way: it scores -1 for id 10 and 1 for id 20. A batch whose
    // far end was not processed would therefore be noticed.
    queries.back() = -1.0f;
    auto found = (*session)->search(queries, nq, 1, true);
    ASSERT_TRUE(found.has_value());
    ASSERT_FALSE(platform.launches.empty());
    // The fused flag is set in both searches, so the choice of kernel here depends on the batch
    // size alone.
    EXPECT_EQ(platform.launches[0].kernel, nq < kFusedQueryLimit ? "chunk_topk" : "topk_argmax");
    EXPECT_EQ(found->ids.front(), 10u);
    EXPECT_EQ(found->ids.back(), 20u);
  }
}

TEST(GpuScanSession, OneScratchPerShapeReusedWithoutAllocating) {
  const IndexedRows data = quantized_rows(300, 8, 11);
  FakePlatform platform;
  auto session = build(platform, data);
  ASSERT_NE(session, nullptr);
  const std::vector<float> two = random_values(2 * data.dim, 1);
  // The first search of this shape, two queries with k = 5, creates its scratch.
  ASSERT_TRUE(session->search(two, 2, 5, false).has_value());
  EXPECT_EQ(session->scratch_count(), 1u);
  // The first fused search of the shape adds its two partial buffers.
  ASSERT_TRUE(session->search(two, 2, 5, true).has_value());
  // Read after both selections have run once, when the shape has all the buffers it will need.
  const int allocations = platform.calls["allocate"];
  for (const bool fused : {false, true}) ASSERT_TRUE(session->search(two, 2, 5, fused).has_value());
  EXPECT_EQ(platform.calls["allocate"], allocations);
  EXPECT_EQ(session->scratch_count(), 1u);
  // Changing k from 5 to 6 makes a new shape, and the repeat below has the same two queries and
  // reuses it.
  ASSERT_TRUE(session->search(two, 2, 6, false).has_value());
  ASSERT_TRUE(session->search(two, 1 * 2, 6, false).has_value());
  EXPECT_EQ(session->scratch_count(), 2u);
  // One query with k = 6 is the third shape, after (2, 5) and (2, 6), so the query count is part
  // of the key as well as k.
  ASSERT_TRUE(session->search(std::span(two).first(data.dim), 1, 6, false).has_value());
  EXPECT_EQ(session->scratch_count(), 3u);
}

TEST(GpuScanSession, AFusedSearchThatCouldNotTakeBothPartialBuffersTakesThemNextTime) {
  const IndexedRows data = quantized_rows(300, 8, 12);
  const std::vector<float> query = random_values(data.dim, 2);
  const TopK expected = brute_force(data.rotation, data.ids, data.rows, data.dim, query, 1, 5);
  // The second call of each step belongs to the score buffer.
  for (const char* step : {"allocate", "zero"}) {
    FakePlatform platform;
    auto session = build(platform, data);
    ASSERT_NE(session, nullptr);
    // A plain search first creates the scratch without partial buffers, so the allocations of the
    // fused search that follows are the partial ones.
    ASSERT_TRUE(session->search(query, 1, 5, false).has_value());
    // Counting starts here, so the calls made by the build and the first search do not use up the
    // fault.
    platform.fail_on(step, 2);
    ASSERT_FALSE(session->search(query, 1, 5, true).has_value()) << step;
    // The fault has fired and is gone, so this search can finish. It would go wrong if the scratch
    // still counted as complete with one of its two partial buffers missing or not zeroed.
    auto again = session->search(query, 1, 5, true);
    ASSERT_TRUE(again.has_value()) << step << ": " << again.error().message;
    expect_same(*again, expected);
  }
}

TEST(GpuScanSession, TiesAtTheKthPlaceKeepTheLowestSlotsThenOrderById) {
  // Four equal rows; slots 1 and 2 hold the smaller ids, slots 0 and 1 win.
  const std::size_t dim = 2;
  const std::vector<std::uint64_t> ids = {40, 10, 20, 30, 50};
  // Against the query (1, 0), slots 0 to 3 score 1 and slot 4 scores 0.
  const std::vector<float> rows = {1, 0, 1, 0, 1, 0, 1, 0, 0, 1};
  const std::vector<float> query = {1, 0};
  for (const bool fused : {false, true}) {
    FakePlatform platform;
    auto session = GpuScanSession::build(platform, identity(dim), ids, rows, dim);
    ASSERT_TRUE(session.has_value());
    auto found = (*session)->search(query, 1, 2, fused);
    ASSERT_TRUE(found.has_value());
    // The cut keeps slots 0 and 1, which hold ids 40 and 10, and ordering by id gives 10, 40.
    // Cutting by id would have given 10, 20.
    EXPECT_EQ(found->ids, (std::vector<std::uint64_t>{10, 40})) << fused;
    // k equal to the rows returns every row once.
    found = (*session)->search(query, 1, 5, fused);
    ASSERT_TRUE(found.has_value());
    // Ids 10 to 40 share score 1 and come in id order; id 50 is last because of its score of 0,
    // not its id.
    EXPECT_EQ(found->ids, (std::vector<std::uint64_t>{10, 20, 30, 40, 50})) << fused;
  }
}

TEST(GpuScanSession, UnselectableScoresLeaveSlotZeroWithTheSentinel) {
  // Row 1 scores NaN and row 2 -inf: the plain selection never takes them.
  const std::size_t dim = 1;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::uint64_t> ids = {5, 6, 7};
  const std::vector<float> rows = {2.0f, std::numeric_limits<float>::quiet_NaN(), -inf};
  FakePlatform platform;
  auto session = GpuScanSession::build(platform, identity(dim), ids, rows, dim);
  ASSERT_TRUE(session.has_value());
  auto found = (*session)->search(std::vector<float>{1.0f}, 1, 3, false);
  ASSERT_TRUE(found.has_value());
  // The first pass takes slot 0 and the next two find nothing, so they report slot 0 with the
  // sentinel. Slot 0 belongs to id 5, which is why it appears three times.
  EXPECT_EQ(found->ids, (std::vector<std::uint64_t>{5, 5, 5}));
  EXPECT_EQ(found->scores, (std::vector<float>{2.0f, kNegSentinel, kNegSentinel}));
  // The fused selection skips only the sentinel itself: every row comes back,
  // the NaN (sign clear) ahead of every number in finalize's order.
  found = (*session)->search(std::vector<float>{1.0f}, 1, 3, true);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ids, (std::vector<std::uint64_t>{6, 5, 7}));
  // A NaN is unequal to itself, so it cannot be checked by comparing values.
  EXPECT_TRUE(std::isnan(found->scores[0]));
  EXPECT_EQ(found->scores[2], -inf);
}

TEST(GpuSelection, PlainAndFusedRenderingsAgreeOnFiniteScores) {
  std::mt19937 rng(5);
  // The sizes sit around the block and chunk limits: 255 leaves one of 256 threads without a row,
  // 2048 fills one chunk, 2049 puts a single row in a second chunk, and 4500 needs three.
  for (const int n : {1, 255, 2048, 2049, 4500}) {
    for (const int k : {1, 7, 64}) {
      // k may not exceed the number of rows, so n = 1 runs with k = 1 only.
      if (k > n) continue;
      const unsigned nq = 3;
      // Small integers make many ties.
      std::uniform_int_distribution<int> value(-20, 20);
      std::vector<float> scores(static_cast<std::size_t>(n) * nq);
      for (float& s : scores) s = static_cast<float>(value(rng));
      // The plain selection overwrites its scores, so it gets a copy and the fused one reads the
      // originals.
      std::vector<float> plain_scores = scores;
      std::vector<std::uint32_t> plain_slots(nq * k), fused_slots(nq * k);
      std::vector<float> plain_top(nq * k), fused_top(nq * k);
      testing::render_topk_argmax(plain_scores.data(), n, k, plain_slots.data(), plain_top.data(),
                                  nq);
      // Rounds up: 2048 rows give 4095 / 2048 = 1 chunk, and 2049 rows give 4096 / 2048 = 2.
      const int chunks = (n + 2047) / 2048;
      std::vector<std::uint32_t> partial_slots(static_cast<std::size_t>(nq) * chunks * k);
      std::vector<float> partial_scores(partial_slots.size());
      testing::render_chunk_topk(scores.data(), n, k, 2048, chunks, partial_slots.data(),
                                 partial_scores.data(), nq);
      testing::render_merge_topk(partial_slots.data(), partial_scores.data(), k, chunks,
                                 fused_slots.data(), fused_top.data(), nq);
      // Slots are compared as well as scores, because with this many ties a wrong tie-break would
      // still give equal scores.
      EXPECT_EQ(plain_slots, fused_slots) << "n=" << n << " k=" << k;
      EXPECT_EQ(plain_top, fused_top) << "n=" << n << " k=" << k;
    }
  }
}

// One set of build arguments and the exact error it must produce. The lengths are separate from n
// and dim so that they can disagree.
struct BuildCase {
  const char* name;
  std::size_t n;
  std::size_t dim;
  std::size_t rows_length;
  std::size_t rotation_length;
  bool driver;
  GpuScanError expected;
};

TEST(GpuScanSession, BuildChecksItsInputsBeforeAskingForTheDriver) {
  // None of these cases has a driver, so an input error proves that the inputs were checked first.
  // Each case breaks one rule: with dim zero, for example, both lengths are 0 and agree with n *
  // dim and dim * dim.
  const BuildCase cases[] = {
      {"dim zero", 2, 0, 0, 0, false, {Kind::kInvalid, "dim must be positive"}},
      {"rows short", 2, 3, 5, 9, false,
       {Kind::kInvalid, "rows length 5 does not match n*dim 6"}},
      {"rotation short", 2, 3, 6, 8, false,
       {Kind::kInvalid, "rotation length 8 does not match dim*dim 9"}},
      {"no rows", 0, 3, 0, 9, false, {Kind::kInvalid, "cannot build a session over 0 rows"}},
      {"no driver", 2, 3, 6, 9, false, {Kind::kUnavailable, "no CUDA driver library"}},
  };
  for (const BuildCase& c : cases) {
    FakePlatform platform;
    platform.available = c.driver;
    std::vector<std::uint64_t> ids(c.n);
    // Distinct ids keep the duplicate check from interfering with the rule under test.
    std::iota(ids.begin(), ids.end(), 0);
    auto built = GpuScanSession::build(platform, std::vector<float>(c.rotation_length), ids,
                                       std::vector<float>(c.rows_length), c.dim);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), c.expected) << c.name;
    // No counted device operation may have been started, even in the case that gets as far as the
    // driver check.
    EXPECT_TRUE(platform.calls.empty()) << c.name;
  }
  FakePlatform platform;
  // Here the driver is present. The checks below look at what is still held and not at the calls
  // made, so they leave open whether the repeat is found before or after device work starts.
  const std::vector<std::uint64_t> repeated = {3, 4, 3};
  auto built = GpuScanSession::build(platform, identity(1), repeated, std::vector<float>(3), 1);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(),
            (GpuScanError{Kind::kInvalid, "duplicate stable id 3 among session rows"}));
  EXPECT_EQ(platform.live_allocations(), 0u);
  EXPECT_EQ(platform.live_contexts, 0);
}

TEST(GpuScanSession, EveryFailedBuildStepReleasesWhatItTook) {
  // Each name is an operation that a build calls at least once, so failing its first call must
  // make the build fail.
  const char* steps[] = {"retain_primary_context", "create_blas", "allocate", "zero",
                         "copy_to_device",         "sgemm",       "synchronize", "compile",
                         "load_module",            "function"};
  const std::vector<std::uint64_t> ids = {1, 2};
  const std::vector<float> rows = {1, 2};
  for (const char* step : steps) {
    for (const auto fault : {FakePlatform::Fault::kError, FakePlatform::Fault::kThrow}) {
      // A new platform for each combination keeps the live counts of one failure apart from the
      // next.
      FakePlatform platform;
      platform.fail_on(step, 1, fault);
      auto built = GpuScanSession::build(platform, identity(1), ids, rows, 1);
      ASSERT_FALSE(built.has_value()) << step;
      // An exception during the build becomes a fixed message of kind kUnavailable, whichever step
      // threw. A returned failure keeps its own text and has kind kDevice.
      if (fault == FakePlatform::Fault::kThrow) {
        EXPECT_EQ(built.error(), (GpuScanError{Kind::kUnavailable,
                                               "CUDA library load panicked (missing "
                                               "libcublas/libnvrtc); using CPU kernel"}))
            << step;
      } else {
        EXPECT_EQ(built.error().kind, Kind::kDevice) << step;
        // A compile failure is the one step whose message gets a prefix.
        const std::string prefix = std::string(step) == "compile" ? "nvrtc compile failed: " : "";
        EXPECT_EQ(built.error().message, prefix + "injected failure in " + step);
      }
      // A late failure such as function must undo all earlier steps: buffers, module, BLAS handle
      // and context.
      EXPECT_EQ(platform.live_allocations(), 0u) << step;
      EXPECT_EQ(platform.live_contexts, 0) << step;
      EXPECT_EQ(platform.live_blas, 0) << step;
      EXPECT_EQ(platform.live_modules, 0) << step;
    }
  }
  // A BLAS or compiler library that cannot be loaded makes CUDA unavailable.
  for (const char* step : {"create_blas", "compile"}) {
    FakePlatform platform;
    platform.fail_on(step, 1, FakePlatform::Fault::kMissing);
    auto built = GpuScanSession::build(platform, identity(1), ids, rows, 1);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, Kind::kUnavailable) << step;
  }
  FakePlatform platform;
  // The compile call itself goes through and then reports this log, which must reach the caller
  // whole behind the prefix. The kind is kDevice, since the library was there.
  platform.compile_error = "kernel.cu(3): error: identifier \"x\" is undefined";
  auto built = GpuScanSession::build(platform, identity(1), ids, rows, 1);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, Kind::kDevice);
  EXPECT_EQ(built.error().message,
            "nvrtc compile failed: kernel.cu(3): error: identifier \"x\" is undefined");
}

TEST(GpuScanSession, SearchRefusesBadShapesAndReportsDeviceFailures) {
  const std::vector<std::uint64_t> ids = {1, 2, 3};
  const std::vector<float> rows = {1, 2, 3, 4, 5, 6};
  FakePlatform platform;
  auto built = GpuScanSession::build(platform, identity(2), ids, rows, 2);
  ASSERT_TRUE(built.has_value());
  GpuScanSession& session = **built;
  const std::vector<float> query = {1, 1};
  // These two requests fail on their shape: 4 results from 3 rows, and 2 floats where two queries
  // of dim 2 need 4.
  EXPECT_EQ(session.search(query, 1, 4).error(),
            (GpuScanError{Kind::kInvalid, "k 4 exceeds resident rows 3"}));
  EXPECT_EQ(session.search(query, 2, 1).error(),
            (GpuScanError{Kind::kInvalid, "queries length 2 does not match nq*dim 4"}));
  for (const char* step :
       {"make_current", "allocate", "zero", "copy_to_device", "sgemm", "launch", "copy_to_host"}) {
    for (const bool fused : {false, true}) {
      FakePlatform fresh;
      // A session of its own for each step means no scratch exists yet, so allocate and zero are
      // really called during the search.
      auto own = GpuScanSession::build(fresh, identity(2), ids, rows, 2);
      ASSERT_TRUE(own.has_value());
      // Set after the build, which uses several of these operations itself and would otherwise
      // meet the fault first.
      fresh.fail_on(step, 1);
      auto found = (*own)->search(query, 1, 2, fused);
      ASSERT_FALSE(found.has_value()) << step;
      EXPECT_EQ(found.error(), (GpuScanError{Kind::kDevice, std::string("injected failure in ") +
                                                                step}));
    }
  }
  // A throw during a search gives kDevice, while a throw during a build gives kUnavailable.
  platform.fail_on("launch", 1, FakePlatform::Fault::kThrow);
  EXPECT_EQ(session.search(query, 1, 2).error(),
            (GpuScanError{Kind::kDevice, "CUDA scan panicked; using CPU kernel"}));
}

TEST(GpuScanSession, PatchChangesOnlyItsSlots) {
  const IndexedRows data = quantized_rows(600, 8, 21);
  FakePlatform platform;
  auto session = build(platform, data);
  ASSERT_NE(session, nullptr);
  const std::vector<float> query = random_values(data.dim, 22);
  // Creates the scratch for this shape before the baseline is taken, so the later comparison sees
  // only what the patch leaves behind.
  ASSERT_TRUE(session->search(query, 1, 600, false).has_value());
  const std::size_t scratch_allocations = platform.live_allocations();

  // New rotated-space rows for three resident ids, given out of slot order.
  const std::vector<std::size_t> patched_slots = {599, 3, 250};
  std::vector<std::uint64_t> patch_ids;
  for (std::size_t slot : patched_slots) patch_ids.push_back(data.ids[slot]);
  const std::vector<float> fresh = random_values(patched_slots.size() * data.dim, 23);
  ASSERT_TRUE(session->patch(patch_ids, fresh, data.rotation).has_value());
  EXPECT_EQ(platform.live_allocations(), scratch_allocations);  // temporaries released

  // The patch replaces rows in rotated space, so the expected data is edited there too and
  // brute_force undoes the rotation for old and new rows alike.
  IndexedRows expected_rows = data;
  for (std::size_t i = 0; i < patched_slots.size(); ++i) {
    std::copy_n(fresh.begin() + i * data.dim, data.dim,
                expected_rows.rows.begin() + patched_slots[i] * data.dim);
  }
  // Asking for all 600 rows brings back the unpatched ones as well, so a write to a wrong slot
  // would change the result.
  auto found = session->search(query, 1, 600, false);
  ASSERT_TRUE(found.has_value());
  expect_same(*found, brute_force(data.rotation, data.ids, expected_rows.rows, data.dim, query, 1,
                                  600));
  // The search after the patch found its old scratch, so patching does not discard it.
  EXPECT_EQ(session->scratch_count(), 1u);
}

TEST(GpuScanSession, PatchChecksComeFirstWithTheirTexts) {
  const std::vector<std::uint64_t> ids = {11, 12, 13};
  FakePlatform platform;
  auto built = GpuScanSession::build(platform, identity(2), ids, std::vector<float>(6, 1.0f), 2);
  ASSERT_TRUE(built.has_value());
  GpuScanSession& session = **built;
  // Ids, row length, rotation length and message vary per case, against a session with dim 2 and
  // resident ids 11, 12 and 13.
  struct Case {
    std::vector<std::uint64_t> ids;
    std::size_t rows_length;
    std::size_t rotation_length;
    std::string message;
  };
  const Case cases[] = {
      {{11, 12}, 3, 4, "rows length 3 does not match ids*dim 4"},
      {{11}, 2, 3, "rotation length 3 does not match dim*dim 4"},
      {{11, 99}, 4, 4, "patch id 99 is not resident"},
      {{12, 12}, 4, 4, "patch ids resolve to duplicate slots"},
  };
  // A copy of the counts left by the build, to be compared with the counts after the refused
  // patches.
  const auto calls = platform.calls;
  for (const Case& c : cases) {
    auto patched = session.patch(c.ids, std::vector<float>(c.rows_length),
                                 std::vector<float>(c.rotation_length));
    ASSERT_FALSE(patched.has_value()) << c.message;
    EXPECT_EQ(patched.error(), (GpuScanError{Kind::kInvalid, c.message}));
  }
  EXPECT_EQ(platform.calls, calls);  // no device work
  platform.fail_on("sgemm", 1, FakePlatform::Fault::kThrow);
  const std::vector<std::uint64_t> one = {13};
  // An exception during a patch is reported as kDevice with a text that asks for a rebuild, unlike
  // the text of a failed search.
  EXPECT_EQ(session.patch(one, std::vector<float>(2), identity(2)).error(),
            (GpuScanError{Kind::kDevice, "CUDA patch panicked; rebuild session"}));
  platform.fail_on("launch", 1);
  EXPECT_EQ(session.patch(one, std::vector<float>(2), identity(2)).error().kind, Kind::kDevice);
}

}  // namespace
}  // namespace mirldb::gpu
