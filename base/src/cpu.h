// CPU features that select the scan kernels, read once per process.
#pragma once

#include <optional>
#include <string_view>

namespace base::cpu {

enum class KernelLevel { kPortable, kAvx2, kAvx512 };

// Best level this CPU and OS can run: AVX-512 needs F and BW; AVX2 is taken
// only together with FMA, so a CPU with AVX2 and no FMA gets the portable kernels.
KernelLevel detected_level();

// The level the kernels use: the detected one, unless forced lower (tests) or
// capped by the environment variable SPINDREL_KERNEL ("portable", "avx2", "avx512").
KernelLevel active_level();

// Forces the kernel level for tests; nullopt returns to the detected level.
// A level above the detected one is refused (returns false): it would fault.
bool force_level(std::optional<KernelLevel> level);

std::string_view level_name(KernelLevel level);

}  // namespace base::cpu
