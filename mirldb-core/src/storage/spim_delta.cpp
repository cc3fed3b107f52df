/*
 * Keeps a growing series of binary segments beside a base file, listed in a JSON manifest.
 * record_base starts a manifest with no segments; append_delta_arrays takes the next number from
 * it, writes the segment, and only then lists it and raises the number. For reading, validate
 * walks a manifest handed in by the caller, not the one on disk, and read_delta_segment_payload
 * checks a single segment, which read_delta_segment turns into typed vectors. All state lies in
 * the files, and an append reads, changes and rewrites the manifest without a lock here, so two
 * appends to one base must not overlap.
 */
#include "mirldb-core/src/storage/spim_delta.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "mirldb-core/src/json/reader.h"
#include "base/src/coding.h"
#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/storage/zstd_json.h"

namespace mirldb::storage::spim_delta {

namespace fs = std::filesystem;


namespace {

// 8 bytes of magic plus 8 of header length; a shorter file cannot be a segment.
constexpr std::size_t kPrefixBytes = 16;
constexpr std::string_view kManifestLabel = "Spindrel delta manifest";

// The positions matter: the manifest's row counts come from arrays 0 and 3, and read_delta_segment
// picks its fields by these indexes. Reading finds arrays by name, so their order inside a file
// may differ.
constexpr const char* kArrayNames[4] = {"upsert_stable_ids", "upsert_codes", "upsert_scales",
                                        "removed_stable_ids"};

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return base::file::stat_path(path, st) == 0 && S_ISREG(st.st_mode);
}

// Eight digits is a minimum, not a limit: 7 gives delta-00000007.spd and 123456789 gives
// delta-123456789.spd. The longest 64-bit number has 20 digits, which makes 30 characters and fits
// the buffer.
std::string segment_name(std::uint64_t seq) {
  char name[48];
  std::snprintf(name, sizeof name, "delta-%08" PRIu64 ".spd", seq);
  return name;
}

CoreError not_object(std::string_view label) {
  return corrupt(std::string(label) + " must be a JSON object");
}

// Searches from the back, so if a key occurs twice the last one is changed. The pointer leads into
// the object's own storage; treat it as stale once a member has been added.
json::Value* member(json::Object& object, std::string_view key) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Row count of an array, taken from its shape. A missing array or an empty shape counts as 0, so a
// caller may pass fewer than four arrays.
std::uint64_t first_dimension(std::span<const SpimArrayInput> arrays, std::size_t index) {
  if (index >= arrays.size() || arrays[index].shape.empty()) return 0;
  return arrays[index].shape.front();
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return base_path.parent_path() / (base_path.filename().string() + ".spim-delta");
}

fs::path manifest_path(const fs::path& base_path) { return delta_dir(base_path) / "manifest.json"; }

// Shifting makes the result independent of the host's byte order: 0x0102 becomes 02 01 followed by
// six zero bytes.
std::vector<std::uint8_t> u64_slice_to_le_bytes(std::span<const std::uint64_t> values) {
  std::vector<std::uint8_t> out(values.size() * 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<std::uint8_t>(values[i] >> (8 * b));
  }
  return out;
}

// Copies the bit pattern instead of converting the value, so each float comes back bit for bit:
// 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
std::vector<std::uint8_t> f32_slice_to_le_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// Replaces an earlier manifest instead of merging with it: segments listed there stay on disk but
// are no longer listed. The base file must already be in place, since its block is made from the
// path.
CoreResult<json::Value> record_base(const fs::path& base_path, std::uint64_t rows,
                                    std::uint64_t calibration_fingerprint, bool durable) {
  const fs::path manifest_file = manifest_path(base_path);
  std::uint64_t next_seq = 1;
  struct stat st {};
  const int err = base::file::stat_path(manifest_file, st);
  // A missing file or directory just means there is no earlier manifest. Other errors must stop
  // here, because carrying on would restart at 1 and could reuse the name of an existing segment.
  if (err != 0 && err != ENOENT && err != ENOTDIR) {
    return base::fail(
        corrupt("Spindrel delta manifest could not be read: " + base::file::errno_text(err)));
  }
  if (err == 0 && S_ISREG(st.st_mode)) {
    ASSIGN_OR_RETURN(json::Value existing, read_json(manifest_file, kManifestLabel));
    // The old next_seq is itself skipped, since an append that stopped before rewriting the
    // manifest may have left a segment under that number. With 5 on file, segments up to 4 are
    // listed, 5 may exist unlisted, and the fresh manifest starts at 6. Without a usable number
    // the count starts at 1.
    if (const std::optional<std::uint64_t> next = get_u64(existing, "next_seq")) {
      // Uses >= because the number written is one higher and must not pass kMaxSegmentSeq.
      if (*next >= kMaxSegmentSeq) {
        return base::fail(corrupt("Spindrel delta manifest next_seq cannot be raised"));
      }
      next_seq = *next + 1;
    }
  }
  if (const int err = base::file::make_directories(delta_dir(base_path), durable); err != 0) {
    return base::fail(corrupt("Spindrel delta directory could not be created: " +
                              base::file::errno_text(err)));
  }
  ASSIGN_OR_RETURN(
      json::Value block,
      sidecar_base_block(
          base_path, "Spindrel",
          json::Object{{"rows", json::Value::from_u64(rows)},
                       {"calibration_fingerprint",
                        json::Value::from_u64(calibration_fingerprint)}}));
  json::Value manifest(json::Object{
      {"base", std::move(block)},
      {"deltas", json::Value(json::Array{})},
      {"next_seq", json::Value::from_u64(next_seq)},
      {"schema_version", json::Value::from_u64(1)},
  });
  RETURN_IF_ERROR(write_pretty_json_atomic(manifest_file, manifest, durable));
  return manifest;
}

// Names, dtypes and shapes go into the header as given and are not compared with the byte counts,
// so the caller must keep them consistent. The manifest must already have been made by
// record_base.
CoreResult<json::Value> append_delta_arrays(const fs::path& base_path,
                                            std::span<const SpimArrayInput> arrays,
                                            std::uint64_t generation_after,
                                            std::uint64_t rows_after,
                                            std::uint64_t calibration_fingerprint, bool durable) {
  json::Array specs;
  specs.reserve(arrays.size());
  std::size_t payload_bytes = 0;
  for (const SpimArrayInput& array : arrays) {
    json::Array shape;
    for (std::uint64_t extent : array.shape) shape.push_back(json::Value::from_u64(extent));
    // Each array gets its own digest, which lets the reader name the one that is damaged.
    specs.emplace_back(json::Object{
        {"dtype", json::Value(array.dtype)},
        {"name", json::Value(array.name)},
        {"nbytes", json::Value::from_u64(array.bytes.size())},
        {"sha256", json::Value(base::sha256_bytes_hex(array.bytes))},
        {"shape", json::Value(std::move(shape))},
    });
    payload_bytes += array.bytes.size();
  }

  const fs::path manifest_file = manifest_path(base_path);
  ASSIGN_OR_RETURN(json::Value manifest, read_json(manifest_file, kManifestLabel));
  if (!manifest.is_object()) return base::fail(not_object(kManifestLabel));
  // A manifest without a usable next_seq starts at 0, which validate accepts as a first number.
  const std::uint64_t seq = get_u64(manifest, "next_seq").value_or(0);
  // Uses > here, unlike record_base: the number is used as it stands, so kMaxSegmentSeq itself may
  // still name a segment.
  if (seq > kMaxSegmentSeq) {
    return base::fail(corrupt("Spindrel delta manifest next_seq cannot be raised"));
  }

  // Rendered before the file is put together because its length goes into the prefix. With a
  // header of 300 bytes the first array starts at byte 316.
  const std::string header = json::py_canonical_json(json::Value(json::Object{
      {"arrays", json::Value(std::move(specs))},
      {"calibration_fingerprint", json::Value::from_u64(calibration_fingerprint)},
      {"generation_after", json::Value::from_u64(generation_after)},
      {"kind", json::Value("delta")},
      {"rows_after", json::Value::from_u64(rows_after)},
      {"schema_version", json::Value::from_u64(1)},
      {"seq", json::Value::from_u64(seq)},
  }));
  std::string file;
  file.reserve(kPrefixBytes + header.size() + payload_bytes);
  file.append(kSegmentMagic);
  base::put_u64_le(file, header.size());
  file += header;
  // No offsets are stored. The reader finds each array by adding up the "nbytes" of those before
  // it, so this order must be the order of the specs.
  for (const SpimArrayInput& array : arrays) {
    file.append(reinterpret_cast<const char*>(array.bytes.data()), array.bytes.size());
  }
  const fs::path segment = delta_dir(base_path) / segment_name(seq);
  // The segment must be on disk before the manifest names it. If a later step fails, the manifest
  // file still has the old list and number, and the next append writes to this same name again.
  RETURN_IF_ERROR(write_bytes_atomic(segment, file, durable));

  json::Object& members = manifest.as_object();
  json::Value* deltas = member(members, "deltas");
  // A missing list is created, and the pointer is taken anew because the lookup gave none. A
  // member of another type fails below, with the segment already written.
  if (deltas == nullptr) {
    members.push_back({"deltas", json::Value(json::Array{})});
    deltas = &members.back().value;
  }
  if (!deltas->is_array()) {
    return base::fail(corrupt("Spindrel delta manifest deltas must be a list"));
  }
  struct stat st {};
  if (const int err = base::file::stat_path(segment, st); err != 0) {
    return base::fail(
        corrupt("Spindrel delta segment metadata failed: " + base::file::errno_text(err)));
  }
  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(segment));
  // This digest and size cover the whole file, prefix and header included, whereas the digests in
  // the header cover one array each.
  deltas->as_array().push_back(json::Value(json::Object{
      {"file_bytes", json::Value::from_u64(static_cast<std::uint64_t>(st.st_size))},
      {"file_name", json::Value(base::file::file_name_utf8(segment))},
      {"removed_rows", json::Value::from_u64(first_dimension(arrays, 3))},
      {"seq", json::Value::from_u64(seq)},
      {"sha256", json::Value(std::move(digest))},
      {"upsert_rows", json::Value::from_u64(first_dimension(arrays, 0))},
  }));
  // Changed in place so that the key does not appear twice. Adding a member may move the others,
  // which is harmless here because the deltas pointer is no longer used.
  if (json::Value* next = member(members, "next_seq")) {
    *next = json::Value::from_u64(seq + 1);
  } else {
    members.push_back({"next_seq", json::Value::from_u64(seq + 1)});
  }
  RETURN_IF_ERROR(write_pretty_json_atomic(manifest_file, manifest, durable));
  return manifest;
}

