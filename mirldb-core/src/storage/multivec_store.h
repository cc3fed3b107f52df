// Multi-vector sidecar: the late-interaction payload (encoded patch matrix,
// element type, patch count) of every multi-vector document of one index
// key, a base per full generation plus one delta segment per delta
// generation. Never compressed.
//
// Base `g<N>.spmv` and segment `g<N>.spmv.spmv-delta/mv-<seq>.mvd` share one
// layout, integers little-endian:
//   0       8 bytes   magic "QZMVB001" (base) or "QZMVD001" (segment)
//   8       u64       H, the header length
//   16      H bytes   header: compact JSON object, sorted keys, UTF-8
//   16 + H  ...       the records' bytes, in the order of "documents", back
//                     to back
// Base header:    {"documents": [spec, ...], "schema_version": 1}
// Segment header: {"deleted": [id, ...], "document_count_after",
//                  "documents": [spec, ...], "schema_version": 1, "seq"}
// spec:           {"dtype", "id", "nbytes", "patch_count", "sha256"}
// A file is valid when the magic matches, 16 + H fits the file, the header
// parses with schema version 1, and every spec has a non-empty id and an
// "nbytes" that fits the bytes left, whose SHA-256 matches. Bytes after the
// last record are ignored. The manifest is that of sidecar_deltas.h, schema
// version 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/multivec_patch.h"

namespace mirldb::storage::multivec_store {

inline constexpr std::string_view kBaseMagic = "QZMVB001";
inline constexpr std::string_view kSegmentMagic = "QZMVD001";

// A document's multi-vector payload, kept unchanged by the store.
struct MultiVecRecord {
  std::string dtype;
  std::uint64_t patch_count = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const MultiVecRecord&, const MultiVecRecord&) = default;
};

// Document id to record, in byte order of the ids.
using MultiVecMap = std::map<std::string, MultiVecRecord>;
using RecordEntry = std::pair<std::string, MultiVecRecord>;

// `<base file name>.spmv-delta` beside the base; its manifest is
// "manifest.json" inside.
std::filesystem::path delta_dir(const std::filesystem::path& base_path);

// The dtype-and-shape objects of the records, in map order.
json::Array document_specs(const MultiVecMap& records);

// The file bytes: magic, H, compact header, then the records' bytes in map
// order (the order document_specs lists them).
std::string encode_segment(std::string_view magic, const json::Value& header,
                           const MultiVecMap& records);

struct Segment {
  json::Value header;
  MultiVecMap records;
};
// Reads and checks one file; `label` is "multi-vector base" or
// "multi-vector segment" and starts every message.
CoreResult<Segment> read_segment(const std::filesystem::path& path, std::string_view magic,
                                 std::string_view label);

// Writes the base file and a fresh manifest; returns the manifest the commit
// body pins as "spmv".
CoreResult<json::Value> record_base(const std::filesystem::path& base_path,
                                    const MultiVecMap& records, bool durable);

// Writes the next segment and the updated manifest; returns that manifest.
CoreResult<json::Value> append_delta(const std::filesystem::path& base_path,
                                     const MultiVecMap& upserted,
                                     const std::vector<std::string>& deleted,
                                     std::uint64_t document_count_after, bool durable);

// The records of a committed generation. `manifest` is the commit body's
// "spmv"; null pins nothing and loads as an empty map; any other value pins
// the base, whose absence is a corrupt store.
CoreResult<MultiVecMap> load(const std::filesystem::path& base_path,
                             const json::Value& manifest);

// The record's patch matrix as single-precision values (multivec_patch.h).
inline std::vector<float> patch_values(const MultiVecRecord& record, std::size_t dim) {
  return patch_values(record.dtype, record.bytes, dim);
}

}  // namespace mirldb::storage::multivec_store
