#include "spindrel/src/pack.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "base/src/pool.h"

namespace spindrel::pack {

static_assert(std::endian::native == std::endian::little,
              "a word's lanes are split in the order of its bytes in memory");

void advise_huge_pages(void* p, std::size_t bytes) {
  // Refused advice (no transparent huge pages here) leaves ordinary pages,
  // which only scan slower: nothing to report.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
}

void resize_zeroed(BlockedCache::Bytes& data, std::size_t bytes) {
  const std::size_t old = data.size();
  if (bytes <= old || bytes - old < kHugePageBytes) {
    data.resize(bytes, 0);
    return;
  }
  // Faulting in fresh pages, huge ones above all, is most of the cost of a
  // large growth: many threads take it far faster than one.
  data.resize(bytes);
  std::uint8_t* const grown = data.data() + old;
  const std::size_t count = bytes - old;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t pieces = (count + kPiece - 1) / kPiece;
  base::pool::parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::memset(grown + i * kPiece, 0, std::min(kPiece, count - i * kPiece));
    }
  });
}

namespace {

// bits[c][v]: where the code bytes of eight coordinates hold bit 0 of each
// coordinate's code, for the coordinates whose bit is set in plane byte v
// (the first coordinate in the highest bit); byte j of the code bytes is
// bits j * 8 .. j * 8 + 7. Class c is 0 for two-bit codes (four to a byte),
// 1 for nibble codes. Bit k of the codes is the same pattern shifted by k.
struct CodeSpread {
  std::uint32_t bits[2][256];
};

const CodeSpread& code_spread() {
  static const CodeSpread table = [] {
    CodeSpread t{};
    for (unsigned v = 0; v < 256; ++v) {
      for (unsigned s = 0; s < 8; ++s) {
        if (((v >> (7 - s)) & 1u) == 0) continue;
        t.bits[0][v] |= 1u << (8 * (s / 4) + 6 - 2 * (s % 4));
        t.bits[1][v] |= 1u << (8 * (s / 2) + (s % 2 == 0 ? 4 : 0));
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

void row_code_bytes(const std::uint8_t* row_planes, std::size_t dim, std::size_t bit_width,
                    std::uint8_t* out) {
  const std::size_t plane_bytes = dim / 8;
  // Eight coordinates fill 8 / e whole code bytes.
  const std::size_t out_bytes = 8 / codes_per_byte(bit_width);
  const std::uint32_t* spread = code_spread().bits[bit_width == 2 ? 0 : 1];
  for (std::size_t p = 0; p < plane_bytes; ++p) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < bit_width; ++k) word |= spread[row_planes[k * plane_bytes + p]] << k;
    // Byte j of the code bytes is byte j of the word in memory.
    std::memcpy(out + p * out_bytes, &word, out_bytes);
  }
}

namespace {
constexpr std::size_t kMaxCodeBytesOnStack = 1024;

// Writes the groups of one whole block from its 32 rows' code bytes (row r at
// rows + r * B): group i holds code byte i of every row, rows 0..15 in the
// low nibbles and 16..31 in the high ones, in the order P. Eight code bytes
// of a row pair are split into nibbles at once, lane by lane of a word.
void write_block_groups(const std::uint8_t* rows, std::size_t B, std::uint8_t* groups) {
  constexpr std::uint64_t kLow = 0x0F0F0F0F0F0F0F0Full;
  std::size_t i = 0;
  for (; i + 8 <= B; i += 8) {
    std::uint8_t* group = groups + i * kGroupBytes;
    for (std::size_t j = 0; j < 16; ++j) {
      std::uint64_t h;
      std::uint64_t m;
      std::memcpy(&h, rows + kBlockRowOrder[j] * B + i, 8);
      std::memcpy(&m, rows + (kBlockRowOrder[j] + 16) * B + i, 8);
      const std::uint64_t high_nibbles = ((h >> 4) & kLow) | (m & ~kLow);
      const std::uint64_t low_nibbles = (h & kLow) | ((m << 4) & ~kLow);
      for (std::size_t t = 0; t < 8; ++t) {
        group[t * kGroupBytes + j] = static_cast<std::uint8_t>(high_nibbles >> (8 * t));
        group[t * kGroupBytes + 16 + j] = static_cast<std::uint8_t>(low_nibbles >> (8 * t));
      }
    }
  }
  for (; i < B; ++i) {
    std::uint8_t* group = groups + i * kGroupBytes;
    for (std::size_t j = 0; j < 16; ++j) {
      const unsigned h = rows[kBlockRowOrder[j] * B + i];
      const unsigned m = rows[(kBlockRowOrder[j] + 16) * B + i];
      group[j] = static_cast<std::uint8_t>((h >> 4) | (m & 0xF0));
      group[16 + j] = static_cast<std::uint8_t>((h & 0x0F) | (m << 4));
    }
  }
}

}  // namespace

BlockedCache repack(std::span<const std::uint8_t> packed_codes, std::size_t n,
                    std::size_t bit_width, std::size_t dim) {
  assert(bit_width >= 2 && bit_width <= 4);
  assert(dim > 0 && dim % 8 == 0);
  const std::size_t row_bytes = bit_width * dim / 8;
  assert(packed_codes.size() == n * row_bytes);
  const std::size_t B = code_bytes_per_row(dim, bit_width);

  BlockedCache cache;
  cache.n_blocks = (n + kBlockRows - 1) / kBlockRows;
  resize_zeroed(cache.data, cache.n_blocks * B * kGroupBytes);
  std::uint8_t* const out = cache.data.data();
  const std::uint8_t* const codes = packed_codes.data();

  // A few hundred kilobytes of codes per task keeps the split worthwhile.
  const std::size_t grain = std::max<std::size_t>(1, (256 * 1024) / (kBlockRows * row_bytes + 1));
  base::pool::parallel_for(cache.n_blocks, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> rows(kBlockRows * B);
    for (std::size_t c = begin; c < end; ++c) {
      std::fill(rows.begin(), rows.end(), 0);
      for (std::size_t r = 0; r < kBlockRows; ++r) {
        const std::size_t row = c * kBlockRows + r;
        if (row >= n) break;
        row_code_bytes(codes + row * row_bytes, dim, bit_width, rows.data() + r * B);
      }
      write_block_groups(rows.data(), B, out + c * B * kGroupBytes);
    }
  });
  return cache;
}

void write_code_bytes(BlockedCache& cache, std::size_t row, std::size_t B,
                      const std::uint8_t* bytes) {
  assert(row / kBlockRows < cache.n_blocks);
  // Rows 0..15 of a block sit in the low nibbles, rows 16..31 in the high ones.
  const std::size_t r = row % kBlockRows;
  const std::size_t p = kRowPosition[r & 15];
  std::uint8_t* group = cache.data.data() + (row / kBlockRows) * B * kGroupBytes;
  for (std::size_t i = 0; i < B; ++i, group += kGroupBytes) {
    const unsigned v = bytes[i];
    if (r < 16) {
      group[p] = static_cast<std::uint8_t>((group[p] & 0xF0) | (v >> 4));
      group[16 + p] = static_cast<std::uint8_t>((group[16 + p] & 0xF0) | (v & 0x0F));
    } else {
      group[p] = static_cast<std::uint8_t>((group[p] & 0x0F) | (v & 0xF0));
      group[16 + p] = static_cast<std::uint8_t>((group[16 + p] & 0x0F) | ((v & 0x0F) << 4));
    }
  }
}

void read_code_bytes(const BlockedCache& cache, std::size_t row, std::size_t B,
                     std::uint8_t* out) {
  assert(row / kBlockRows < cache.n_blocks);
  const std::size_t r = row % kBlockRows;
  const std::size_t p = kRowPosition[r & 15];
  const unsigned shift = r < 16 ? 0 : 4;
  const std::uint8_t* group = cache.data.data() + (row / kBlockRows) * B * kGroupBytes;
  for (std::size_t i = 0; i < B; ++i, group += kGroupBytes) {
    const unsigned hi = (group[p] >> shift) & 0x0F;
    const unsigned lo = (group[16 + p] >> shift) & 0x0F;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

void read_block_code_bytes(const BlockedCache& cache, std::size_t block, std::size_t B,
                           std::uint8_t* out) {
  assert(block < cache.n_blocks);
  const std::uint8_t* group = cache.data.data() + block * B * kGroupBytes;
  for (std::size_t i = 0; i < B; ++i, group += kGroupBytes) {
    for (std::size_t j = 0; j < 16; ++j) {
      const unsigned h = group[j];
      const unsigned l = group[16 + j];
      const std::size_t r = kBlockRowOrder[j];
      out[r * B + i] = static_cast<std::uint8_t>((h & 0x0F) << 4 | (l & 0x0F));
      out[(r + 16) * B + i] = static_cast<std::uint8_t>((h & 0xF0) | (l >> 4));
    }
  }
}

namespace {

// bits[b][k][v]: bit k of each code that code byte v holds at bit width b,
// its first code in the highest bit.
struct PlaneBits {
  std::uint8_t bits[5][4][256];
};

const PlaneBits& plane_bits() {
  static const PlaneBits table = [] {
    PlaneBits t{};
    for (std::size_t b = 2; b <= 4; ++b) {
      for (std::size_t k = 0; k < b; ++k) {
        for (unsigned v = 0; v < 256; ++v) {
          const auto byte = static_cast<std::uint8_t>(v);
          unsigned out = 0;
          for (std::size_t c = 0; c < codes_per_byte(b); ++c) {
            out = out << 1 | ((code_of(&byte, c, b) >> k) & 1u);
          }
          t.bits[b][k][v] = static_cast<std::uint8_t>(out);
        }
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

void row_planes_from_code_bytes(const std::uint8_t* code_bytes, std::size_t dim,
                                std::size_t bit_width, std::uint8_t* out) {
  const std::size_t plane_bytes = dim / 8;
  const std::size_t e = codes_per_byte(bit_width);
  const std::size_t per_plane_byte = 8 / e;  // code bytes behind one plane byte
  const PlaneBits& table = plane_bits();
  for (std::size_t k = 0; k < bit_width; ++k) {
    const std::uint8_t* bits = table.bits[bit_width][k];
    for (std::size_t p = 0; p < plane_bytes; ++p) {
      unsigned v = 0;
      for (std::size_t j = 0; j < per_plane_byte; ++j) {
        v = v << e | bits[code_bytes[p * per_plane_byte + j]];
      }
      out[k * plane_bytes + p] = static_cast<std::uint8_t>(v);
    }
  }
}

void write_blocked_row(BlockedCache& cache, std::size_t row, const std::uint8_t* row_planes,
                       std::size_t bit_width, std::size_t dim) {
  const std::size_t B = code_bytes_per_row(dim, bit_width);
  std::uint8_t bytes[kMaxCodeBytesOnStack];
  std::vector<std::uint8_t> heap_bytes;
  std::uint8_t* row_bytes = bytes;
  if (B > kMaxCodeBytesOnStack) {
    heap_bytes.resize(B);
    row_bytes = heap_bytes.data();
  }
  if (row_planes != nullptr) {
    row_code_bytes(row_planes, dim, bit_width, row_bytes);
  } else {
    std::fill(row_bytes, row_bytes + B, 0);
  }
  write_code_bytes(cache, row, B, row_bytes);
}

void write_blocked_rows(BlockedCache& cache, std::size_t first, std::size_t n,
                        std::span<const std::uint8_t> planes, std::size_t bit_width,
                        std::size_t dim) {
  const std::size_t row_bytes = bit_width * dim / 8;
  assert(planes.size() == n * row_bytes);
  if (n == 0) return;
  // Tasks own whole blocks, so no two write the same group bytes; they are
  // small, so that a batch spreads over every free worker.
  const std::size_t first_block = first / kBlockRows;
  const std::size_t end_block = (first + n - 1) / kBlockRows + 1;
  const std::size_t grain = std::max<std::size_t>(1, (64 * 1024) / (kBlockRows * row_bytes + 1));
  const std::size_t B = code_bytes_per_row(dim, bit_width);
  base::pool::parallel_for(end_block - first_block, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> rows(kBlockRows * B);
    for (std::size_t c = first_block + begin; c < first_block + end; ++c) {
      const std::size_t lo = std::max(first, c * kBlockRows);
      const std::size_t hi = std::min(first + n, (c + 1) * kBlockRows);
      if (hi - lo < kBlockRows) {
        // A block shared with rows already held: row by row.
        for (std::size_t row = lo; row < hi; ++row) {
          write_blocked_row(cache, row, planes.data() + (row - first) * row_bytes, bit_width, dim);
        }
        continue;
      }
      // A whole new block: its groups written in order, as repack does.
      for (std::size_t r = 0; r < kBlockRows; ++r) {
        row_code_bytes(planes.data() + (lo + r - first) * row_bytes, dim, bit_width,
                       rows.data() + r * B);
      }
      write_block_groups(rows.data(), B, cache.data.data() + c * B * kGroupBytes);
    }
  });
}

void resize_blocks(BlockedCache& cache, std::size_t n, std::size_t B) {
  const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  const std::size_t bytes = blocks * B * kGroupBytes;
  if (blocks > cache.n_blocks && bytes > cache.data.capacity()) {
    const std::size_t capacity = cache.data.capacity();
    cache.data.reserve(std::max(bytes, capacity + capacity / 4));
  }
  resize_zeroed(cache.data, bytes);
  cache.n_blocks = blocks;
  // A layout that lost most of its rows gives the memory back.
  if (cache.data.capacity() > 2 * bytes + (std::size_t{1} << 20)) cache.data.shrink_to_fit();
}

}  // namespace spindrel::pack
