/*
 * Pins the exact bytes of encoded pending rows: half floats, single floats and scaled 8-bit codes.
 * The half-float conversion is checked on chosen bit patterns around its rounding and range
 * limits, then against the compiler's own _Float16 on random input. The row tests build on that
 * and add the byte layout, the int8 scale and its rounding. The last test covers the lookup from
 * dtype names to encodings.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mirldb-core/src/vector/pending_row.h"

namespace mirldb::vector {
namespace {

// Takes raw bits so that NaN payloads and the sign of zero reach the conversion exactly as
// written.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(Float16, WorkedValues) {
  struct Case {
    std::uint32_t f32_bits;
    std::uint16_t f16_bits;
    const char* what;
  };
  // A tie goes to the neighbour whose last bit is 0. 0x3f801000 lies halfway between 0x3c00 and
  // 0x3c01 and goes down; 0x3f803000 lies halfway between 0x3c01 and 0x3c02 and goes up. One more
  // low bit, as in 0x3f801001, ends the tie and rounds up.
  const std::vector<Case> cases = {
      {0x3f800000u, 0x3c00, "1"},
      {0xbf800000u, 0xbc00, "-1"},
      {0x00000000u, 0x0000, "+0"},
      {0x80000000u, 0x8000, "-0"},
      {0x477fe000u, 0x7bff, "65504, the largest finite"},
      {0x477fefffu, 0x7bff, "just below the rounding boundary"},
      {0x477ff000u, 0x7c00, "65520 ties to even: infinity"},
      {0xc77ff000u, 0xfc00, "-65520"},
      {0x7f7fffffu, 0x7c00, "largest binary32 overflows"},
      {0x3f801000u, 0x3c00, "1 + 2^-11 ties to even (down)"},
      {0x3f803000u, 0x3c02, "1 + 3 * 2^-11 ties to even (up)"},
      {0x3f801001u, 0x3c01, "just above a tie"},
      {0x33800000u, 0x0001, "2^-24, smallest subnormal"},
      {0x33000000u, 0x0000, "2^-25 ties to even: zero"},
      {0x33000001u, 0x0001, "just above 2^-25"},
      {0xb3000001u, 0x8001, "negative just above 2^-25"},
      {0x32ffffffu, 0x0000, "just below 2^-25"},
      {0x38800000u, 0x0400, "2^-14, smallest normal"},
      {0x387fc000u, 0x03ff, "largest subnormal"},
      {0x387fe000u, 0x0400, "1023.5 * 2^-24 ties to even into the smallest normal"},
      {0x387fa000u, 0x03fe, "1022.5 * 2^-24 ties to even (down)"},
      {0x33c00000u, 0x0002, "1.5 * 2^-24 ties to even (up)"},
      {0x00000001u, 0x0000, "binary32 subnormal"},
      {0x7f800000u, 0x7c00, "+infinity"},
      {0xff800000u, 0xfc00, "-infinity"},
      {0x7fc00000u, 0x7e00, "quiet NaN keeps its top fraction bits"},
      {0xffc00001u, 0xfe00, "negative quiet NaN"},
      {0x7fa00000u, 0x7d00, "signalling NaN is not quietened"},
      {0x7f800001u, 0x7c01, "NaN whose top 10 fraction bits are 0 gets fraction 1"},
      {0x7f801fffu, 0x7c01, "the same with more low bits"},
      {0x7fffe000u, 0x7fff, "all fraction bits"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32_to_f16_bits(from_bits(c.f32_bits)), c.f16_bits) << c.what;
  }
}

TEST(Float16, MatchesTheCompilersSoftwareConversionOnRandomFiniteValues) {
  std::mt19937 rng(20260101);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  // Exponents around the binary16 range make subnormal, normal and overflow
  // cases frequent.
  std::uniform_int_distribution<std::uint32_t> near_exponent(127 - 30, 127 + 17);
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t bits = any_bits(rng);
    // The mask keeps the sign and the fraction and clears the 8 exponent bits, which are then
    // filled with an exponent from -30 to 17. Odd rounds keep the fully random pattern.
    if (i % 2 == 0) bits = (bits & 0x807fffffu) | (near_exponent(rng) << 23);
    const float value = from_bits(bits);
    // Skipped because the payloads may differ: f32_to_f16_bits does not quieten a signalling NaN,
    // while a compiler's conversion may. Infinities are still compared.
    if (std::isnan(value)) continue;
    const _Float16 reference = static_cast<_Float16>(value);
    std::uint16_t reference_bits;
    std::memcpy(&reference_bits, &reference, 2);
    ASSERT_EQ(f32_to_f16_bits(value), reference_bits) << std::hex << bits;
  }
}

TEST(PendingRow, BytesOfEachDtype) {
  const std::vector<float> v = {1.0f, -2.0f, 0.5f, 0.0f};
  // The low byte comes first: 1.0 is 0x3c00 and is stored as 00 3c. Float rows have no header,
  // while an int8 row starts with its scale as a float32.
  EXPECT_EQ(encode_pending_row(RowDtype::kFloat16, v),
            (std::vector<std::uint8_t>{0x00, 0x3c, 0x00, 0xc0, 0x00, 0x38, 0x00, 0x00}));
  EXPECT_EQ(encode_pending_row(RowDtype::kFloat32, v),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x00,
                                       0x00, 0x3f, 0x00, 0x00, 0x00, 0x00}));
  // Scale 2.0; codes round(0.5 * 127) = 64 (63.5 ties to even), -127,
  // round(0.25 * 127) = 32 (31.75), 0.
  EXPECT_EQ(encode_pending_row(RowDtype::kInt8, v),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x40, 64, 0x81, 32, 0}));
}

TEST(PendingRow, Int8EdgeCases) {
  struct Case {
    const char* what;
    std::vector<float> vector;
    float scale;
    std::vector<std::int8_t> codes;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scale is the largest magnitude in the row, and a code is value / scale * 127 rounded to
  // even: 1.5 / 3 * 127 = 63.5 gives 64. An all-zero row needs its own rule, since 0 / 0 is NaN.
  const std::vector<Case> cases = {
      {"all zero: scale 0 and codes 0", {0.0f, -0.0f, 0.0f}, 0.0f, {0, 0, 0}},
      {"the largest magnitude maps to +-127", {-3.0f, 3.0f, 1.5f}, 3.0f, {-127, 127, 64}},
      {"63.5 rounds to the even 64", {1.0f, 0.5f}, 1.0f, {127, 64}},
      {"-63.5 rounds to the even -64", {1.0f, -0.5f}, 1.0f, {127, -64}},
      {"62.5 rounds to the even 62", {127.0f, 62.5f}, 127.0f, {127, 62}},
      {"NaN is ignored by the scale", {nan, -4.0f, 2.0f}, 4.0f, {0, -127, 64}},
  };
  for (const Case& c : cases) {
    const auto bytes = encode_pending_row(RowDtype::kInt8, c.vector);
    // Four bytes of scale and one byte per value. Asserted because the memcpy below reads the
    // first four.
    ASSERT_EQ(bytes.size(), 4 + c.vector.size()) << c.what;
    float scale;
    std::memcpy(&scale, bytes.data(), 4);
    // Comparing bits requires a scale of +0 for the all-zero row, although that row contains a
    // -0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scale), std::bit_cast<std::uint32_t>(c.scale)) << c.what;
    std::vector<std::int8_t> codes;
    for (std::size_t i = 4; i < bytes.size(); ++i)
      codes.push_back(static_cast<std::int8_t>(bytes[i]));
    EXPECT_EQ(codes, c.codes) << c.what;
  }
}

TEST(PendingRow, DtypeNames) {
  // Only an absent name falls back to float16. An unknown or differently capitalised name gives no
  // dtype at all.
  EXPECT_EQ(row_dtype_from_name(std::nullopt), RowDtype::kFloat16);
  EXPECT_EQ(row_dtype_from_name("float16"), RowDtype::kFloat16);
  EXPECT_EQ(row_dtype_from_name("float32"), RowDtype::kFloat32);
  EXPECT_EQ(row_dtype_from_name("int8"), RowDtype::kInt8);
  EXPECT_EQ(row_dtype_from_name("Float16"), std::nullopt);
  EXPECT_EQ(row_dtype_from_name("bfloat16"), std::nullopt);
}

}  // namespace
}  // namespace mirldb::vector
