// Fixed-width integer and float coding of stored formats: big-endian for the
// log and the LSN counter, little-endian for segment files and vector rows.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace base {

inline void put_u32_be(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

inline void put_u64_be(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

inline void put_u64_le(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

inline std::uint32_t get_u32_be(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

inline std::uint64_t get_u64_be(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

inline std::uint64_t get_u64_le(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

inline float get_f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) |
                             (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) |
                             (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

// IEEE 754 binary16 widened exactly. NaN payloads are not kept: every NaN
// becomes the quiet NaN with the half's sign.
// Built from bits (no library call: it sits in the rescoring fetch loop).
inline float float16_to_float(std::uint16_t h) {
  const bool negative = (h & 0x8000u) != 0;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t fraction = h & 0x3FFu;
  float value;
  if (exponent == 0) {
    value = static_cast<float>(fraction) * 0x1p-24f;  // exact: a power of two times < 2^10
  } else if (exponent == 31) {
    value = fraction == 0 ? std::numeric_limits<float>::infinity()
                          : std::bit_cast<float>(std::uint32_t{0x7FC00000u});
  } else {
    value = std::bit_cast<float>(((exponent + 112u) << 23) | (fraction << 13));
  }
  return negative ? -value : value;
}

// Every whole little-endian binary16 value of `bytes`, widened; a trailing
// odd byte is ignored.
inline void get_f16_le_values(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  out.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = float16_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
}

// Every whole little-endian binary32 value of `bytes`; trailing bytes are ignored.
inline void get_f32_le_values(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  out.resize(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = get_f32_le(bytes.data() + 4 * i);
}

}  // namespace base
