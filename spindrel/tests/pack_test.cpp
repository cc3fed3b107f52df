#include "spindrel/src/pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "spindrel/tests/search_fixture.h"

namespace spindrel::pack {
namespace {

// Nibble of row r (0-31 within block c) for code byte i, read back through Q.
std::uint8_t nibble(const BlockedCache& cache, std::size_t B, std::size_t c, std::size_t i,
                    std::size_t r, bool high) {
  const std::uint8_t* group = cache.data.data() + (c * B + i) * kGroupBytes;
  const std::size_t p = kRowPosition[r % 16] + (high ? 0 : 16);
  return r < 16 ? group[p] & 0x0F : group[p] >> 4;
}

TEST(PackRowCodeBytes, TwoBitDim8Layout) {
  // Plane 0 byte holds bit 0 of coordinates 0..7 (coordinate 0 in the top bit);
  // codes 0..3 twice: bit 0 = 0,1,0,1,... bit 1 = 0,0,1,1,...
  const std::uint8_t planes[2] = {0b01010101, 0b00110011};
  std::uint8_t out[2];
  row_code_bytes(planes, 8, 2, out);
  // Byte 0 = c0 << 6 | c1 << 4 | c2 << 2 | c3 with codes 0,1,2,3.
  EXPECT_EQ(out[0], 0b00011011);
  EXPECT_EQ(out[1], 0b00011011);
}

TEST(PackRowCodeBytes, ThreeAndFourBitPairs) {
  // dim 8: codes 7, 5, 0, 1, 2, 3, 4, 6 (bit k of each code in plane k).
  const unsigned codes[8] = {7, 5, 0, 1, 2, 3, 4, 6};
  for (std::size_t b : {3u, 4u}) {
    std::vector<std::uint8_t> planes(b, 0);
    for (std::size_t t = 0; t < 8; ++t) {
      for (std::size_t k = 0; k < b; ++k) {
        if ((codes[t] >> k) & 1u) planes[k] |= static_cast<std::uint8_t>(0x80 >> t);
      }
    }
    std::uint8_t out[4];
    row_code_bytes(planes.data(), 8, b, out);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(out[i], codes[2 * i] << 4 | codes[2 * i + 1]) << "b=" << b << " byte " << i;
    }
  }
}

TEST(PackRepack, EmptyIndexHasNoBlocks) {
  const BlockedCache cache = repack({}, 0, 4, 16);
  EXPECT_EQ(cache.n_blocks, 0u);
  EXPECT_TRUE(cache.data.empty());
}

TEST(PackRepack, EveryRowReadsBackThroughTheInverseOrder) {
  for (std::size_t b : {2u, 3u, 4u}) {
    for (std::size_t n : {1u, 33u, 70u}) {
      const std::size_t dim = 24;
      const auto index = testing::make_index(dim, b, n, static_cast<std::uint32_t>(7 * b + n));
      const BlockedCache cache = repack(index.codes, n, b, dim);
      const std::size_t B = code_bytes_per_row(dim, b);
      ASSERT_EQ(cache.n_blocks, (n + 31) / 32);
      ASSERT_EQ(cache.data.size(), cache.n_blocks * B * 32);
      std::vector<std::uint8_t> row(B);
      for (std::size_t c = 0; c < cache.n_blocks; ++c) {
        for (std::size_t r = 0; r < 32; ++r) {
          const std::size_t global = c * 32 + r;
          if (global < n) {
            row_code_bytes(index.codes.data() + global * b * dim / 8, dim, b, row.data());
          } else {
            std::fill(row.begin(), row.end(), 0);
          }
          for (std::size_t i = 0; i < B; ++i) {
            ASSERT_EQ(nibble(cache, B, c, i, r, true), row[i] >> 4)
                << "b=" << b << " n=" << n << " row " << global << " byte " << i;
            ASSERT_EQ(nibble(cache, B, c, i, r, false), row[i] & 0x0F);
            if (b == 3) {
              ASSERT_EQ(row[i] & 0x88, 0) << "b=3 uses only bits 0-2 of a nibble";
            }
          }
        }
      }
    }
  }
}

// Rows written into a growing layout in batches that start and end inside
// blocks give the same bytes as one repack, and every row's bit planes read
// back unchanged.
TEST(PackWriteRows, BatchesMatchRepackAndReadBack) {
  for (std::size_t b : {2u, 3u, 4u}) {
    const std::size_t dim = 40, n = 70;
    const auto index = testing::make_index(dim, b, n, static_cast<std::uint32_t>(b));
    const std::size_t B = code_bytes_per_row(dim, b), row_bytes = b * dim / 8;
    BlockedCache cache;
    for (auto [first, end] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 37}, {37, 70}}) {
      resize_blocks(cache, end, B);
      write_blocked_rows(cache, first, end - first,
                         std::span(index.codes).subspan(first * row_bytes, (end - first) * row_bytes),
                         b, dim);
    }
    const BlockedCache fresh = repack(index.codes, n, b, dim);
    ASSERT_EQ(cache.n_blocks, fresh.n_blocks) << "b=" << b;
    ASSERT_TRUE(std::equal(cache.data.begin(), cache.data.end(), fresh.data.begin(),
                           fresh.data.end()))
        << "b=" << b;
    std::vector<std::uint8_t> bytes(B), planes(row_bytes);
    for (std::size_t r = 0; r < n; ++r) {
      read_code_bytes(cache, r, B, bytes.data());
      row_planes_from_code_bytes(bytes.data(), dim, b, planes.data());
      ASSERT_TRUE(std::equal(planes.begin(), planes.end(), index.codes.begin() + r * row_bytes))
          << "b=" << b << " row " << r;
    }
    // Shrinking to no rows releases every block.
    resize_blocks(cache, 0, B);
    EXPECT_EQ(cache.n_blocks, 0u);
    EXPECT_TRUE(cache.data.empty());
  }
}

