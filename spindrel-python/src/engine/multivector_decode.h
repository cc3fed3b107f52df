// Decoding of stored multi-vector payloads into single-precision patch rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace spindrel_py::engine {

// IEEE 754 binary16 to binary32, exact: subnormals become normal floats,
// infinities and NaNs keep their sign (and NaN its payload).
float half_to_float(std::uint16_t half);

// Appends the whole patches of one payload (each `dim` values) to `out` and
// returns their count. Layouts, all little-endian: "int8" holds P scales
// (float32) then P x dim signed bytes, P = bytes / (dim + 4), each value
// being byte x (scale / 127); "float16" holds binary16 values; any other
// dtype float32 values. Trailing bytes, and a trailing partial patch, are
// ignored. `dim` must be positive.
std::size_t decode_patches(std::string_view dtype, std::span<const std::uint8_t> bytes,
                           std::size_t dim, std::vector<float>& out);

}  // namespace spindrel_py::engine
