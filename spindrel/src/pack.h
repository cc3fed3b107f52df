// Blocked code layout for the scan kernels.
//
// The index keeps its codes as bit planes (row r: b planes of dim/8 bytes,
// plane k holding bit k of every coordinate's code, first coordinate in the
// most significant bit). The scan wants, for every code byte of a row, the
// byte's two nibbles of 32 rows side by side, so that one 32-byte load feeds a
// 16-entry byte-shuffle lookup for 32 rows at once. `repack` builds that form.
//
// Row code byte i (B = dim / e bytes per row, e = 8 / b codes per byte) holds
// the codes of coordinates e*i .. e*i + e - 1, the first in the highest bits:
//   b = 2: c0 << 6 | c1 << 4 | c2 << 2 | c3
//   b = 3: c0 << 4 | c1          (bits 3 and 7 always 0)
//   b = 4: c0 << 4 | c1
// so the high nibble always holds the first half of the byte's coordinates.
//
// Blocked layout: rows in blocks of 32; the 32-byte group of block c and code
// byte i starts at (c * B + i) * 32. With P = kBlockRowOrder, for j in 0..15:
//   byte j      = hi(row 32c + P[j]) | hi(row 32c + P[j] + 16) << 4
//   byte 16 + j = lo(row 32c + P[j]) | lo(row 32c + P[j] + 16) << 4
// where hi/lo are the row's code-byte nibbles; rows at or beyond n give 0.
// The interleave makes 16-bit lanes pair rows w and w + 8, so splitting a lane
// into its two bytes yields row sums in natural order (rows 0-7, 8-15, ...).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace spindrel {

namespace pack {

inline constexpr std::size_t kBlockRows = 32;
inline constexpr std::size_t kGroupBytes = 32;

// P: the row (0-15) whose nibbles sit at position j of a group half.
inline constexpr std::array<std::uint8_t, 16> kBlockRowOrder = {0, 8,  1, 9,  2, 10, 3, 11,
                                                                4, 12, 5, 13, 6, 14, 7, 15};
// Q, the inverse of P: the position of row r (mod 16) inside a group half.
inline constexpr std::array<std::uint8_t, 16> kRowPosition = {0, 2,  4,  6,  8,  10, 12, 14,
                                                              1, 3,  5,  7,  9,  11, 13, 15};

// Codes per code byte (e) and code bytes per row (B) for bit width b.
constexpr std::size_t codes_per_byte(std::size_t bit_width) { return 8 / bit_width; }
constexpr std::size_t code_bytes_per_row(std::size_t dim, std::size_t bit_width) {
  return dim / codes_per_byte(bit_width);
}

// Layouts from this size on sit on 2 MiB boundaries and ask for huge pages: a
// scan streams through them, and with 4 KiB pages it pays a page walk and a
// stop of the hardware prefetcher every 4 KiB.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the kernel to back [p, p + bytes) with huge pages; p is kHugePageBytes
// aligned. Only advice: memory it does not cover stays as it is.
void advise_huge_pages(void* p, std::size_t bytes);

// 64-byte aligned storage so that every group load is aligned. Growth without
// a value leaves the bytes unset: `resize_zeroed` zeroes a large growth side
// by side, since touching fresh pages is what it costs.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  static std::size_t alignment(std::size_t n) {
    return n * sizeof(T) >= kHugePageBytes ? kHugePageBytes : 64;
  }
  T* allocate(std::size_t n) {
    void* p = ::operator new(n * sizeof(T), std::align_val_t{alignment(n)});
    if (alignment(n) == kHugePageBytes) advise_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::operator delete(p, std::align_val_t{alignment(n)}); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

}  // namespace pack

// The index's codes in the layout the scan reads (see above), and the only
// copy of them the index holds: writes patch it in place, and bit-plane rows
// for saving or export are derived from it. Rows at or beyond the index's row
// count hold zero codes. Searches only read it; a write to a layout that a
// search or another holder still shares goes to a copy.
struct BlockedCache {
  using Bytes = std::vector<std::uint8_t, pack::CacheLineAllocator<std::uint8_t>>;
  Bytes data;  // n_blocks * B * 32
  std::size_t n_blocks = 0;
};

namespace pack {

// Resizes `data` to `bytes`, the bytes it gains zero.
void resize_zeroed(BlockedCache::Bytes& data, std::size_t bytes);

// Row code bytes of one row (B bytes) from its bit-plane codes (b * dim / 8
// bytes). `out` must hold B bytes.
void row_code_bytes(const std::uint8_t* row_planes, std::size_t dim, std::size_t bit_width,
                    std::uint8_t* out);

// Builds the blocked layout of n rows. Requires: b in {2, 3, 4}, dim a positive
// multiple of 8, and packed_codes.size() == n * b * dim / 8.
BlockedCache repack(std::span<const std::uint8_t> packed_codes, std::size_t n,
                    std::size_t bit_width, std::size_t dim);

// Writes row `row` of a blocked layout from its bit-plane codes (b * dim / 8
// bytes), or zeroes it when `row_planes` is null, leaving every other row
// alone: the bytes equal those `repack` gives for the same codes. The layout
// must already hold the row's block.
void write_blocked_row(BlockedCache& cache, std::size_t row, const std::uint8_t* row_planes,
                       std::size_t bit_width, std::size_t dim);

// Writes n rows starting at row `first` from their bit-plane codes
// (n * b * dim / 8 bytes), on the worker pool when they are many. The layout
// must already hold their blocks.
void write_blocked_rows(BlockedCache& cache, std::size_t first, std::size_t n,
                        std::span<const std::uint8_t> planes, std::size_t bit_width,
                        std::size_t dim);

// The B code bytes of row `row` of a layout with B code bytes per row, and
// the same bytes written back (every other row left alone).
void read_code_bytes(const BlockedCache& cache, std::size_t row, std::size_t B,
                     std::uint8_t* out);
void write_code_bytes(BlockedCache& cache, std::size_t row, std::size_t B,
                      const std::uint8_t* bytes);

// The code bytes of the 32 rows of block `block` (row r at out + r * B),
// read group by group.
void read_block_code_bytes(const BlockedCache& cache, std::size_t block, std::size_t B,
                           std::uint8_t* out);

// Bit-plane codes of one row (b * dim / 8 bytes) from its code bytes: the
// inverse of row_code_bytes.
void row_planes_from_code_bytes(const std::uint8_t* code_bytes, std::size_t dim,
                                std::size_t bit_width, std::uint8_t* out);

// The code of coordinate i from a row's code bytes.
inline unsigned code_of(const std::uint8_t* code_bytes, std::size_t i, std::size_t bit_width) {
  const std::size_t e = codes_per_byte(bit_width);
  const unsigned code_shift = bit_width == 2 ? 2 : 4;
  const unsigned shift = static_cast<unsigned>(e - 1 - i % e) * code_shift;
  return (code_bytes[i / e] >> shift) & ((1u << bit_width) - 1u);
}

// Makes the layout hold exactly the blocks of n rows: new blocks are zero,
// dropped ones released from the end. Capacity grows by at least a quarter
// at a time, so appends stay amortised without doubling the codes' memory.
// Rows of a kept block at or beyond n are left as they are.
void resize_blocks(BlockedCache& cache, std::size_t n, std::size_t B);

}  // namespace pack
}  // namespace spindrel
