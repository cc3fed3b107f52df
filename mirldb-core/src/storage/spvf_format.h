// Full-precision vector store: per epoch E of an index key, one immutable
// base segment and any number of immutable delta segments, listed in
// application order by a manifest.
//
//   <key>.gen/vf<E>.spvf                              base, magic "QZVFB001"
//   <key>.gen/vf<E>.spvf.spvf-delta/manifest.json     manifest, pretty JSON
//   <key>.gen/vf<E>.spvf.spvf-delta/delta-%08u.spfd   delta, magic "QZVFD001"
//
// Segment (n rows of s bytes, header of H bytes; integers little-endian, no
// padding anywhere):
//
//   0              8    magic
//   8              8    H, u64
//   16             H    header: canonical JSON object
//   16+H           8n   ids section: stable ids (u64) in row order
//   16+H+8n        4n   row checksums (u32): low 32 bits of FNV-1a-64 of the row
//   16+H+12n       s*n  rows section
//   16+H+12n+s*n   72   trailer: "QZVFT001" + 64 hex chars, the SHA-256 of the
//                       row-checksum section
//
// A segment is valid when its length is exactly the sum above, H <= 64 MiB,
// n <= 2^32 - 1, its ids are unique and hash (FNV-1a-64 over the section's
// bytes) to the header's "ids_checksum", and the trailer is well formed.
// Header keys: "schema_version" (1), "dtype" ("float16" | "float32" |
// "int8"), "dim" (>= 1), "row_count" (n), "ids_checksum" (u64), and in a
// delta "deleted_ids" (ascending, unique, disjoint from the segment's ids).
// Unknown keys are ignored. Row checksums and the trailer digest are checked
// when rows are read, not at open.
//
// Stored rows: float16 = dim binary16 values; float32 = dim binary32 values;
// int8 = binary32 scale then dim signed codes, value = (code * scale) / 127.
//
// Manifest: {"schema_version": 1, "index_key", "vf_epoch", "base": {
// "file_name", "sha256", "file_bytes", "dtype", "dim", "row_count",
// "ids_checksum", "row_checksums_sha256"}, "deltas": [{"seq", "file_name",
// "sha256", "file_bytes", "upsert_rows", "deleted_rows"}...], "next_seq"}.
// The value of an id is given by the newest delta naming it (tombstone or
// row), else by the base. A segment becomes part of the store only when a
// manifest lists it; the commit body pins a copy of the manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirldb-core/src/storage/spvf_error.h"

namespace mirldb::storage::spvf_store {

inline constexpr std::string_view kBaseMagic = "QZVFB001";
inline constexpr std::string_view kDeltaMagic = "QZVFD001";
inline constexpr std::string_view kTrailerMagic = "QZVFT001";
inline constexpr std::uint64_t kPrefixBytes = 16;
inline constexpr std::uint64_t kTrailerBytes = 72;
inline constexpr std::uint64_t kMaxHeaderBytes = 67108864;
// Tombstones one delta header can list: each is at most 20 digits and ", ",
// and the header's other members take far less than the 4 KiB left over.
inline constexpr std::size_t kMaxTombstonesPerSegment = (kMaxHeaderBytes - 4096) / 22;
inline constexpr std::uint64_t kMaxRowCount = 4294967295u;
inline constexpr std::uint64_t kSchemaVersion = 1;

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// SHA-256 of no bytes: the trailer digest of a segment without rows.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

enum class SpvfDtype : std::uint8_t { Float16 = 0, Float32 = 1, Int8 = 2 };

std::string_view dtype_name(SpvfDtype dtype);
// Invalid "unsupported spvf dtype \"{}\"" for any other name.
SpvfResult<SpvfDtype> parse_dtype(std::string_view name);
// Bytes per stored row; Invalid "spvf row stride overflow" beyond 64 bits.
SpvfResult<std::uint64_t> row_stride(SpvfDtype dtype, std::uint64_t dim);

inline std::uint64_t fnv1a64_update(std::uint64_t hash, const std::uint8_t* bytes,
                                    std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

// The checksum of one stored row: low 32 bits of FNV-1a-64. Only the low
// bits of the state reach the low bits of the product, so 32-bit arithmetic
// with the low halves of the constants gives the same value faster.
inline std::uint32_t row_checksum(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t hash = 0x84222325u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x1b3u;
  }
  return hash;
}
inline std::uint32_t row_checksum(std::span<const std::uint8_t> row) {
  return row_checksum(row.data(), row.size());
}

// The checksums of `count` rows of `stride` bytes laid end to end, four rows
// at a time so that their independent multiply chains overlap. Runs on the
// calling thread.
void row_checksums_serial(const std::uint8_t* rows, std::size_t count, std::size_t stride,
                          std::uint32_t* out);
// The same spread over the worker pool, for large batches.
void row_checksums(const std::uint8_t* rows, std::size_t count, std::size_t stride,
                   std::uint32_t* out);

inline std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// <dir>/<key>.gen/vf<E>.spvf
std::filesystem::path base_path(const std::filesystem::path& store_dir, std::string_view index_key,
                                std::uint64_t epoch);
// The base path with ".spvf-delta" appended to its final name.
std::filesystem::path delta_dir(const std::filesystem::path& base);
// manifest.json in the delta directory of the epoch's base.
std::filesystem::path manifest_path(const std::filesystem::path& store_dir,
                                    std::string_view index_key, std::uint64_t epoch);
// "delta-" + seq zero-padded to at least 8 digits + ".spfd".
std::string delta_file_name(std::uint64_t seq);

}  // namespace mirldb::storage::spvf_store
