// Floats as messages print them.
#pragma once

#include <string>

namespace base {

// The shortest decimal digits that read back as the same value, written
// positionally without an exponent ("0.5", "1", "10000000000000000" for 1e16f,
// "0.0000001", "-0"); "NaN", "inf" and "-inf" for the non-finite values.
std::string shortest_positional(float value);
std::string shortest_positional(double value);

}  // namespace base
