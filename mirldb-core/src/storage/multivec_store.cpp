/*
 * Stores multi-vector records as a base file plus numbered delta segments, and rebuilds the record
 * map from them. Both kinds of file go through one encoder and one reader and differ in their
 * magic and header members. Recording a base starts a fresh manifest; an append reserves a
 * sequence number, writes its segment and then lists it in the manifest. Loading follows the
 * manifest it is given: it reads the base, then applies the listed segments in order. Numbering,
 * manifest upkeep and segment checksums are left to sidecar_deltas.
 */
#include "mirldb-core/src/storage/multivec_store.h"

#include <utility>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/sidecar_deltas.h"
#include "base/src/coding.h"
#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/zstd_json.h"

namespace mirldb::storage::multivec_store {

namespace fs = std::filesystem;


namespace {

constexpr std::uint64_t kSchemaVersion = 1;
constexpr std::string_view kKind = "multi-vector";
constexpr std::size_t kPrefixBytes = 16;

// These strings are part of the on-disk names: with them, segment 3 of `g5.spmv` is
// `g5.spmv.spmv-delta/mv-00000003.mvd`. Changing one would make existing segments unreachable.
const sidecar_deltas::SidecarNames kNames{"spmv", "mv", "mvd", kKind, kSchemaVersion};

std::string labelled(std::string_view label, std::string_view rest) {
  std::string out(label);
  out += rest;
  return out;
}

// Deletions are applied before upserts, so an id found in both lists ends up present with this
// segment's record. The reverse order would lose the new record. Deleted ids that are not strings
// are skipped.
void apply_segment(const Segment& segment, MultiVecMap& records) {
  if (const json::Value* deleted = segment.header.find("deleted");
      deleted != nullptr && deleted->is_array()) {
    for (const json::Value& id : deleted->as_array()) {
      if (id.is_string()) records.erase(id.as_string());
    }
  }
  for (const auto& [id, record] : segment.records) records.insert_or_assign(id, record);
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return sidecar_deltas::delta_dir(base_path, kNames.ext);
}

// The specs carry lengths but no offsets, so a reader finds each blob by adding up the `nbytes`
// before it. That works because encode_segment walks the same map in the same order.
json::Array document_specs(const MultiVecMap& records) {
  json::Array specs;
  specs.reserve(records.size());
  for (const auto& [id, record] : records) {
    specs.emplace_back(json::Object{
        {"dtype", json::Value(record.dtype)},
        {"id", json::Value(id)},
        {"nbytes", json::Value::from_u64(record.bytes.size())},
        {"patch_count", json::Value::from_u64(record.patch_count)},
        {"sha256", json::Value(base::sha256_bytes_hex(record.bytes))},
    });
  }
  return specs;
}

// `header` must have been built from the same `records`, as record_base and append_delta do with
// document_specs; nothing here compares the two.
std::string encode_segment(std::string_view magic, const json::Value& header,
                           const MultiVecMap& records) {
  const std::string header_text = json::write_compact(header);
  // The sum is exact, so the string is allocated once: a 100-byte header with blobs of 264 and 132
  // bytes makes 16 + 100 + 396 = 512.
  std::size_t total = kPrefixBytes + header_text.size();
  for (const auto& entry : records) total += entry.second.bytes.size();
  std::string out;
  out.reserve(total);
  out.append(magic);
  base::put_u64_le(out, header_text.size());
  out += header_text;
  for (const auto& entry : records) {
    out.append(reinterpret_cast<const char*>(entry.second.bytes.data()), entry.second.bytes.size());
  }
  return out;
}

CoreResult<Segment> read_segment(const fs::path& path, std::string_view magic,
                                 std::string_view label) {
  std::string bytes;
  if (int err = base::file::read_whole_file(path, bytes); err != 0) {
    return base::fail(
        corrupt(labelled(label, " could not be read: ") + base::file::errno_text(err)));
  }
  // The size test must come first: it guarantees the bytes for the magic and the length field, and
  // keeps the subtraction in the header length check from wrapping.
  if (bytes.size() < kPrefixBytes || std::string_view(bytes).substr(0, 8) != magic) {
    return base::fail(corrupt("not a " + std::string(label) + ": " + path.string()));
  }
  const std::uint64_t header_len = base::get_u64_le(bytes.data() + 8);
  // Comparing with the bytes left, rather than adding 16 to the stored length, means a huge length
  // cannot overflow and pass.
  if (header_len > bytes.size() - kPrefixBytes) {
    return base::fail(corrupt(labelled(label, " header is truncated")));
  }
  auto parsed = json::parse(std::string_view(bytes).substr(kPrefixBytes, header_len));
  if (!parsed) {
    return base::fail(
        corrupt(labelled(label, " header is corrupt: ") + parsed.error().description));
  }
  Segment segment;
  segment.header = std::move(parsed).value();
  if (!segment.header.is_object()) {
    return base::fail(corrupt(labelled(label, " must be a JSON object")));
  }
  if (get_i64(segment.header, "schema_version") != 1) {
    return base::fail(corrupt("unsupported " + std::string(label) + " schema version"));
  }
  const json::Value* documents = segment.header.find("documents");
  // Without a "documents" list the file still reads successfully, as a header with no records,
  // whatever bytes follow.
  if (documents == nullptr || !documents->is_array()) return segment;
  // `cursor` never passes the end of `bytes`: it starts within the file and advances by lengths
  // already checked against the remainder. The unsigned subtraction in the loop relies on that.
  std::size_t cursor = kPrefixBytes + header_len;
  for (const json::Value& spec : documents->as_array()) {
    if (!spec.is_object()) {
      return base::fail(corrupt("multi-vector document spec must be a JSON object"));
    }
    const std::optional<std::string> id = get_str(spec, "id");
    if (!id || id->empty()) {
      return base::fail(corrupt(labelled(label, " document is missing its id")));
    }
    const std::optional<std::uint64_t> nbytes = get_u64(spec, "nbytes");
    if (!nbytes) return base::fail(corrupt(labelled(label, " document byte count is missing")));
    // Checked against the bytes left before anything is copied.
    if (*nbytes > bytes.size() - cursor) {
      return base::fail(corrupt(labelled(label, " document blob is truncated")));
    }
    const std::string_view blob = std::string_view(bytes).substr(cursor, *nbytes);
    const std::string expected = get_str(spec, "sha256").value_or("");
    if (base::sha256_bytes_hex(blob) != expected) {
      return base::fail(corrupt(labelled(label, " document ") + *id + " failed checksum"));
    }
    MultiVecRecord record;
    record.dtype = get_str(spec, "dtype").value_or("");
    // A negative count is stored as 0 instead of failing the read. The count is not compared with
    // the blob length here, and patch_values does not use it.
    const std::int64_t patch_count = get_i64(spec, "patch_count");
    record.patch_count = patch_count > 0 ? static_cast<std::uint64_t>(patch_count) : 0;
    record.bytes.assign(blob.begin(), blob.end());
    // If an id is listed twice, the later spec wins, but both blobs must pass their checks and
    // both move the cursor.
    segment.records.insert_or_assign(*id, std::move(record));
    cursor += *nbytes;
  }
  return segment;
}

CoreResult<json::Value> record_base(const fs::path& base_path, const MultiVecMap& records,
                                    bool durable) {
  const json::Value header(json::Object{
      {"documents", json::Value(document_specs(records))},
      {"schema_version", json::Value::from_u64(kSchemaVersion)},
  });
  // The base goes first, so a failed write returns before the manifest is touched.
  RETURN_IF_ERROR(
      write_bytes_atomic(base_path, encode_segment(kBaseMagic, header, records), durable));
  // The old manifest has to be read before write_fresh_manifest replaces it, or the sequence it
  // had reached would be lost.
  ASSIGN_OR_RETURN(std::uint64_t next_seq,
                   sidecar_deltas::fresh_next_seq(delta_dir(base_path) / "manifest.json", kKind));
  return sidecar_deltas::write_fresh_manifest(base_path, kNames, next_seq, records.size(), {},
                                              durable);
}

CoreResult<json::Value> append_delta(const fs::path& base_path, const MultiVecMap& upserted,
                                     const std::vector<std::string>& deleted,
                                     std::uint64_t document_count_after, bool durable) {
  // The number is needed before encoding, because it goes into both the segment header and the
  // file name.
  ASSIGN_OR_RETURN(sidecar_deltas::OpenManifest open,
                   sidecar_deltas::open_for_append(base_path, kNames));
  json::Array deleted_ids;
  deleted_ids.reserve(deleted.size());
  for (const std::string& id : deleted) deleted_ids.emplace_back(id);
  const json::Value header(json::object_of(
      json::Member{"deleted", json::Value(std::move(deleted_ids))},
      json::Member{"document_count_after", json::Value::from_u64(document_count_after)},
      json::Member{"documents", json::Value(document_specs(upserted))},
      json::Member{"schema_version", json::Value::from_u64(kSchemaVersion)},
      json::Member{"seq", json::Value::from_u64(open.seq)}));
  const fs::path segment = delta_dir(base_path) / sidecar_deltas::segment_name(kNames, open.seq);
  // The segment must be complete before finish_append, which takes its size and digest from the
  // file. If the process stops between the two steps, the manifest does not list the segment, so
  // replay ignores it, and the next append reuses the same number and name.
  RETURN_IF_ERROR(
      write_bytes_atomic(segment, encode_segment(kSegmentMagic, header, upserted), durable));
  return sidecar_deltas::finish_append(base_path, kNames, std::move(open), segment,
                                       upserted.size(), deleted.size(), durable);
}

// Which segments count is decided by the `manifest` argument, not by the manifest.json on disk, so
// segments appended after that manifest was produced are not replayed.
CoreResult<MultiVecMap> load(const fs::path& base_path, const json::Value& manifest) {
  if (manifest.is_null()) return MultiVecMap{};
  RETURN_IF_ERROR(sidecar_deltas::require_pinned_base(base_path, kKind));
  RETURN_IF_ERROR(validate_sidecar_manifest(base_path, manifest, kSchemaVersion, kKind));
  ASSIGN_OR_RETURN(Segment base_file, read_segment(base_path, kBaseMagic, "multi-vector base"));
  MultiVecMap records = std::move(base_file.records);
  if (!manifest.is_object()) {
    return base::fail(corrupt("multi-vector manifest must be a JSON object"));
  }
  // Order decides the result: an id upserted by segment 1 and deleted by segment 2 is gone, while
  // the reverse leaves it present. An error in any segment discards the partly updated map.
  RETURN_IF_ERROR(sidecar_deltas::replay_segments(
      base_path, kNames, manifest, [&records](const fs::path& path) -> CoreResult<void> {
        ASSIGN_OR_RETURN(Segment segment,
                         read_segment(path, kSegmentMagic, "multi-vector segment"));
        apply_segment(segment, records);
        return {};
      }));
  return records;
}

}  // namespace mirldb::storage::multivec_store