CoreResult<json::Value> append_delta_arrays(const fs::path& base_path,
                                            const SpimDeltaWrite& delta,
                                            std::uint64_t generation_after, bool durable) {
  // The array inputs only borrow their bytes, so these buffers have to live until the call below
  // returns.
  const std::vector<std::uint8_t> ids = u64_slice_to_le_bytes(delta.upsert_stable_ids);
  const std::vector<std::uint8_t> scales = f32_slice_to_le_bytes(delta.upsert_scales);
  const std::vector<std::uint8_t> removed = u64_slice_to_le_bytes(delta.removed_stable_ids);
  const std::uint64_t n = delta.upsert_stable_ids.size();
  // Bytes per row follow from the totals: 3 ids with 96 code bytes give the shape [3, 32]. The
  // division drops a remainder, so the codes must be a whole multiple of the ids. Testing n first
  // avoids dividing by zero when a delta only removes rows.
  const std::uint64_t row_bytes = n == 0 ? 0 : delta.upsert_codes.size() / n;
  const SpimArrayInput arrays[4] = {
      {kArrayNames[0], "uint64", {n}, ids},
      {kArrayNames[1], "uint8", {n, row_bytes}, delta.upsert_codes},
      {kArrayNames[2], "float32", {delta.upsert_scales.size()}, scales},
      {kArrayNames[3], "uint64", {delta.removed_stable_ids.size()}, removed},
  };
  return append_delta_arrays(base_path, arrays, generation_after, delta.rows_after,
                             delta.calibration_fingerprint, durable);
}

