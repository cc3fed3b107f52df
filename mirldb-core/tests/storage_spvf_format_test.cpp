// Row strides, dtype names, checksums and the bit-exact row decodings of the
// full-precision store.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/src/coding.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/storage/spvf_fetch.h"
#include "mirldb-core/src/storage/spvf_format.h"
#include "mirldb-core/tests/storage_spvf_test_support.h"

namespace mirldb::storage::spvf_store {
namespace {

using namespace spvf_testing;

// The half and float strides are 2 and 4 bytes per value, while an int8 row adds 4 bytes for its
// scale. Each pair of limits is the last dim that fits and the next one: (2^62 - 1) * 4 is 2^64 -
// 4, but 2^62 * 4 is 2^64 and must be reported, not wrapped to 0.
TEST(SpvfFormat, RowStrideAndOverflowBounds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    SpvfDtype dtype;
    std::uint64_t dim;
    std::optional<std::uint64_t> stride;
  };
  const Case cases[] = {
      {SpvfDtype::Float16, 384, 768},
      {SpvfDtype::Float32, 384, 1536},
      {SpvfDtype::Int8, 384, 388},
      {SpvfDtype::Float16, (1ull << 63) - 1, kMax - 1},
      {SpvfDtype::Float16, 1ull << 63, std::nullopt},
      {SpvfDtype::Float32, (1ull << 62) - 1, kMax - 3},
      {SpvfDtype::Float32, 1ull << 62, std::nullopt},
      {SpvfDtype::Int8, kMax - 4, kMax},
      {SpvfDtype::Int8, kMax - 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SpvfResult<std::uint64_t> stride = row_stride(c.dtype, c.dim);
    if (c.stride) {
      ASSERT_TRUE(stride) << c.dim;
      EXPECT_EQ(*stride, *c.stride);
    } else {
      ASSERT_FALSE(stride) << c.dim;
      EXPECT_EQ(stride.error().to_string(), "invalid spvf input: spvf row stride overflow");
    }
  }
}

TEST(SpvfFormat, DtypeNamesRoundTripAndUnknownNamesFail) {
  for (SpvfDtype d : {SpvfDtype::Float16, SpvfDtype::Float32, SpvfDtype::Int8}) {
    EXPECT_EQ(parse_dtype(dtype_name(d)), d);
  }
  // Names are matched with case, so the enumerator's spelling is refused, and the message quotes
  // the name as it was given.
  EXPECT_EQ(parse_dtype("Float16").error().to_string(),
            "invalid spvf input: unsupported spvf dtype \"Float16\"");
  EXPECT_EQ(parse_dtype("").error().message, "unsupported spvf dtype \"\"");
}

TEST(SpvfFormat, ChecksumsArePublishedFnv1a64) {
  EXPECT_EQ(fnv64("abc"), 0xe71fa2190541574bull);
  const std::string abc = "abc";
  // The row checksum is the low 32 bits of the 64-bit hash above: 0xe71fa2190541574b gives
  // 0x0541574b.
  EXPECT_EQ(row_checksum(bytes_of(abc)), 0x0541574bu);
  // A zero-length update must hand back its seed unchanged. The pointer still refers to a real
  // byte, so the check does not depend on how null is treated.
  const std::uint8_t none = 0;
  EXPECT_EQ(fnv1a64_update(kFnvOffsetBasis, &none, 0), 14695981039346656037ull);
  // The 32-bit shortcut equals the low half of the 64-bit hash on any bytes.
  std::string bytes;
  // Since 131 is odd, the low byte of i * 131 + 7 takes all 256 values in every 256 steps. The
  // comparison runs at each length from 1 to 4096.
  for (int i = 0; i < 4096; ++i) {
    bytes.push_back(static_cast<char>(i * 131 + 7));
    ASSERT_EQ(row_checksum(bytes_of(bytes)), static_cast<std::uint32_t>(fnv64(bytes)));
  }
}

TEST(SpvfFormat, PathsAndDeltaNames) {
  EXPECT_EQ(base_path("/s", "idx", 7), std::filesystem::path("/s/idx.gen/vf7.spvf"));
  EXPECT_EQ(delta_dir("/s/idx.gen/vf7.spvf"), std::filesystem::path("/s/idx.gen/vf7.spvf.spvf-delta"));
  EXPECT_EQ(manifest_path("/s", "idx", 0),
            std::filesystem::path("/s/idx.gen/vf0.spvf.spvf-delta/manifest.json"));
  // Eight digits is a minimum width: 3 is padded with zeros, while the nine digits of 123456789
  // are kept whole.
  EXPECT_EQ(delta_file_name(3), "delta-00000003.spfd");
  EXPECT_EQ(delta_file_name(123456789), "delta-123456789.spfd");
}

TEST(PlainName, OnlyOneComponentInsideTheStore) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of literals with an embedded NUL. As plain C strings they would
  // end at the NUL, and "x.spfd" would pass as a good name.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "../x.spfd"sv, "sub/x.spfd"sv, "/x"sv,
                               "x.spfd\0y"sv, "\0"sv}) {
    EXPECT_FALSE(is_plain_name(bad)) << bad;
  }
  EXPECT_TRUE(is_plain_name("delta-00000000.spfd"));
  EXPECT_TRUE(is_plain_name("..x"));
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN equal itself, neither of which float
// comparison does.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Independent widening by the value formula of binary16.
float reference_half(std::uint16_t h) {
  const int e = (h >> 10) & 31;
  const int m = h & 1023;
  double v;
  if (e == 0) {
    // Exponent 0 has no implied leading one, so the value is m * 2^-24: 0x0001 gives 2^-24 and m =
    // 0 gives zero.
    v = std::ldexp(static_cast<double>(m), -24);
  } else if (e == 31) {
    v = m == 0 ? std::numeric_limits<double>::infinity() : std::nan("");
  } else {
    // For 0x7BFF, e is 30 and m is 1023, so the result is (2047 / 1024) * 2^15 = 65504.
    v = std::ldexp(1.0 + m / 1024.0, e - 15);
  }
  // The sign is applied last by negation, which turns 0x8000 into -0.0. The cast loses nothing, as
  // a half has at most 11 significant bits.
  return static_cast<float>((h & 0x8000) ? -v : v);
}

