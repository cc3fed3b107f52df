// Full-precision rows as the index keeps them until the next flush to the
// full-precision vector store, already in that store's row form:
//
//   float16: 2 bytes per value, IEEE 754 binary16, little-endian
//   float32: 4 bytes per value, IEEE 754 binary32, little-endian
//   int8:    a 4-byte little-endian binary32 scale s (the largest absolute
//            value, NaN ignored, 0 for an all-zero vector), then one signed
//            byte per value: round_half_even((x / d) * 127) clamped to
//            [-127, 127], with d = s, or 1 when s is 0
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mirldb::vector {

enum class RowDtype : std::uint8_t { kFloat16, kFloat32, kInt8 };

// "float16", "float32" or "int8"; an absent dtype means float16.
std::optional<RowDtype> row_dtype_from_name(std::optional<std::string_view> name);

// IEEE 754 binary16 bits of `value`: round to nearest, ties to even; overflow
// to infinity; gradual underflow; sign kept. Done in software because the
// hardware conversion sets the quiet bit of a NaN: here a NaN keeps the top 10
// fraction bits of the input, or gets fraction 1 when those are all 0.
std::uint16_t f32_to_f16_bits(float value);

// The row bytes of `vector` in `dtype` (layout above).
std::vector<std::uint8_t> encode_pending_row(RowDtype dtype, std::span<const float> vector);

}  // namespace mirldb::vector
