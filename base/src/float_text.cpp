/*
 * Writes a float or double without an exponent: std::to_chars picks the shortest scientific
 * digits, then string work alone moves the decimal point, so no rounding is added. NaN and
 * infinities are answered first, having no exponent to parse.
 */
#include "base/src/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace base {
namespace {

// Lays out the shortest scientific form "[-]d[.ddd]e±x" positionally.
std::string positional_from_scientific(std::string_view scientific) {
  std::string out;
  if (!scientific.empty() && scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  const std::string_view mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits × 10^(exponent + 1).
  const int point = exponent + 1;
  // 1.5e-03 gives digits "15" and point -2, so two zeros go in: "0.0015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1e+16 has one digit and point 17, so 16 zeros follow; zero, "0e+00", has point 1 and stays
    // "0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

template <typename Float>
std::string format(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest double, such as -1.7976931348623157e+308, takes 24 characters, so to_chars cannot
  // run out of room.
  char buffer[64];
  // Scientific without a precision is the shortest form that reads back.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return positional_from_scientific(std::string_view(buffer, result.ptr - buffer));
}

}  // namespace

std::string shortest_positional(float value) { return format(value); }
std::string shortest_positional(double value) { return format(value); }

}  // namespace base
