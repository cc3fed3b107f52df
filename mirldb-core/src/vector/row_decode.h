// Decoding kernels of stored full-precision rows, one per instruction set.
// Every kernel gives bit for bit what the portable one gives: binary16 values
// are widened exactly with every NaN made the quiet NaN with the half's sign,
// and an int8 value is (code * scale) / 127 with both operations rounded.
//
// Only the kernel files include intrinsics wider than the baseline.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirldb::vector::row_decode {

// n little-endian binary16 values at `bytes` into out[0 .. n).
using Float16Fn = void (*)(const std::uint8_t* bytes, std::size_t n, float* out);
// n signed codes at `codes` into out[0 .. n) with the row's scale.
using Int8Fn = void (*)(const std::int8_t* codes, std::size_t n, float scale, float* out);

void float16_portable(const std::uint8_t* bytes, std::size_t n, float* out);
void int8_portable(const std::int8_t* codes, std::size_t n, float scale, float* out);
// AVX2 with F16C (checked apart: F16C is not among the AVX2 level's flags).
void float16_avx2(const std::uint8_t* bytes, std::size_t n, float* out);
void int8_avx2(const std::int8_t* codes, std::size_t n, float scale, float* out);
void float16_avx512(const std::uint8_t* bytes, std::size_t n, float* out);
void int8_avx512(const std::int8_t* codes, std::size_t n, float scale, float* out);

// Whether this CPU converts binary16 in hardware (F16C).
bool has_f16c();

// The kernels for the level active now, chosen at every call (tests), and
// chosen once for the process.
Float16Fn float16_for_active_level();
Int8Fn int8_for_active_level();
Float16Fn float16();
Int8Fn int8();

}  // namespace mirldb::vector::row_decode
