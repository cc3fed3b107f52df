// Quantized-index delta segments: per generation delta, the rows upserted
// into the quantized index (already encoded) and the stable ids removed, so a
// reopened index replays them without re-encoding anything.
//
// Beside the base `g<N>.spim` lies `g<N>.spim.spim-delta/` holding the
// pretty-printed manifest.json
//   {"base": {"calibration_fingerprint", "file_bytes", "file_name", "rows",
//             "sha256"},
//    "deltas": [{"file_bytes", "file_name", "removed_rows", "seq", "sha256",
//                "upsert_rows"}, ...],
//    "next_seq", "schema_version": 1}
// and the segments "delta-<seq, at least 8 digits>.spd":
//   0       8 bytes   magic "QZSPD001"
//   8       u64 LE    H, the header length
//   16      H bytes   canonical JSON {"arrays": [spec, ...],
//                     "calibration_fingerprint", "generation_after",
//                     "kind": "delta", "rows_after", "schema_version": 1,
//                     "seq"}
//   16 + H  ...       the arrays' bytes back to back, in the order of "arrays"
// spec: {"dtype", "name", "nbytes", "sha256" (of that array's bytes),
// "shape"}. The writer emits upsert_stable_ids (uint64 [n]), upsert_codes
// (uint8 [n, c / n], [0, 0] when n is 0), upsert_scales (float32 [s]) and
// removed_stable_ids (uint64 [m]), all little-endian.
// A segment is valid when the magic matches, 16 + H fits the file, the header
// is an object of schema version 1, every array's "nbytes" fits the bytes
// left and its SHA-256 matches, and the four arrays are present. Bytes after
// the last array are ignored. The manifest pins each segment's whole-file
// SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::spim_delta {

inline constexpr std::string_view kSegmentMagic = "QZSPD001";

// One named array of a segment as handed to the writer. `bytes` is borrowed
// for the duration of the call.
struct SpimArrayInput {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> bytes;
};

// The changes of one generation delta, as values.
struct SpimDeltaWrite {
  std::vector<std::uint64_t> upsert_stable_ids;
  std::vector<std::uint8_t> upsert_codes;
  std::vector<float> upsert_scales;
  std::vector<std::uint64_t> removed_stable_ids;
  std::uint64_t rows_after = 0;
  std::uint64_t calibration_fingerprint = 0;
};

// A decoded segment.
struct SpimDeltaSegment {
  std::vector<std::uint64_t> upsert_stable_ids;
  std::vector<std::uint8_t> upsert_codes;
  std::vector<float> upsert_scales;
  std::vector<std::uint64_t> removed_stable_ids;
  json::Value header;
};

// What a validation saw.
struct SpimDeltaSummary {
  std::uint64_t segments = 0;
  std::uint64_t upsert_rows = 0;
  std::uint64_t removed_rows = 0;
};

// A segment's header and its arrays by name.
struct SpimDeltaPayload {
  json::Value header;
  std::map<std::string, std::string, std::less<>> arrays;
};

std::filesystem::path delta_dir(const std::filesystem::path& base_path);
std::filesystem::path manifest_path(const std::filesystem::path& base_path);

// Little-endian bytes of the values.
std::vector<std::uint8_t> u64_slice_to_le_bytes(std::span<const std::uint64_t> values);
std::vector<std::uint8_t> f32_slice_to_le_bytes(std::span<const float> values);

// Writes the fresh manifest of a just written base `.spim` holding `rows`
// rows: "next_seq" 1, or one more than that of a manifest already there.
// Returns the manifest the commit body pins as "spim".
CoreResult<json::Value> record_base(const std::filesystem::path& base_path, std::uint64_t rows,
                                    std::uint64_t calibration_fingerprint, bool durable);

// Writes the next segment with the arrays in the order given and updates the
// manifest ("upsert_rows" is the first dimension of the first array,
// "removed_rows" that of the fourth). Returns the updated manifest.
CoreResult<json::Value> append_delta_arrays(const std::filesystem::path& base_path,
                                            std::span<const SpimArrayInput> arrays,
                                            std::uint64_t generation_after,
                                            std::uint64_t rows_after,
                                            std::uint64_t calibration_fingerprint, bool durable);
// The same for the four arrays of `delta`.
CoreResult<json::Value> append_delta_arrays(const std::filesystem::path& base_path,
                                            const SpimDeltaWrite& delta,
                                            std::uint64_t generation_after, bool durable);

// Checks a committed manifest and every segment it lists; null (or a JSON
// null) means no manifest and succeeds with zero counts.
CoreResult<SpimDeltaSummary> validate(const std::filesystem::path& base_path,
                                      const json::Value* manifest);

CoreResult<SpimDeltaPayload> read_delta_segment_payload(const std::filesystem::path& path);
CoreResult<SpimDeltaSegment> read_delta_segment(const std::filesystem::path& path);

// The named array as little-endian u64 values.
CoreResult<std::vector<std::uint64_t>> decode_u64_array(const SpimDeltaPayload& payload,
                                                        std::string_view name);

}  // namespace mirldb::storage::spim_delta