// Returns the arrays as raw bytes under their names; dtype and shape are left in the header and
// not interpreted.
CoreResult<SpimDeltaPayload> read_delta_segment_payload(const fs::path& path) {
  std::string bytes;
  if (int err = base::file::read_whole_file(path, bytes); err != 0) {
    return base::fail(
        corrupt("Spindrel delta segment could not be read: " + base::file::errno_text(err)));
  }
  // The size test has to come first: it keeps the read of the header length inside the buffer and
  // the subtraction below from wrapping.
  if (bytes.size() < kPrefixBytes || std::string_view(bytes).substr(0, 8) != kSegmentMagic) {
    return base::fail(corrupt("not a Spindrel delta segment: " + path.string()));
  }
  const std::uint64_t header_len = base::get_u64_le(bytes.data() + 8);
  // Compared with the bytes left, because adding 16 to a huge stored length could wrap around and
  // pass. A file of 100 bytes allows a header of at most 84.
  if (header_len > bytes.size() - kPrefixBytes) {
    return base::fail(corrupt("Spindrel delta segment header is truncated"));
  }
  auto parsed = json::parse(std::string_view(bytes).substr(kPrefixBytes, header_len));
  if (!parsed) {
    return base::fail(
        corrupt("Spindrel delta segment header is corrupt: " + parsed.error().description));
  }
  SpimDeltaPayload payload;
  payload.header = std::move(parsed).value();
  if (!payload.header.is_object()) return base::fail(not_object("Spindrel delta segment header"));
  if (get_i64(payload.header, "schema_version") != 1) {
    return base::fail(corrupt("unsupported Spindrel delta segment schema version"));
  }
  // Start of the next array, counted from the start of the file. It never passes the end, so the
  // subtraction in the loop cannot wrap.
  std::size_t cursor = kPrefixBytes + header_len;
  // A header without an "arrays" list is not refused here; no array gets stored, so the check for
  // the four names fails instead.
  if (const json::Value* arrays = payload.header.find("arrays");
      arrays != nullptr && arrays->is_array()) {
    for (const json::Value& spec : arrays->as_array()) {
      if (!spec.is_object()) return base::fail(not_object("Spindrel delta array spec"));
      const std::optional<std::uint64_t> nbytes = get_u64(spec, "nbytes");
      if (!nbytes) return base::fail(corrupt("Spindrel delta array byte count is missing"));
      // Checked against the bytes left before anything is copied.
      if (*nbytes > bytes.size() - cursor) {
        return base::fail(corrupt("Spindrel delta array is truncated"));
      }
      const std::string name = get_str(spec, "name").value_or("");
      const std::string_view data = std::string_view(bytes).substr(cursor, *nbytes);
      // A spec without a digest compares as empty text, which no computed digest equals, so it
      // fails too.
      if (base::sha256_bytes_hex(data) != get_str(spec, "sha256").value_or("")) {
        return base::fail(corrupt("Spindrel delta array " + name + " failed checksum"));
      }
      // If a name occurs twice, the later array wins. The bytes are copied because the file buffer
      // ends with this call.
      payload.arrays.insert_or_assign(name, std::string(data));
      cursor += *nbytes;
    }
  }
  // Further arrays under other names are kept and cause no error.
  for (const char* name : kArrayNames) {
    if (payload.arrays.find(name) == payload.arrays.end()) {
      return base::fail(corrupt(std::string("Spindrel delta segment is missing ") + name));
    }
  }
  return payload;
}

