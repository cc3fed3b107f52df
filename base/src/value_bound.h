// The bound on vector and query values: finite, with magnitude below 1e16,
// compared in single precision (1e16f is 10000000272564224). Larger values
// would overflow the single-precision squared norms and dot products.
#pragma once

#include <cmath>
#include <span>

namespace base {

inline constexpr float kMaxValueMagnitude = 1e16f;

// `!(|v| < bound)` also refuses NaN.
inline bool within_value_bound(float value) {
  return std::isfinite(value) && std::fabs(value) < kMaxValueMagnitude;
}

inline bool all_within_value_bound(std::span<const float> values) {
  for (const float value : values) {
    if (!within_value_bound(value)) return false;
  }
  return true;
}

}  // namespace base
