#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/src/cpu.h"
#include "base/src/expected.h"
#include "base/src/pool.h"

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

}  // namespace
