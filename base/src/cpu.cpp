/*
 * Picks the kernel level from the instruction sets that the CPU reports. Detection builds a bit
 * mask, level_for turns it into the strongest level whose whole mask is present, and active_level
 * lowers that by the environment cap unless a level is forced. The detected and the capped level
 * are each computed once and kept in function-local statics, while the forced level is an atomic
 * that active_level reads on each call.
 */
#include "base/src/cpu.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace base::cpu {
namespace {

struct NamedFeature {
  Feature feature;
  std::string_view name;
};

constexpr NamedFeature kNames[] = {
    {kAvx2, "avx2"},         {kFma, "fma"},           {kBmi2, "bmi2"},
    {kPopcnt, "popcnt"},     {kAvx512f, "avx512f"},   {kAvx512bw, "avx512bw"},
    {kAvx512vl, "avx512vl"}, {kAvx512dq, "avx512dq"},
};

constexpr Features kAvx2Files = kAvx2 | kFma | kBmi2 | kPopcnt;
// Includes the whole AVX2 set, so a CPU granted AVX-512 can also run the lower levels that a cap
// or a forced level selects.
constexpr Features kAvx512Files = kAvx2Files | kAvx512f | kAvx512bw | kAvx512vl | kAvx512dq;

KernelLevel capped_by_environment(KernelLevel detected) {
  const char* text = std::getenv("SPINDREL_KERNEL");
  if (text == nullptr || *text == '\0') return detected;  // set empty: not set
  std::string_view want(text);
  KernelLevel cap = detected;
  if (want == "portable") {
    cap = KernelLevel::kPortable;
  } else if (want == "avx2") {
    cap = KernelLevel::kAvx2;
  } else if (want == "avx512") {
    cap = KernelLevel::kAvx512;
  } else {
    // Said once, since whoever sets it expects the kernel it names.
    std::fprintf(stderr,
                 "spindrel: SPINDREL_KERNEL=\"%s\" is none of portable, avx2, avx512; "
                 "ignored\n",
                 text);
  }
  // A cap only lowers: avx512 asked for on an AVX2 machine gives AVX2. This relies on KernelLevel
  // being declared from weakest to strongest.
  return cap < detected ? cap : detected;
}

// Outside the enum's values 0 to 2, so it cannot be mistaken for a level.
constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

}  // namespace

Features required_features(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512:
      return kAvx512Files;
    case KernelLevel::kAvx2:
      return kAvx2Files;
    case KernelLevel::kPortable:
      return 0;
  }
  return 0;
}

std::optional<Feature> feature_named(std::string_view name) {
  for (const NamedFeature& named : kNames) {
    if (named.name == name) return named.feature;
  }
  return std::nullopt;
}

Features detected_features() {
  __builtin_cpu_init();
  // The AVX and AVX-512 answers include the OS's consent (XCR0) to save the
  // wider registers.
  Features features = 0;
  if (__builtin_cpu_supports("avx2")) features |= kAvx2;
  if (__builtin_cpu_supports("fma")) features |= kFma;
  if (__builtin_cpu_supports("bmi2")) features |= kBmi2;
  if (__builtin_cpu_supports("popcnt")) features |= kPopcnt;
  if (__builtin_cpu_supports("avx512f")) features |= kAvx512f;
  if (__builtin_cpu_supports("avx512bw")) features |= kAvx512bw;
  if (__builtin_cpu_supports("avx512vl")) features |= kAvx512vl;
  if (__builtin_cpu_supports("avx512dq")) features |= kAvx512dq;
  return features;
}

KernelLevel level_for(Features features) {
  for (KernelLevel level : {KernelLevel::kAvx512, KernelLevel::kAvx2}) {
    const Features needed = required_features(level);
    // Every needed bit must be there: a CPU with all the listed features except avx512vl falls to
    // AVX2.
    if ((features & needed) == needed) return level;
  }
  return KernelLevel::kPortable;
}

KernelLevel detected_level() {
  static const KernelLevel level = level_for(detected_features());
  return level;
}

KernelLevel active_level() {
  int f = forced.load(std::memory_order_relaxed);
  // A forced level wins over the environment cap. The cap is read at the first unforced call, so
  // later changes to the variable have no effect.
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
