// exp and log from basic IEEE operations only. The C library picks its exp and
// log implementations by CPU feature at load time, and their last bits differ
// between those variants; the normal sampler needs the same bits everywhere.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace spindrel::det_math {

inline constexpr double kLn2Hi = 0x1.62e42fee00000p-1;  // leading bits of ln 2, exact products
inline constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;  // ln 2 - kLn2Hi

// 2^k for a normal result exponent; 0 below the normal range.
inline double pow2(int k) {
  if (k < -1022) return 0.0;
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// e^x to within a few ulp for finite x; 0 for x below about -708, inf above 709.
inline double exp(double x) {
  if (std::isnan(x)) return x;
  if (x > 709.0) return std::numeric_limits<double>::infinity();
  if (x < -708.0) return 0.0;
  // x = k ln2 + r with |r| <= ln2 / 2; k is exact in a double.
  double kd = std::floor(x * 0x1.71547652b82fep+0 + 0.5);
  int k = static_cast<int>(kd);
  double r = (x - kd * kLn2Hi) - kd * kLn2Lo;
  // Taylor series of e^r; |r| < 0.35, so 18 terms reach far below double precision.
  double term = 1.0;
  double sum = 1.0;
  for (int n = 1; n <= 18; ++n) {
    term = term * r / n;
    sum = sum + term;
  }
  return sum * pow2(k);
}

// Natural logarithm to within a few ulp for positive normal x; -inf at 0.
inline double log(double x) {
  if (!(x > 0.0)) return x == 0.0 ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(x)) return x;
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  // m in [1, 2), then moved to [sqrt(1/2), sqrt(2)).
  double m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
  if (e == -1023) {  // subnormal: renormalise exactly
    double scaled = x * 0x1p+54;
    bits = std::bit_cast<std::uint64_t>(scaled);
    e = static_cast<int>((bits >> 52) & 0x7ff) - 1023 - 54;
    m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
  }
  if (m > 0x1.6a09e667f3bcdp+0) {
    m = m * 0.5;
    e = e + 1;
  }
  // log m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
  double s = (m - 1.0) / (m + 1.0);
  double s2 = s * s;
  double power = s;
  double series = 0.0;
  for (int n = 1; n <= 27; n += 2) {
    series = series + power / n;
    power = power * s2;
  }
  double ed = static_cast<double>(e);
  return (ed * kLn2Hi + 2.0 * series) + ed * kLn2Lo;
}

}  // namespace spindrel::det_math
