// Decoding of stored full-precision rows (row forms in spvf_format.h). The
// row fetch itself is SpvfReader::fetch_rows (spvf_reader.h).
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "mirldb-core/src/storage/spvf_format.h"

namespace mirldb::storage::spvf_store {

// One IEEE 754 binary16 value widened exactly to single precision; every NaN
// becomes the default quiet NaN (0x7FC00000) with the half's sign.
inline float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  const std::uint32_t fraction = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    // Zero or subnormal: fraction x 2^-24, exact in single precision.
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(fraction) * 0x1p-24f);
  } else if (exponent == 31) {
    bits = fraction == 0 ? 0x7F800000u : 0x7FC00000u;
  } else {
    bits = ((exponent + 112u) << 23) | (fraction << 13);
  }
  return std::bit_cast<float>(sign | bits);
}

// The values of one stored row. float16 and float32 give one value per whole
// 2 or 4 bytes; int8 gives exactly `dim` values from (code * scale) / 127 and
// needs at least dim + 4 bytes (fewer give what is there).
std::vector<float> decode_row(SpvfDtype dtype, std::uint64_t dim,
                              std::span<const std::uint8_t> bytes);
// The same into a caller's buffer (resized).
void decode_row_into(SpvfDtype dtype, std::uint64_t dim, std::span<const std::uint8_t> bytes,
                     std::vector<float>& out);

}  // namespace mirldb::storage::spvf_store
