#include "mirldb-core/src/vector/pending_row.h"

#include <bit>
#include <cmath>

namespace mirldb::vector {
namespace {

void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Round to nearest with ties to even, written out so that it does not depend
// on the floating-point environment's rounding mode.
float round_half_even(float q) {
  const float floor_q = std::floor(q);
  const float remainder = q - floor_q;
  const bool floor_is_odd = std::fmod(floor_q, 2.0f) != 0.0f;
  if (remainder > 0.5f || (remainder == 0.5f && floor_is_odd)) return floor_q + 1.0f;
  return floor_q;
}

std::int8_t quantize_int8(float x, float divisor) {
  const float q = (x / divisor) * 127.0f;
  if (std::isnan(q)) return 0;  // only from NaN or infinite input; saturating cast semantics
  const float rounded = round_half_even(q);
  if (rounded > 127.0f) return 127;
  if (rounded < -127.0f) return -127;
  return static_cast<std::int8_t>(rounded);
}

}  // namespace

std::optional<RowDtype> row_dtype_from_name(std::optional<std::string_view> name) {
  if (!name || *name == "float16") return RowDtype::kFloat16;
  if (*name == "float32") return RowDtype::kFloat32;
  if (*name == "int8") return RowDtype::kInt8;
  return std::nullopt;
}

std::uint16_t f32_to_f16_bits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xffu;
  const std::uint32_t fraction = bits & 0x7fffffu;

  if (exponent == 0xffu) {
    if (fraction == 0) return sign | 0x7c00u;
    std::uint32_t nan_fraction = fraction >> 13;
    if (nan_fraction == 0) nan_fraction = 1;
    return static_cast<std::uint16_t>(sign | 0x7c00u | nan_fraction);
  }
  // Binary32 subnormals are far below half the smallest binary16 subnormal.
  if (exponent == 0) return sign;

  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  const std::uint32_t significand = fraction | 0x800000u;  // 24 bits
  if (half_exponent >= 31) return sign | 0x7c00u;

  // Drop `shift` low bits of the significand with round half to even; a carry
  // out of the fraction moves into the exponent, which is exactly right for
  // the subnormal-to-normal and largest-finite-to-infinity steps.
  std::uint32_t shift;
  std::uint32_t base;
  if (half_exponent <= 0) {
    shift = static_cast<std::uint32_t>(14 - half_exponent);
    if (shift > 25) return sign;  // below half the smallest subnormal
    base = 0;
  } else {
    shift = 13;
    base = static_cast<std::uint32_t>(half_exponent) << 10;
  }
  const std::uint32_t kept = significand >> shift;
  const std::uint32_t dropped = significand & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1);
  // For a normal result the implicit bit is in `kept` (bit 10): remove it, the
  // exponent field in `base` already stands for it.
  std::uint32_t half = half_exponent <= 0 ? kept : base + (kept & 0x3ffu);
  if (dropped > halfway || (dropped == halfway && (kept & 1u) != 0)) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

std::vector<std::uint8_t> encode_pending_row(RowDtype dtype, std::span<const float> vector) {
  std::vector<std::uint8_t> out;
  switch (dtype) {
    case RowDtype::kFloat16:
      out.reserve(2 * vector.size());
      for (float value : vector) {
        const std::uint16_t half = f32_to_f16_bits(value);
        out.push_back(static_cast<std::uint8_t>(half & 0xffu));
        out.push_back(static_cast<std::uint8_t>(half >> 8));
      }
      break;
    case RowDtype::kFloat32:
      out.reserve(4 * vector.size());
      for (float value : vector) append_u32_le(out, std::bit_cast<std::uint32_t>(value));
      break;
    case RowDtype::kInt8: {
      out.reserve(4 + vector.size());
      float scale = 0.0f;
      for (float value : vector) {
        if (!std::isnan(value) && std::fabs(value) > scale) scale = std::fabs(value);
      }
      append_u32_le(out, std::bit_cast<std::uint32_t>(scale));
      const float divisor = scale == 0.0f ? 1.0f : scale;
      for (float value : vector) {
        out.push_back(std::bit_cast<std::uint8_t>(quantize_int8(value, divisor)));
      }
      break;
    }
  }
  return out;
}

}  // namespace mirldb::vector