CoreResult<std::vector<std::uint64_t>> decode_u64_array(const SpimDeltaPayload& payload,
                                                        std::string_view name) {
  const auto found = payload.arrays.find(name);
  if (found == payload.arrays.end()) {
    return base::fail(corrupt("Spindrel delta segment is missing " + std::string(name)));
  }
  const std::string& bytes = found->second;
  // A partial value at the end is an error instead of being dropped: 20 bytes fail, 16 give two
  // values, and 0 give an empty vector.
  if (bytes.size() % 8 != 0) {
    return base::fail(
        corrupt("Spindrel delta array " + std::string(name) + " has invalid byte length"));
  }
  std::vector<std::uint64_t> values(bytes.size() / 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = base::get_u64_le(bytes.data() + i * 8);
  }
  return values;
}

CoreResult<SpimDeltaSegment> read_delta_segment(const fs::path& path) {
  ASSIGN_OR_RETURN(SpimDeltaPayload payload, read_delta_segment_payload(path));
  SpimDeltaSegment segment;
  ASSIGN_OR_RETURN(segment.upsert_stable_ids, decode_u64_array(payload, kArrayNames[0]));
  // The lookups for codes and scales need no test for a missing name, as
  // read_delta_segment_payload fails unless all four are present.
  const std::string& codes = payload.arrays.find(kArrayNames[1])->second;
  segment.upsert_codes.assign(codes.begin(), codes.end());
  const std::string& scales = payload.arrays.find(kArrayNames[2])->second;
  if (scales.size() % 4 != 0) {
    return base::fail(corrupt("Spindrel delta array upsert_scales has invalid byte length"));
  }
  segment.upsert_scales.resize(scales.size() / 4);
  for (std::size_t i = 0; i < segment.upsert_scales.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      // The cast to an unsigned byte comes first because char may be signed: 0x80 would otherwise
      // widen with its upper bits set and spoil the higher bytes.
      bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(scales[i * 4 + b])) << (8 * b);
    }
    std::memcpy(&segment.upsert_scales[i], &bits, 4);
  }
  ASSIGN_OR_RETURN(segment.removed_stable_ids, decode_u64_array(payload, kArrayNames[3]));
  segment.header = std::move(payload.header);
  return segment;
}

