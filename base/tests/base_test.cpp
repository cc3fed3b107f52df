#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/src/cpu.h"
#include "base/src/expected.h"
#include "base/src/float_text.h"
#include "base/src/pool.h"
#include "base/src/value_bound.h"

namespace {

struct Error {
  int code;
};

base::Expected<int, Error> parse_digit(char c) {
  if (c < '0' || c > '9') return base::fail(Error{1});
  return c - '0';
}

base::Expected<int, Error> sum_digits(const char* text) {
  int total = 0;
  for (const char* p = text; *p; ++p) {
    ASSIGN_OR_RETURN(int digit, parse_digit(*p));
    total += digit;
  }
  return total;
}

base::Expected<void, Error> check_all(const char* text) {
  RETURN_IF_ERROR(sum_digits(text));
  return {};
}

TEST(Expected, MacrosPropagateTheFirstError) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  ASSERT_FALSE(sum_digits("1x3"));
  EXPECT_EQ(sum_digits("1x3").error().code, 1);
  EXPECT_TRUE(check_all("99"));
  EXPECT_FALSE(check_all("9a"));
}

TEST(Pool, ParallelForCoversEveryIndexOnceAtEverySize) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    base::pool::set_size(threads);
    EXPECT_LE(base::pool::size(), threads);
    std::vector<std::atomic<int>> hits(10007);
    base::pool::parallel_for(hits.size(), 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  base::pool::set_size(0);
}

TEST(Pool, AllOfFindsAFailingIndexAnywhere) {
  constexpr std::size_t kCount = 10007;
  // No failing index, then one at the start, at a chunk's edge and at the end.
  for (const std::size_t failing : {kCount, std::size_t{0}, std::size_t{64}, kCount - 1}) {
    SCOPED_TRACE(failing);
    EXPECT_EQ(base::pool::all_of(kCount, 64, [&](std::size_t i) { return i != failing; }),
              failing == kCount);
  }
  EXPECT_TRUE(base::pool::all_of(0, 64, [](std::size_t) { return false; }));
}

TEST(Pool, SideBySideRunsEachTaskOnce) {
  std::atomic<int> runs[3] = {0, 0, 0};
  base::pool::side_by_side({[&] { ++runs[0]; }, [&] { ++runs[1]; }, [&] { ++runs[2]; }});
  for (const std::atomic<int>& count : runs) EXPECT_EQ(count, 1);
  base::pool::side_by_side({});
}

// A child forked while the pool's workers live has none of them: its loops
// run in the calling thread instead of waiting for workers that are gone
// (as a Python program's multiprocessing children would). Each child gets
// a bound; a hung one is killed and reported.
// Run r always spans [r * run, min(count, (r + 1) * run)), whatever the
// workers: callers fill one output per run and join them in run order.
TEST(Pool, RunsAreFixedAndCoverEveryIndexOnce) {
  for (const auto [count, run] : {std::pair<std::size_t, std::size_t>{0, 4}, {1, 4}, {8, 4},
                                  {9, 4}, {100000, 16384}}) {
    std::vector<std::size_t> owner(count, ~std::size_t{0});
    std::vector<int> runs_seen(base::pool::run_count(count, run), 0);
    base::pool::for_each_run(count, run, [&](std::size_t r, std::size_t begin, std::size_t end) {
      ++runs_seen[r];
      EXPECT_EQ(begin, r * run);
      EXPECT_EQ(end, std::min(count, (r + 1) * run));
      for (std::size_t i = begin; i < end; ++i) owner[i] = r;
    });
    EXPECT_EQ(runs_seen, std::vector<int>(runs_seen.size(), 1)) << count;
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(owner[i], i / run) << count << " " << i;
  }
}

