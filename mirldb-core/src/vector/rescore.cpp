#include "mirldb-core/src/vector/rescore.h"

#include <bit>
#include <cstring>
#include <limits>

namespace mirldb::vector {
namespace {

float half_to_float(std::uint16_t h) {
  const bool negative = (h & 0x8000u) != 0;
  const unsigned exponent = (h >> 10) & 0x1Fu;
  const unsigned fraction = h & 0x3FFu;
  float value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(fraction), -24);
  } else if (exponent == 31) {
    // NaN payloads are not kept: every NaN decodes to the default quiet NaN.
    value = fraction == 0 ? std::numeric_limits<float>::infinity()
                          : std::bit_cast<float>(std::uint32_t{0x7FC00000u});
  } else {
    value = std::ldexp(1.0f + static_cast<float>(fraction) / 1024.0f,
                       static_cast<int>(exponent) - 15);
  }
  return negative ? -value : value;
}

float read_f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) |
                             (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) |
                             (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

}  // namespace

void decode_float16_row(std::span<const std::uint8_t> bytes, std::size_t /*dim*/,
                        std::vector<float>& out) {
  const std::size_t n = bytes.size() / 2;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto h = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    out[i] = half_to_float(h);
  }
}

void decode_float32_row(std::span<const std::uint8_t> bytes, std::size_t /*dim*/,
                        std::vector<float>& out) {
  const std::size_t n = bytes.size() / 4;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = read_f32_le(bytes.data() + 4 * i);
}

void decode_int8_row(std::span<const std::uint8_t> bytes, std::size_t dim,
                     std::vector<float>& out) {
  // A row shorter than its stride is never stored; decode what is there.
  if (bytes.size() < 4) {
    out.clear();
    return;
  }
  const float scale = read_f32_le(bytes.data());
  const std::size_t n = std::min(dim, bytes.size() - 4);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto code = static_cast<std::int8_t>(bytes[4 + i]);
    const float product = static_cast<float>(code) * scale;
    out[i] = product / 127.0f;
  }
}

std::optional<RowDecoder> row_decoder(std::optional<std::string_view> dtype) {
  if (!dtype || *dtype == "float16") return &decode_float16_row;
  if (*dtype == "float32") return &decode_float32_row;
  if (*dtype == "int8") return &decode_int8_row;
  return std::nullopt;
}

}  // namespace mirldb::vector