// Stops at the first failure, so counts are returned only when each listed segment has passed.
// Each segment is read twice, once for its digest and once to parse it, so the cost grows with the
// total size of the segments.
CoreResult<SpimDeltaSummary> validate(const fs::path& base_path, const json::Value* manifest) {
  SpimDeltaSummary summary;
  if (manifest == nullptr || manifest->is_null()) return summary;
  if (!manifest->is_object()) return base::fail(not_object(kManifestLabel));
  if (get_i64(*manifest, "schema_version") != 1) {
    return base::fail(corrupt("unsupported Spindrel delta manifest schema version"));
  }
  if (const json::Value* base = manifest->find("base"); base != nullptr && base->is_object()) {
    RETURN_IF_ERROR(verify_file_sha256(base_path, get_str(*base, "sha256").value_or(""),
                                             "Spindrel base snapshot"));
  }
  const json::Value* deltas = manifest->find("deltas");
  if (deltas == nullptr || !deltas->is_array()) return summary;
  const fs::path dir = delta_dir(base_path);
  // Starting at -1 lets 0 be the first number. Numbers must rise strictly but may have gaps: 1, 2,
  // 5 passes and 2, 2 fails.
  std::int64_t prev = -1;
  for (const json::Value& entry : deltas->as_array()) {
    if (!entry.is_object()) return base::fail(not_object("Spindrel delta manifest entry"));
    const std::int64_t seq = get_i64(entry, "seq");
    if (seq <= prev) {
      return base::fail(corrupt("Spindrel delta manifest has out-of-order segments"));
    }
    prev = seq;
    const std::string name = get_str(entry, "file_name").value_or("");
    const fs::path segment = dir / name;
    // The name is tested before the disk is touched, so a refused name is never looked up. A
    // missing "file_name" becomes empty text and fails as well.
    if (!is_plain_name(name) || !is_plain_file(segment)) {
      return base::fail(corrupt("Spindrel delta segment is missing: " + name));
    }
    const std::string expected = get_str(entry, "sha256").value_or("");
    ASSIGN_OR_RETURN(std::string actual, sha256_file_hex(segment));
    if (expected.empty() || actual != expected) {
      return base::fail(corrupt("Spindrel delta segment failed checksum: " + name));
    }
    // A matching digest shows only that the file is the one listed; parsing it also checks the
    // header and the arrays. The payload is dropped afterwards.
    ASSIGN_OR_RETURN(SpimDeltaPayload payload, read_delta_segment_payload(segment));
    if (const json::Value* arrays = payload.header.find("arrays");
        arrays != nullptr && arrays->is_array()) {
      for (const json::Value& spec : arrays->as_array()) {
        if (!spec.is_object()) return base::fail(not_object("Spindrel delta array spec"));
        // Stricter than the reader, which would store such an array under an empty name.
        if (get_str(spec, "name").value_or("").empty()) {
          return base::fail(corrupt("Spindrel delta array is missing its name"));
        }
      }
    }
    // The row totals come from the manifest entries, not from the arrays' shapes, and a missing
    // count adds 0.
    summary.segments += 1;
    summary.upsert_rows += get_u64(entry, "upsert_rows").value_or(0);
    summary.removed_rows += get_u64(entry, "removed_rows").value_or(0);
  }
  return summary;
}

}  // namespace mirldb::storage::spim_delta
