// Segment files built byte by byte, independently of the store's writer, and
// small helpers shared by the full-precision store tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/value.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage::spvf_testing {

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}
inline std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Plain 64-bit FNV-1a, as published.
inline std::uint64_t fnv64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

inline std::string ids_section(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::uint64_t id : ids) out += le64(id);
  return out;
}

// A whole segment from its parts; the header text is taken as given.
inline std::string segment_bytes(std::string_view magic, std::string_view header,
                                 const std::vector<std::uint64_t>& ids,
                                 const std::vector<std::string>& rows) {
  std::string checksums;
  std::string payload;
  for (const std::string& row : rows) {
    checksums += le32(static_cast<std::uint32_t>(fnv64(row)));
    payload += row;
  }
  std::string out(magic);
  out += le64(header.size());
  out += header;
  out += ids_section(ids);
  out += checksums;
  out += payload;
  out += "QZVFT001";
  out += base::sha256_bytes_hex(checksums);
  return out;
}

// The canonical header of a segment, written out by hand.
inline std::string header_text(std::string_view dtype, std::uint64_t dim,
                               const std::vector<std::uint64_t>& ids,
                               const std::string* deleted_ids_json = nullptr) {
  std::string out = "{";
  if (deleted_ids_json) out += "\"deleted_ids\": " + *deleted_ids_json + ", ";
  out += "\"dim\": " + std::to_string(dim) + ", \"dtype\": \"" + std::string(dtype) +
         "\", \"ids_checksum\": " + std::to_string(fnv64(ids_section(ids))) +
         ", \"row_count\": " + std::to_string(ids.size()) + ", \"schema_version\": 1}";
  return out;
}

inline json::Value json_of(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) std::abort();
  return std::move(*parsed);
}

// A float16 row of the given half bit patterns.
inline std::string half_row(std::initializer_list<std::uint16_t> halves) {
  std::string out;
  for (std::uint16_t h : halves) {
    out.push_back(static_cast<char>(h & 0xFF));
    out.push_back(static_cast<char>(h >> 8));
  }
  return out;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace mirldb::storage::spvf_testing