// Growth zeroes every gained byte, also where the storage held other bytes
// before a shrink, and keeps the bytes held; small and huge-page-sized
// growths take different paths.
TEST(PackResizeZeroed, GainedBytesAreZeroAndHeldBytesStay) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t held, shrunk, grown;
  };
  for (const Case c : {Case{4096, 1000, 3000}, Case{4 * kMiB, kMiB + 3, 4 * kMiB},
                       Case{4 * kMiB, kMiB + 3, 5 * kMiB + 7}, Case{0, 0, 3 * kMiB},
                       Case{3 * kMiB, 3 * kMiB, 2 * kMiB}}) {
    BlockedCache::Bytes data;
    resize_zeroed(data, c.held);
    std::fill(data.begin(), data.end(), std::uint8_t{0xAB});
    data.resize(c.shrunk);
    resize_zeroed(data, c.grown);
    ASSERT_EQ(data.size(), c.grown);
    const std::size_t kept = std::min(c.shrunk, c.grown);
    EXPECT_EQ(std::count(data.begin(), data.begin() + kept, std::uint8_t{0xAB}),
              static_cast<std::ptrdiff_t>(kept))
        << c.held << " " << c.shrunk << " " << c.grown;
    EXPECT_EQ(std::count(data.begin() + kept, data.end(), std::uint8_t{0}),
              static_cast<std::ptrdiff_t>(c.grown - kept))
        << c.held << " " << c.shrunk << " " << c.grown;
  }
}

TEST(PackRepack, WorkedPositions) {
  // dim 8, b = 2 (B = 2): give row r the code byte value r + 1 in byte 0 and
  // 0x10 * (r % 16) in byte 1 via its codes, then check the named positions.
  const std::size_t dim = 8, b = 2, n = 33;
  std::vector<std::uint8_t> codes(n * 2, 0);
  auto set_row = [&](std::size_t r, std::uint8_t byte0, std::uint8_t byte1) {
    // Coordinates 0-3 form code byte 0 and 4-7 code byte 1 (2 bits each).
    for (std::size_t t = 0; t < 8; ++t) {
      const std::uint8_t byte = t < 4 ? byte0 : byte1;
      const unsigned code = (byte >> (6 - 2 * (t % 4))) & 3u;
      for (std::size_t k = 0; k < 2; ++k) {
        if ((code >> k) & 1u) codes[r * 2 + k] |= static_cast<std::uint8_t>(0x80 >> t);
      }
    }
  };
  set_row(8, 0xA5, 0x00);   // row 8 -> position 1, low 4 bits
  set_row(1, 0x3C, 0x00);   // row 1 -> position 2, low 4 bits
  set_row(16, 0x96, 0x00);  // row 16 -> position 0, high 4 bits
  set_row(32, 0xFF, 0xFF);  // row 32 -> second block, position 0, low 4 bits
  const BlockedCache cache = repack(codes, n, b, dim);
  ASSERT_EQ(cache.n_blocks, 2u);
  const std::uint8_t* g = cache.data.data();  // block 0, code byte 0
  EXPECT_EQ(g[1], 0x0A);
  EXPECT_EQ(g[16 + 1], 0x05);
  EXPECT_EQ(g[2], 0x03);
  EXPECT_EQ(g[16 + 2], 0x0C);
  EXPECT_EQ(g[0], 0x90);
  EXPECT_EQ(g[16 + 0], 0x60);
  const std::uint8_t* second = cache.data.data() + 2 * 32;  // block 1, code byte 0
  EXPECT_EQ(second[0], 0x0F);
  EXPECT_EQ(second[16], 0x0F);
  for (std::size_t j = 1; j < 16; ++j) {
    EXPECT_EQ(second[j], 0) << j;
    EXPECT_EQ(second[16 + j], 0) << j;
  }
}

}  // namespace
}  // namespace spindrel::pack
