/*
 * Checks how stored multi-vector bytes turn into floats and which payload sizes are accepted. The
 * tests build byte arrays by hand, pass them to patch_values or append_patches with a dtype name
 * and a dimension, and compare the resulting floats. Those two drop an incomplete tail, while
 * patch_payload_error demands a known dtype and an exact size.
 */
#include "mirldb-core/src/storage/multivec_patch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace mirldb::storage::multivec_store {
namespace {

// Writes the lowest byte first whatever the host order: 1.0f is 0x3F800000 and becomes 00 00 80
// 3F.
std::vector<std::uint8_t> f32_bytes(std::initializer_list<float> values) {
  std::vector<std::uint8_t> out;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
  }
  return out;
}

TEST(MultivecPatch, Float16WidensExactly) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x3C, 0x00, 0xC0, 0x01, 0x00,
                                           0x00, 0x7C, 0x00, 0x80, 0x7F};
  const auto values = patch_values("float16", bytes, 1);
  ASSERT_EQ(values.size(), 5u);  // the odd last byte makes no value
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], -2.0f);
  EXPECT_EQ(values[2], std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_EQ(values[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(values[4], 0.0f);
  // Negative zero compares equal to 0.0f, so only the sign bit shows that 0x8000 kept its sign.
  EXPECT_TRUE(std::signbit(values[4]));
}

TEST(MultivecPatch, Float16NanKeepsItsSign) {
  const std::vector<std::uint8_t> bytes = {0x01, 0xFE};  // negative NaN with a payload
  const auto values = patch_values("float16", bytes, 1);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_TRUE(std::signbit(values[0]));
  // 0xFE01 has mantissa 0x201, which shifted up 13 bits would give 0xFFC02000; the expected bits
  // show that the low payload bit is dropped.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(values[0]), 0xFFC00000u);
}

TEST(MultivecPatch, Int8ScalesComeFirst) {
  // Two rows of dimension 2: scales 127 and 63.5, then codes (1, -2), (2, 127).
  auto bytes = f32_bytes({127.0f, 63.5f});
  // A code is multiplied by its row's scale over 127, so code 2 in the second row gives 2 * 63.5 /
  // 127 = 1.
  for (int code : {1, -2, 2, 127}) bytes.push_back(static_cast<std::uint8_t>(code));
  bytes.push_back(0x55);  // ignored
  const auto values = patch_values("int8", bytes, 2);
  EXPECT_EQ(values, (std::vector<float>{1.0f, -2.0f, 1.0f, 63.5f}));
}

// One row of dimension 2 needs a 4-byte scale and 2 codes, so 5 bytes are one short.
TEST(MultivecPatch, Int8TooShortForOneRowIsEmpty) {
  const std::vector<std::uint8_t> bytes(5, 1);
  EXPECT_TRUE(patch_values("int8", bytes, 2).empty());
}

// Payloads stored before writes were checked are read by whole patches.
TEST(MultivecPatch, OtherDtypesReadFloat32ByWholePatches) {
  auto bytes = f32_bytes({1.5f, -3.0f, 7.0f});
  bytes.push_back(9);
  bytes.push_back(9);
  // Of the 14 bytes, dimension 2 takes 8 per patch, so one fits and 7.0f goes with the tail;
  // dimension 4 needs 16, so none fits.
  for (const char* dtype : {"float32", "", "bfloat16-unknown"}) {
    EXPECT_EQ(patch_values(dtype, bytes, 2), (std::vector<float>{1.5f, -3.0f})) << dtype;
    EXPECT_TRUE(patch_values(dtype, bytes, 4).empty()) << dtype;
  }
  const std::vector<std::uint8_t> halves = {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x3C};
  EXPECT_EQ(patch_values("float16", halves, 2), (std::vector<float>{1.0f, -2.0f}));
}

// Appending keeps earlier values and counts the patches it added.
TEST(MultivecPatch, AppendCountsWholePatches) {
  std::vector<float> out = {9.0f};
  // The return value counts patches, not floats: five floats make two patches of 2, and the fifth
  // is dropped.
  EXPECT_EQ(append_patches("float32", f32_bytes({1, 2, 3, 4, 5}), 2, out), 2u);
  EXPECT_EQ(out, (std::vector<float>{9, 1, 2, 3, 4}));
}

TEST(MultivecPatch, PayloadChecks) {
  // Exact sizes at dimension 8: three float32 patches take 3 * 8 * 4 = 96 bytes, and three int8
  // patches take 3 * (4 + 8) = 36, so 24 lacks the scales. Unlike the readers, this check refuses
  // unknown and empty dtypes, even for zero patches.
  const struct {
    const char* dtype;
    std::uint64_t patch_count, nbytes, dim;
    bool valid;
  } kCases[] = {
      {"float32", 3, 96, 8, true},   {"float32", 3, 95, 8, false}, {"float32", 3, 100, 8, false},
      {"float16", 1, 16, 8, true},   {"float16", 2, 16, 8, false}, {"int8", 3, 36, 8, true},
      {"int8", 3, 24, 8, false},     {"float32", 0, 0, 8, true},   {"float32", 0, 4, 8, false},
      {"raw", 1, 32, 8, false},      {"", 0, 0, 8, false},         {"Float32", 1, 32, 8, false},
      {"float32", UINT64_MAX / 2, 0, 8, false},  // the size overflows 64 bits
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(!patch_payload_error(c.dtype, c.patch_count, c.nbytes, c.dim).has_value(), c.valid)
        << c.dtype << " " << c.patch_count << " " << c.nbytes;
  }
  EXPECT_EQ(patch_payload_error("bf16", 1, 16, 8),
            "multi-vector dtype must be float32, float16 or int8, got bf16");
  EXPECT_EQ(patch_payload_error("int8", 2, 30, 8),
            "multi-vector payload of 30 bytes does not hold 2 int8 patches of dimension 8");
}

}  // namespace
}  // namespace mirldb::storage::multivec_store
