#include "base/src/cpu.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace base::cpu {
namespace {

KernelLevel probe() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return KernelLevel::kAvx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return KernelLevel::kAvx2;
  }
  return KernelLevel::kPortable;
}

KernelLevel capped_by_environment(KernelLevel detected) {
  const char* text = std::getenv("SPINDREL_KERNEL");
  if (text == nullptr) return detected;
  std::string_view want(text);
  KernelLevel cap = detected;
  if (want == "portable") cap = KernelLevel::kPortable;
  if (want == "avx2") cap = KernelLevel::kAvx2;
  if (want == "avx512") cap = KernelLevel::kAvx512;
  return cap < detected ? cap : detected;
}

constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

}  // namespace

KernelLevel detected_level() {
  static const KernelLevel level = probe();
  return level;
}

KernelLevel active_level() {
  int f = forced.load(std::memory_order_relaxed);
  if (f != kNotForced) return static_cast<KernelLevel>(f);
  static const KernelLevel level = capped_by_environment(detected_level());
  return level;
}

bool force_level(std::optional<KernelLevel> level) {
  if (!level) {
    forced.store(kNotForced, std::memory_order_relaxed);
    return true;
  }
  if (*level > detected_level()) return false;
  forced.store(static_cast<int>(*level), std::memory_order_relaxed);
  return true;
}

std::string_view level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512:
      return "avx512bw";
    case KernelLevel::kAvx2:
      return "avx2";
    case KernelLevel::kPortable:
      return "portable";
  }
  return "portable";
}

}  // namespace base::cpu