TEST(SpvfDecode, Float16KnownValues) {
  struct Case {
    std::uint16_t half;
    std::uint32_t f32_bits;
  };
  const Case cases[] = {
      {0x3C00, 0x3F800000},  // 1.0
      {0x0001, 0x33800000},  // 2^-24, smallest subnormal
      {0x03FF, bits(1023.0f * 0x1p-24f)},
      {0x0400, 0x38800000},  // 2^-14, smallest normal
      {0x7BFF, bits(65504.0f)},
      {0x7C00, 0x7F800000},  // +inf
      {0xFC00, 0xFF800000},  // -inf
      {0x7E00, 0x7FC00000},  // NaN
      {0x7C01, 0x7FC00000},  // signalling NaN payload dropped
      {0x7FFF, 0x7FC00000},
      {0xFE00, 0xFFC00000},  // negative NaN keeps its sign
      {0x0000, 0x00000000},
      {0x8000, 0x80000000},  // -0.0
      {0x8001, 0xB3800000},  // -2^-24
      {0xC000, 0xC0000000},  // -2.0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(base::float16_to_float(c.half)), c.f32_bits) << std::hex << c.half;
  }
}

TEST(SpvfDecode, Float16EveryNonNanHalfIsExact) {
  // The counter is wider than 16 bits because a uint16_t would wrap from 65535 to 0 and the loop
  // would not end.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float want = reference_half(static_cast<std::uint16_t>(h));
    const float got = base::float16_to_float(static_cast<std::uint16_t>(h));
    // The reference gives no particular NaN payload, so the sign is masked off and the rest must
    // be the one quiet pattern.
    if (std::isnan(want)) {
      ASSERT_EQ(bits(got) & 0x7FFFFFFF, 0x7FC00000u) << h;
    } else {
      ASSERT_EQ(bits(got), bits(want)) << h;
    }
  }
}

TEST(SpvfDecode, Float16RowsIgnoreATrailingOddByte) {
  std::string row = half_row({0x3C00, 0x0001, 0xFC00}) + "x";
  const std::vector<float> values = decode_row(SpvfDtype::Float16, 3, bytes_of(row));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], 0x1p-24f);
  EXPECT_EQ(values[2], -std::numeric_limits<float>::infinity());
}

TEST(SpvfDecode, Float32IsCopiedBitForBit) {
  // The first pattern is a signalling NaN, which arithmetic or a conversion could quieten, so only
  // a plain copy of the bytes keeps it.
  const std::uint32_t patterns[] = {0x7FA00001u, 0xFF800000u, 0x00000001u, 0x80000000u, 0x3F800000u};
  std::string row;
  for (std::uint32_t p : patterns) row += le32(p);
  row += "ab";  // trailing bytes short of a value are ignored
  const std::vector<float> values = decode_row(SpvfDtype::Float32, 5, bytes_of(row));
  ASSERT_EQ(values.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bits(values[i]), patterns[i]) << i;
}

TEST(SpvfDecode, Int8MultipliesByScaleThenDividesBy127) {
  struct Case {
    float scale;
    std::int8_t code;
    float value;
  };
  // The order of operations shows in the results: 127 * 3e38f overflows to infinity before the
  // division could bring it back into range, and 0 * -3.5f leaves a negative zero.
  const Case cases[] = {
      {2.0f, 127, 2.0f},   {2.0f, -127, -2.0f}, {2.0f, 0, 0.0f},
      {0.5f, -127, -0.5f}, {1e30f, 0, 0.0f},    {-3.5f, 0, -0.0f},
      // Product first: 3 * 0.1f rounds before the division.
      {0.1f, 3, (3.0f * 0.1f) / 127.0f},
      {3e38f, 127, std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    // A row starts with its scale as four little-endian bytes, followed by one signed code per
    // dimension.
    std::string row = le32(bits(c.scale));
    row.push_back(static_cast<char>(c.code));
    row += "zz";  // bytes beyond dim + 4 are ignored
    const std::vector<float> values = decode_row(SpvfDtype::Int8, 1, bytes_of(row));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(bits(values[0]), bits(c.value)) << c.scale << " " << int(c.code);
  }
}

}  // namespace
}  // namespace mirldb::storage::spvf_store
