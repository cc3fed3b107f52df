#include "spindrel-python/src/engine/multivector_decode.h"

#include <bit>

namespace spindrel_py::engine {
namespace {

float load_f32_le(const std::uint8_t* bytes) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
  return std::bit_cast<float>(bits);
}

std::uint16_t load_u16_le(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  std::uint32_t bits = 0;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN, payload kept
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;  // signed zero
  } else {
    // A subnormal half is a normal float: shift the mantissa up to its
    // leading one and lower the exponent to match.
    std::uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

std::size_t decode_patches(std::string_view dtype, std::span<const std::uint8_t> bytes,
                           std::size_t dim, std::vector<float>& out) {
  const std::size_t start = out.size();
  // resize, not reserve: the list gathers every candidate's patches, and an
  // exact reserve per document would copy the whole list each time.
  if (dtype == "int8") {
    const std::size_t patches = bytes.size() / (dim + 4);
    const std::uint8_t* codes = bytes.data() + 4 * patches;
    out.resize(start + patches * dim);
    float* dst = out.data() + start;
    for (std::size_t p = 0; p < patches; ++p) {
      const float step = load_f32_le(bytes.data() + 4 * p) / 127.0f;
      for (std::size_t j = 0; j < dim; ++j) {
        dst[p * dim + j] = static_cast<float>(static_cast<std::int8_t>(codes[p * dim + j])) * step;
      }
    }
    return patches;
  }
  // Only whole patches are scored: a payload stored with a value count that
  // is not a multiple of the dimension loses its trailing partial patch.
  if (dtype == "float16") {
    const std::size_t patches = (bytes.size() / 2) / dim;
    out.resize(start + patches * dim);
    for (std::size_t i = 0; i < patches * dim; ++i) {
      out[start + i] = half_to_float(load_u16_le(bytes.data() + 2 * i));
    }
    return patches;
  }
  const std::size_t patches = (bytes.size() / 4) / dim;
  out.resize(start + patches * dim);
  for (std::size_t i = 0; i < patches * dim; ++i) {
    out[start + i] = load_f32_le(bytes.data() + 4 * i);
  }
  return patches;
}

}  // namespace spindrel_py::engine
