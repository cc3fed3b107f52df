/*
 * Checks when a vector index scans on the device or on the CPU, and what the index remembers about
 * its device session. Most index cases run on a fake platform that counts calls by name and can be
 * told to fail a named step, so they see both the answer and how far the device path got. Device
 * hits are compared bit by bit with a brute force on the host, fallback hits with those of a plain
 * index. The environment switch is cached for the process, so a change to the variable takes
 * effect only after a refresh.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "mirldb-core/src/vector/gpu.h"
#include "mirldb-core/src/vector/spindrel.h"
#include "mirldb-gpu/src/availability.h"
#include "mirldb-gpu/tests/child_process.h"
#include "mirldb-gpu/tests/fake_platform.h"

namespace mirldb::vector {
namespace {

using gpu::testing::FakePlatform;

// Restores the variable when the test ends.
class EnvGuard {
 public:
  // Copies the value, because a later setenv may invalidate the pointer getenv returned. An unset
  // variable leaves saved_ without a value, so the destructor can tell it from one that is set.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    // The switch is cached: restoring the variable alone would leave the test's last setting in
    // force for the tests that follow.
    refresh_gpu_scan_switch();
  }

 private:
  // Not copied, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(GpuScanEnabled, OnlyTheWordOffDisablesIt) {
  EnvGuard guard("MIRLDB_GPU_DIRECT_SPINDREL");
  unsetenv("MIRLDB_GPU_DIRECT_SPINDREL");
  refresh_gpu_scan_switch();
  EXPECT_TRUE(gpu_scan_enabled());
  struct Case {
    const char* value;
    bool enabled;
  };
  // U+3000 and U+00A0 are blanks outside ASCII, so the fourth case fails if trimming knows only
  // ASCII whitespace. Blanks inside the word are kept, which is why "of f" leaves the scan on.
  const Case cases[] = {
      {"off", false},
      {"OFF", false},
      {" \tOfF\n ", false},
      {"\u3000off\u00a0", false},
      {"0", true},
      {"false", true},
      {"", true},
      {"of f", true},
      {"offf", true},
      {"\xff"
       "off",
       true},  // not valid UTF-8: treated as unset
  };
  for (const Case& c : cases) {
    setenv("MIRLDB_GPU_DIRECT_SPINDREL", c.value, 1);
    refresh_gpu_scan_switch();
    EXPECT_EQ(gpu_scan_enabled(), c.enabled) << '"' << c.value << '"';
  }
}

TEST(GpuScanEnabled, SearchesReadTheLastRefreshNotTheEnvironment) {
  // A search may run while another thread writes the environment, so it
  // reads the value its caller refreshed, never the variable itself.
  EnvGuard guard("MIRLDB_GPU_DIRECT_SPINDREL");
  setenv("MIRLDB_GPU_DIRECT_SPINDREL", "Off", 1);
  refresh_gpu_scan_switch();
  EXPECT_FALSE(gpu_scan_enabled());
  unsetenv("MIRLDB_GPU_DIRECT_SPINDREL");
  // The variable is already gone here, yet the cached "Off" must still hold until the next
  // refresh.
  EXPECT_FALSE(gpu_scan_enabled());
  refresh_gpu_scan_switch();
  EXPECT_TRUE(gpu_scan_enabled());
}

TEST(GpuSeam, TheProcessBackendIsTheCudaProbe) {
  // Asserted because the pointer is dereferenced below. The test passes with or without a CUDA
  // runtime, since it only asks that the probes agree.
  ASSERT_NE(gpu_scan_backend(), nullptr);
  EXPECT_EQ(cuda_runtime_available(), gpu::cuda_runtime_available());
  EXPECT_EQ(gpu_scan_backend()->runtime_available(), gpu::cuda_runtime_available());
}

constexpr std::size_t kDim = 16;
// Enough rows for a device scan. The 255-row index further down is too small for one.
constexpr std::size_t kRows = 300;

// Advances the caller's generator, so repeated calls give different vectors while a fixed seed
// gives the same sequence again.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

// Three chunks in a row share a document: c0 to c2 are in d0, and c17 is in d5 because 17 / 3 = 5.
// Tests that replace a row keep to this pairing.
std::vector<CoreVectorChunk> random_chunks(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<CoreVectorChunk> chunks;
  for (std::size_t i = 0; i < n; ++i) {
    chunks.push_back({"c" + std::to_string(i), "d" + std::to_string(i / 3), random_vector(rng)});
  }
  return chunks;
}

// The default seed is fixed, so indexes built by separate calls hold the same rows and their
// answers can be compared for equality.
SpindrelNativeIndex build_index(std::uint32_t seed = 1) {
  auto built = SpindrelNativeIndex::build(random_chunks(kRows, seed), kDim, 4);
  // EXPECT rather than ASSERT, which can only be used in functions that return void.
  EXPECT_TRUE(built.has_value());
  return std::move(built).value();
}

// An index whose device scans run on the CPU rendering of the device layer.
struct DeviceIndex {
  // The order of the members matters: backend is made from platform, and index points at backend.
  // Destruction runs in reverse, so the index and any session it holds go before the platform.
  FakePlatform platform;
  DeviceScanBackend backend{platform};
  SpindrelNativeIndex index = build_index();
  // Stores the address of a sibling member, so the object must stay where it was built. The tests
  // keep it as a local and pass it by reference.
  DeviceIndex() { index.gpu_mut().backend = &backend; }
};

// The device's answer, computed on the host: the index's dequantized rows
// unrotated (R^T y) in float32, scored against each query, best k by score
// with ties to the lower slot, then by score and stable id.
std::vector<std::vector<std::pair<float, std::uint64_t>>> brute_force(
    const SpindrelNativeIndex& index, std::span<const float> queries, std::size_t nq,
    std::size_t k) {
  const auto [ids, rows] = index.index().reconstruct_all();
  const std::vector<float> r = *index.index().rotation_matrix();
  std::vector<float> unrotated(rows.size());
  for (std::size_t j = 0; j < ids.size(); ++j) {
    for (std::size_t i = 0; i < kDim; ++i) {
      float sum = 0.0f;
      // R is stored row by row, so stepping m walks down column i, which gives element i of R^T y.
      // The order of the additions matters, because float32 sums depend on it and the scores are
      // compared bit by bit.
      for (std::size_t m = 0; m < kDim; ++m) sum += r[m * kDim + i] * rows[j * kDim + m];
      unrotated[j * kDim + i] = sum;
    }
  }
  std::vector<std::vector<std::pair<float, std::uint64_t>>> out(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<std::pair<float, std::size_t>> scored;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < kDim; ++i) sum += unrotated[j * kDim + i] * queries[q * kDim + i];
      scored.emplace_back(sum, j);
    }
    // Rows were added in slot order and the sort is stable, so of two equal scores the lower slot
    // stays ahead and survives the cut to k.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // There is no bounds check: k must not exceed the number of rows. The callers ask for 7 of
    // 300.
    for (std::size_t j = 0; j < k; ++j) out[q].emplace_back(scored[j].first, ids[scored[j].second]);
    // Reorders only the k survivors. Slots decide which tied rows make the cut, stable ids decide
    // how the remaining ties are listed.
    std::stable_sort(out[q].begin(), out[q].end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
  }
  return out;
}

void expect_hits(const std::vector<VectorSearchHit>& hits,
                 const std::vector<std::pair<float, std::uint64_t>>& expected,
                 const SpindrelNativeIndex& index) {
  // Ends only this helper, not the calling test, but keeps the loop from indexing past the end of
  // expected.
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t j = 0; j < hits.size(); ++j) {
    EXPECT_EQ(hits[j].stable_id, expected[j].second) << j;
    // Comparing bits makes a difference in the last place fail, and also 0.0 against -0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[j].score),
              std::bit_cast<std::uint32_t>(expected[j].first))
        << j;
    EXPECT_EQ(hits[j].chunk_id, index.chunk_ids_by_stable().at(expected[j].second));
  }
}

TEST(GpuDeviceSearch, SearchesEqualTheFloat32BruteForceOfTheDequantizedRows) {
  DeviceIndex device;
  std::mt19937 rng(9);
  std::vector<std::vector<float>> queries;
  std::vector<float> flat;
  // Four queries, so that the batch below is large enough for the device. A batch of three stays
  // off it in the next test.
  for (int q = 0; q < 4; ++q) {
    queries.push_back(random_vector(rng));
    flat.insert(flat.end(), queries.back().begin(), queries.back().end());
  }
  const auto expected = brute_force(device.index, flat, 4, 7);
  for (std::size_t q = 0; q < 4; ++q) {
    auto hits = device.index.search(queries[q], 7, {});
    ASSERT_TRUE(hits.has_value());
    expect_hits(*hits, expected[q], device.index);
  }
  auto batch = device.index.search_batch(queries, 7, {});
  ASSERT_TRUE(batch.has_value());
  for (std::size_t q = 0; q < 4; ++q) expect_hits((*batch)[q], expected[q], device.index);
  EXPECT_NE(device.index.gpu().session, nullptr);
  // Four single searches and one batch retained a single context, so they shared one session.
  EXPECT_EQ(device.platform.calls["retain_primary_context"], 1);  // built once

  // A patched row is searched with its new values.
  const std::vector<CoreVectorChunk> replace = {{"c17", "d5", queries[0]}};
  // c17 already exists, so the row is overwritten in place and the session is kept. The context
  // count at the end of the test shows that it was not rebuilt.
  ASSERT_EQ(device.index.upsert_rows(replace)->overwritten, 1u);
  ASSERT_NE(device.index.gpu().session, nullptr);
  auto hits = device.index.search(queries[0], 7, {});
  ASSERT_TRUE(hits.has_value());
  // Computed again from the changed index, because the earlier expected list was made with the old
  // c17.
  expect_hits(*hits, brute_force(device.index, queries[0], 1, 7)[0], device.index);
  EXPECT_EQ(hits->front().chunk_id, "c17");
  EXPECT_EQ(device.platform.calls["retain_primary_context"], 1);
}

TEST(GpuDeviceSearch, SmallFilteredOrSwitchedOffSearchesNeverReachTheDevice) {
  DeviceIndex device;
  const std::vector<float> query(kDim, 0.5f);
  const std::vector<std::string> allowlist = {"c1", "c2"};
  ASSERT_TRUE(device.index.search(query, 3, allowlist).has_value());
  std::vector<std::vector<float>> three(3, query);
  ASSERT_TRUE(device.index.search_batch(three, 3, {}).has_value());  // fewer than 4 queries
  {
    // The inner scope ends the guard early, which restores and refreshes the switch before the
    // last search of the test.
    EnvGuard guard("MIRLDB_GPU_DIRECT_SPINDREL");
    setenv("MIRLDB_GPU_DIRECT_SPINDREL", " Off", 1);
    refresh_gpu_scan_switch();
    ASSERT_TRUE(device.index.search(query, 3, {}).has_value());
  }
  EXPECT_TRUE(device.platform.calls.empty());
  FakePlatform platform;
  DeviceScanBackend backend(platform);
  auto small = SpindrelNativeIndex::build(random_chunks(255, 2), kDim, 4);
  small->gpu_mut().backend = &backend;
  ASSERT_TRUE(small->search(query, 3, {}).has_value());
  EXPECT_TRUE(platform.calls.empty());
  // The control: the same index and query do reach the device once there is no filter and the
  // switch is restored. Without it, a backend that was never wired up would pass the checks above.
  ASSERT_TRUE(device.index.search(query, 3, {}).has_value());
  EXPECT_FALSE(device.platform.calls.empty());
}

// What a case expects of the session after its event: none, the same object as before, or a new
// one where there was none.
enum class Session : std::uint8_t { kNone, kSame, kNew };

// One row of the transition table: setup brings a fresh index into a starting state, event is the
// step under test, and the other fields give the state expected afterwards.
struct StateCase {
  const char* name;
  std::function<void(DeviceIndex&)> setup;
  std::function<void(DeviceIndex&)> event;
  Session session;
  // Expected when a build step reports something missing or throws. A later search then does not
  // try to build again.
  bool unavailable;
  // Expected after a plain build failure, and after a search on a live session that fails or
  // throws. An append or a removal clears it, replacing a row does not.
  bool failed;
  // Whether the event itself tried to build a session. Attempts made by setup do not count.
  bool build_attempted;
};

// Serves as setup and as event. The search must succeed even when a device fault is armed, since
// the CPU then answers.
void search(DeviceIndex& d) {
  const std::vector<float> query(kDim, 0.25f);
  auto hits = d.index.search(query, 5, {});
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 5u);
}
void resident(DeviceIndex& d) {
  search(d);
  ASSERT_NE(d.index.gpu().session, nullptr);
}
void failed(DeviceIndex& d) {
  d.platform.fail_on("retain_primary_context", 1);
  search(d);
  ASSERT_TRUE(d.index.gpu().gpu_build_failed);
}
// c3 is one of the rows c0 to c299, so this overwrites and appends nothing.
void replace(DeviceIndex& d) {
  const std::vector<CoreVectorChunk> chunks = {{"c3", "d1", std::vector<float>(kDim, 0.1f)}};
  ASSERT_EQ(d.index.upsert_rows(chunks)->appended, 0u);
}
// No built row is called "new", so the index grows by one row.
void append(DeviceIndex& d) {
  const std::vector<CoreVectorChunk> chunks = {{"new", "dn", std::vector<float>(kDim, 0.1f)}};
  ASSERT_EQ(d.index.upsert_rows(chunks)->appended, 1u);
}
void remove(DeviceIndex& d) {
  const std::vector<std::string> gone = {"c4"};
  d.index.remove_rows(gone);
}
void nothing(DeviceIndex&) {}

TEST(GpuState, TransitionsOnSearchesAndWrites) {
  using F = FakePlatform::Fault;
  const StateCase cases[] = {
      {"clear, search, build succeeds", nothing, search, Session::kNew, false, false, true},
      {"clear, search, build unavailable",
       [](DeviceIndex& d) { d.platform.fail_on("compile", 1, F::kMissing); }, search,
       Session::kNone, true, false, true},
      {"clear, search, build panics",
       [](DeviceIndex& d) { d.platform.fail_on("sgemm", 1, F::kThrow); }, search, Session::kNone,
       true, false, true},
      {"clear, search, build fails",
       [](DeviceIndex& d) { d.platform.fail_on("load_module", 1); }, search, Session::kNone,
       false, true, true},
      {"resident, search succeeds", resident, search, Session::kSame, false, false, false},
      {"resident, search fails",
       [](DeviceIndex& d) {
         // The session is built before the fault is armed, so the fault meets the search under
         // test and not the build.
         resident(d);
         d.platform.fail_on("launch", 1);
       },
       search, Session::kNone, false, true, false},
      {"resident, search panics",
       [](DeviceIndex& d) {
         resident(d);
         d.platform.fail_on("copy_to_host", 1, F::kThrow);
       },
       search, Session::kNone, false, true, false},
      {"resident, replace patched", resident, replace, Session::kSame, false, false, false},
      {"resident, replace, patch fails",
       [](DeviceIndex& d) {
         // A failed patch drops the session but sets neither flag. That is the clear state, from
         // which the next search may build again.
         resident(d);
         d.platform.fail_on("launch", 1);
       },
       replace, Session::kNone, false, false, false},
      {"resident, append", resident, append, Session::kNone, false, false, false},
      {"resident, removal", resident, remove, Session::kNone, false, false, false},
      {"failed, append", failed, append, Session::kNone, false, false, false},
      {"failed, removal", failed, remove, Session::kNone, false, false, false},
      {"failed, replace without session", failed, replace, Session::kNone, false, true, false},
      {"failed, search", failed, search, Session::kNone, false, true, false},
      {"unavailable, search",
       [](DeviceIndex& d) {
         // The search in setup meets the missing step and marks the index. The search under test
         // must then leave the device alone.
         d.platform.fail_on("create_blas", 1, F::kMissing);
         search(d);
       },
       search, Session::kNone, true, false, false},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceIndex d;
    c.setup(d);
    // For comparing addresses only. The event may destroy the session, so this pointer must not be
    // dereferenced afterwards.
    const GpuScanSession* before = d.index.gpu().session.get();
    // Read after setup, so that only contexts retained by the event count as a build attempt.
    const int builds = d.platform.calls["retain_primary_context"];
    c.event(d);
    const GpuState& state = d.index.gpu();
    switch (c.session) {
      case Session::kNone:
        EXPECT_EQ(state.session, nullptr);
        break;
      case Session::kSame:
        EXPECT_EQ(state.session.get(), before);
        // Without this check, two null pointers would pass as the same session.
        EXPECT_NE(before, nullptr);
        break;
      case Session::kNew:
        EXPECT_NE(state.session, nullptr);
        EXPECT_EQ(before, nullptr);
        break;
    }
    EXPECT_EQ(state.gpu_unavailable, c.unavailable);
    EXPECT_EQ(state.gpu_build_failed, c.failed);
    EXPECT_EQ(d.platform.calls["retain_primary_context"] > builds, c.build_attempted);
    // Also covers builds that stopped halfway: whatever they had allocated or retained must have
    // been given back.
    if (state.session == nullptr) {
      EXPECT_EQ(d.platform.live_allocations(), 0u);
      EXPECT_EQ(d.platform.live_contexts, 0);
    }
  }
}

TEST(GpuState, FallbackAnswersAreTheCpuAnswers) {
  // Every failed device attempt leaves the CPU answer, identical to an index
  // that never saw a device.
  const SpindrelNativeIndex cpu = build_index();
  const std::vector<float> query(kDim, 0.3f);
  const auto expected = cpu.search(query, 6, {});
  ASSERT_TRUE(expected.has_value());
  for (const char* step : {"retain_primary_context", "compile", "launch", "copy_to_host"}) {
    DeviceIndex d;
    d.platform.fail_on(step, 1);
    auto hits = d.index.search(query, 6, {});
    ASSERT_TRUE(hits.has_value()) << step;
    // Compares the whole hit list, so a device attempt that got partway may leave no trace in the
    // answer.
    EXPECT_EQ(*hits, *expected) << step;
  }
}

// With the stand-in driver on the library path, the probe is true and the
// build fails: the index is marked failed, not unavailable, and answers as
// the CPU does.
TEST(GpuFakeDriverChild, SearchFallsBackAndMarksFailed) {
  if (!gpu::testing::in_child()) GTEST_SKIP() << "runs in a child process";
  ASSERT_TRUE(cuda_runtime_available());
  refresh_gpu_scan_switch();
  ASSERT_TRUE(gpu_scan_enabled());
  const SpindrelNativeIndex index = build_index();
  const std::vector<float> query(kDim, 0.3f);
  auto hits = index.search(query, 6, {});
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(index.gpu().gpu_build_failed);
  EXPECT_FALSE(index.gpu().gpu_unavailable);
  EXPECT_EQ(index.gpu().session, nullptr);
  // The twin is built and searched with the switch off, so it gives the CPU answer without trying
  // the driver, and its failure flag stays clear.
  setenv("MIRLDB_GPU_DIRECT_SPINDREL", "off", 1);
  refresh_gpu_scan_switch();
  const SpindrelNativeIndex twin = build_index();
  EXPECT_EQ(*hits, *twin.search(query, 6, {}));
  EXPECT_TRUE(twin.gpu().session == nullptr && !twin.gpu().gpu_build_failed);
  MIRLDB_GPU_FINISH_CHILD();
}

TEST(GpuFakeDriver, ADriverWithoutADeviceFailsTheBuildNotTheSearch) {
  // The test is named by a string, so renaming it means changing this line too. A child is needed
  // because the dynamic loader reads LD_LIBRARY_PATH when a process starts.
  const auto child = gpu::testing::run_test_in_child(
      "GpuFakeDriverChild.SearchFallsBackAndMarksFailed",
      {{"LD_LIBRARY_PATH", SPINDREL_FAKE_DRIVER_DIR}, {"MIRLDB_GPU_DEBUG", "1"}});
  EXPECT_EQ(child.exit_code, gpu::testing::kChildPassed) << child.stderr_text;
  EXPECT_EQ(child.stderr_text, "");  // no debug line without a built session
}

}  // namespace
}  // namespace mirldb::vector