TEST(Pool, LoopsInAForkedChildFinish) {
  for (int round = 0; round < 40; ++round) {
    // Forked right after a loop, while the workers may still be looking
    // for more of its work.
    std::atomic<std::size_t> warm = 0;
    base::pool::parallel_for(1 << 16, 1, [&](std::size_t b, std::size_t e) { warm += e - b; });
    ASSERT_EQ(warm, std::size_t{1} << 16);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);
      std::vector<int> hits(100000, 0);
      base::pool::parallel_for(hits.size(), 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ++hits[i];
      });
      bool nested = true;
      base::pool::isolate([&] {
        nested = base::pool::all_of(hits.size(), 16, [&](std::size_t i) { return hits[i] == 1; });
      });
      ::_exit(nested && base::pool::size() >= 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Every extension a kernel file is compiled with must be checked before its
// level is granted: the compiler uses them anywhere in the file (BMI2 shifts
// in the AVX2 file, VL and DQ forms in the AVX-512 file).
TEST(Cpu, EveryKernelFlagIsACheckedFeature) {
  using base::cpu::KernelLevel;
  const std::pair<KernelLevel, std::string> kFiles[] = {
      {KernelLevel::kAvx2, SPINDREL_FLAGS_AVX2},
      {KernelLevel::kAvx512, SPINDREL_FLAGS_AVX512},
  };
  for (const auto& [level, flags] : kFiles) {
    std::istringstream words(flags);
    std::string flag;
    base::cpu::Features flagged = 0;
    while (words >> flag) {
      ASSERT_EQ(flag.rfind("-m", 0), 0u) << flag;
      const auto feature = base::cpu::feature_named(flag.substr(2));
      ASSERT_TRUE(feature.has_value()) << flag << " is not checked at run time";
      flagged |= *feature;
    }
    EXPECT_EQ(flagged, base::cpu::required_features(level)) << flags;
  }
}

TEST(Cpu, LevelNeedsEveryFeatureOfItsFiles) {
  using namespace base::cpu;
  const Features avx2 = kAvx2 | kFma | kBmi2 | kPopcnt;
  const Features avx512 = avx2 | kAvx512f | kAvx512bw | kAvx512vl | kAvx512dq;
  const struct {
    Features features;
    KernelLevel level;
  } kCases[] = {
      {0, KernelLevel::kPortable},
      {kAvx2 | kFma, KernelLevel::kPortable},  // no BMI2: the AVX2 file would fault
      {avx2 & ~kPopcnt, KernelLevel::kPortable},
      {avx2, KernelLevel::kAvx2},
      {avx2 | kAvx512f | kAvx512bw, KernelLevel::kAvx2},  // no VL, no DQ
      {avx512 & ~kAvx512dq, KernelLevel::kAvx2},
      {avx512, KernelLevel::kAvx512},
      {avx512 & ~kBmi2, KernelLevel::kPortable},
  };
  for (const auto& c : kCases) EXPECT_EQ(level_for(c.features), c.level) << c.features;
  EXPECT_EQ(detected_level(), level_for(detected_features()));
}

TEST(Cpu, ForcedLevelNeverExceedsTheDetectedOne) {
  using base::cpu::KernelLevel;
  EXPECT_TRUE(base::cpu::force_level(KernelLevel::kPortable));
  EXPECT_EQ(base::cpu::active_level(), KernelLevel::kPortable);
  if (base::cpu::detected_level() != KernelLevel::kAvx512) {
    EXPECT_FALSE(base::cpu::force_level(KernelLevel::kAvx512));
  }
  EXPECT_TRUE(base::cpu::force_level(std::nullopt));
  EXPECT_LE(base::cpu::active_level(), base::cpu::detected_level());
}

// Every message that prints a float uses this one form.
TEST(FloatText, ShortestPositional) {
  const struct {
    float value;
    const char* text;
  } kCases[] = {
      {1e16f, "10000000000000000"}, {9999999198822400.0f, "9999999000000000"},
      {0.5f, "0.5"},                {1.0f, "1"},
      {0.0f, "0"},                  {-0.0f, "-0"},
      {1e-7f, "0.0000001"},         {-2.25f, "-2.25"},
      {0.1f, "0.1"},                {123.25f, "123.25"},
      {3e38f, "300000000000000000000000000000000000000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : kCases) EXPECT_EQ(base::shortest_positional(c.value), c.text);
  EXPECT_EQ(base::shortest_positional(0.1), "0.1");
  EXPECT_EQ(base::shortest_positional(1e-7), "0.0000001");
}

TEST(ValueBound, FiniteAndBelowOneE16InSinglePrecision) {
  const struct {
    float value;
    bool within;
  } kCases[] = {
      {0.0f, true},
      {-1.5f, true},
      {9999999198822400.0f, true},  // the largest admitted magnitude
      {-9999999198822400.0f, true},
      {1e16f, false},
      {-1e16f, false},
      {static_cast<float>(9999999999999999.0), false},  // rounds to 1e16f
      {std::numeric_limits<float>::quiet_NaN(), false},
      {std::numeric_limits<float>::infinity(), false},
      {-std::numeric_limits<float>::infinity(), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(base::within_value_bound(c.value), c.within) << c.value;
}

}  // namespace
