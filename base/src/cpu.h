// CPU features that select the scan kernels, read once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base::cpu {

enum class KernelLevel { kPortable, kAvx2, kAvx512 };

// Instruction-set extensions, one bit each, named as the compiler's -m flags.
enum Feature : std::uint32_t {
  kAvx2 = 1u << 0,
  kFma = 1u << 1,
  kBmi2 = 1u << 2,
  kPopcnt = 1u << 3,
  kAvx512f = 1u << 4,
  kAvx512bw = 1u << 5,
  kAvx512vl = 1u << 6,
  kAvx512dq = 1u << 7,
};
using Features = std::uint32_t;

// The extensions the kernel files of `level` are compiled with (the flags of
// cmake/spindrel.cmake): the compiler may emit any of them anywhere in those
// files, so a level is granted only when the CPU has every one.
Features required_features(KernelLevel level);

// The feature named by a -m flag without its "-m" ("bmi2"), if it is one.
std::optional<Feature> feature_named(std::string_view name);

// The features this CPU and OS offer.
Features detected_features();

// Best level that `features` can run: AVX-512, else AVX2, else portable.
KernelLevel level_for(Features features);

// level_for(detected_features()), computed once.
KernelLevel detected_level();

// The level the kernels use: the detected one, unless forced lower (tests) or
// capped by the environment variable SPINDREL_KERNEL ("portable", "avx2", "avx512").
KernelLevel active_level();

// Forces the kernel level for tests; nullopt returns to the detected level.
// A level above the detected one is refused (returns false): it would fault.
bool force_level(std::optional<KernelLevel> level);

std::string_view level_name(KernelLevel level);

}  // namespace base::cpu
