/*
 * Turns a map of document texts into checksummed JSON files and back. Both writers serialise a
 * body to canonical JSON, wrap it in an envelope with its digest, write that file, and then hand
 * the manifest to sidecar_deltas; the manifest comes last so that it refers to a file already in
 * place. load runs the other way: it checks the base against the manifest, parses it into a map
 * and replays the segments over that same map. No state is kept between calls, so the caller
 * carries the manifest from a write to a later load.
 */
#include "mirldb-core/src/storage/text_store.h"

#include <zstd.h>

#include <memory>
#include <string_view>
#include <utility>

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

namespace mirldb::storage::text_store {

namespace fs = std::filesystem;


namespace {

// Stamped on the envelope and the body of both file kinds, and compared on load. Raising it makes
// load reject files already written with the old number.
constexpr std::uint64_t kSchemaVersion = 2;
// Affects writing alone: a zstd frame decodes without knowing its level, so this can change
// without touching the readers.
constexpr int kZstdLevel = 19;
constexpr std::string_view kKind = "document text";

// Writer and reader both derive the delta directory and segment names from this one value.
// Changing a part of it would leave existing segments under names that are no longer looked up.
const sidecar_deltas::SidecarNames kNames{"sptext", "text", "txd", kKind, kSchemaVersion};

// Compresses in one call into a buffer of the worst-case size, so the output cannot run out of
// room. The target path serves the error message and is not opened here.
CoreResult<std::string> zstd_compress(const fs::path& target, std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t written =
      ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), kZstdLevel);
  // The result is either a byte count or an error code in the same integer type, so it must be
  // tested before it is used as a length.
  if (ZSTD_isError(written)) {
    return base::fail(corrupt("could not compress " + target.string() + ": " +
                              ZSTD_getErrorName(written)));
  }
  // Cuts the buffer from the worst-case bound to the real frame; otherwise the unused zero bytes
  // would end up in the file.
  out.resize(written);
  return out;
}

// Takes the text by value so that the compressed frame can replace it, leaving one write path for
// both forms.
CoreResult<void> write_text_bytes(const fs::path& path, std::string text, bool durable,
                                  bool compress) {
  if (compress) {
    ASSIGN_OR_RETURN(text, zstd_compress(path, text));
  }
  return write_bytes_atomic(path, text, durable);
}

json::Value texts_object(const DocumentTextMap& texts) {
  json::Object members;
  members.reserve(texts.size());
  // The map iterates in ascending id order without repeats, so the members come out sorted and
  // unique.
  for (const auto& [id, text] : texts) members.push_back({id, json::Value(text)});
  return json::Value(std::move(members));
}

// The text of a stored value; anything but a string reads as "".
std::string text_of(const json::Value& value) {
  return value.is_string() ? value.as_string() : std::string();
}

// Checks "body_sha256" of an envelope against its body.
bool body_digest_matches(const json::Value& envelope, const json::Value& body) {
  // A missing digest becomes an empty string, which cannot equal 64 hex digits, so such an
  // envelope fails the check.
  const std::string expected = get_str(envelope, "body_sha256").value_or("");
  // Hashes the parsed body after serialising it again, not the bytes in the file. The canonical
  // form must therefore stay stable: a change to it would make stored files fail here.
  return expected == base::sha256_bytes_hex(json::py_canonical_json(body));
}

// Applies one segment to the map in place. Every check comes before the first change, so a
// rejected segment leaves the map as it was.
CoreResult<void> apply_segment(const fs::path& path, DocumentTextMap& texts) {
  ASSIGN_OR_RETURN(json::Value segment,
                   read_maybe_zstd_json(path, "document text segment"));
  if (!segment.is_object()) {
    return base::fail(corrupt("document text segment must be a JSON object"));
  }
  if (get_i64(segment, "schema_version") != static_cast<std::int64_t>(kSchemaVersion)) {
    return base::fail(corrupt("unsupported document text segment schema version"));
  }
  const json::Value* body = segment.find("body");
  if (body == nullptr || !body->is_object()) {
    return base::fail(corrupt("document text segment body is missing"));
  }
  if (!body_digest_matches(segment, *body)) {
    return base::fail(corrupt("document text segment failed checksum"));
  }
  // Deletions go first, so an id in both lists survives with its new text: deleted ["a"] with
  // upserted {"a": "x"} leaves a = "x". Erasing an unknown id does nothing, and a missing or
  // non-array list counts as empty.
  if (const json::Value* deleted = body->find("deleted");
      deleted != nullptr && deleted->is_array()) {
    for (const json::Value& id : deleted->as_array()) {
      if (id.is_string()) texts.erase(id.as_string());
    }
  }
  if (const json::Value* upserted = body->find("upserted");
      upserted != nullptr && upserted->is_object()) {
    for (const json::Member& member : upserted->as_object()) {
      texts.insert_or_assign(member.key, text_of(member.value));
    }
  }
  return {};
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return sidecar_deltas::delta_dir(base_path, kNames.ext);
}

fs::path manifest_path(const fs::path& base_path) { return delta_dir(base_path) / "manifest.json"; }

// Adds no envelope, digest or manifest. For read_wrapped_document_map to accept the file, the
// caller must pass a complete envelope.
CoreResult<void> write_base_payload(const fs::path& path, const json::Value& document,
                                    bool durable, bool compress) {
  return write_text_bytes(path, json::py_canonical_json(document), durable, compress);
}

CoreResult<json::Value> record_base(const fs::path& base_path, const DocumentTextMap& texts,
                                    bool durable, bool compress) {
  const std::string body_text = json::py_canonical_json(json::Value(json::Object{
      {"documents", texts_object(texts)},
      {"schema_version", json::Value::from_u64(kSchemaVersion)},
  }));
  // The base goes first: if this write fails, the function returns before the manifest is touched.
  RETURN_IF_ERROR(write_text_bytes(
      base_path, sidecar_deltas::envelope_text(body_text, kSchemaVersion), durable, compress));
  // Must run before the fresh manifest is written, because the number depends on the manifest
  // still on disk.
  ASSIGN_OR_RETURN(std::uint64_t next_seq,
                   sidecar_deltas::fresh_next_seq(manifest_path(base_path), kKind));
  return sidecar_deltas::write_fresh_manifest(base_path, kNames, next_seq, texts.size(),
                                              json::Object{{"compress", json::Value(compress)}},
                                              durable);
}

CoreResult<json::Value> append_delta(const fs::path& base_path, const DocumentTextMap& upserted,
                                     const std::vector<std::string>& deleted,
                                     std::uint64_t document_count_after, bool compress,
                                     bool durable) {
  // Supplies the sequence number that both the envelope and the file name below use, so the two
  // agree.
  ASSIGN_OR_RETURN(sidecar_deltas::OpenManifest open,
                   sidecar_deltas::open_for_append(base_path, kNames));
  json::Array deleted_ids;
  deleted_ids.reserve(deleted.size());
  for (const std::string& id : deleted) deleted_ids.emplace_back(id);
  const std::string body_text = json::py_canonical_json(json::Value(json::object_of(
      json::Member{"deleted", json::Value(std::move(deleted_ids))},
      json::Member{"schema_version", json::Value::from_u64(kSchemaVersion)},
      json::Member{"upserted", texts_object(upserted)})));
  // The count and the sequence number sit beside the body, so the body digest does not depend on
  // them. The count is stored as the caller gave it, and apply_segment does not read it.
  const std::string text = sidecar_deltas::envelope_text(
      body_text, kSchemaVersion,
      json::Object{{"document_count_after", json::Value::from_u64(document_count_after)},
                   {"seq", json::Value::from_u64(open.seq)}});
  const fs::path segment = delta_dir(base_path) / sidecar_deltas::segment_name(kNames, open.seq);
  // The segment must be on disk before the manifest lists it. A failure here returns with the
  // manifest not yet updated.
  RETURN_IF_ERROR(write_text_bytes(segment, text, durable, compress));
  return sidecar_deltas::finish_append(base_path, kNames, std::move(open), segment,
                                       upserted.size(), deleted.size(), durable);
}

CoreResult<DocumentTextMap> read_wrapped_document_map(const fs::path& path,
                                                      std::uint64_t expected_schema_version) {
  ASSIGN_OR_RETURN(json::Value envelope, read_maybe_zstd_json(path, "document text base"));
  if (!envelope.is_object()) {
    return base::fail(corrupt("document text base must be a JSON object"));
  }
  const std::int64_t version = get_i64(envelope, "schema_version");
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  if (version < 0 || static_cast<std::uint64_t>(version) != expected_schema_version) {
    return base::fail(corrupt("unsupported document text base schema version"));
  }
  const json::Value* body = envelope.find("body");
  if (body == nullptr) return base::fail(corrupt("document text base body is missing"));
  if (!body->is_object()) {
    return base::fail(corrupt("document text base body must be a JSON object"));
  }
  if (!body_digest_matches(envelope, *body)) {
    return base::fail(corrupt("document text base failed checksum"));
  }
  const json::Value* documents = body->find("documents");
  if (documents == nullptr || !documents->is_object()) {
    return base::fail(corrupt("document text base documents must be an object"));
  }
  DocumentTextMap texts;
  for (const json::Member& member : documents->as_object()) {
    texts.insert_or_assign(member.key, text_of(member.value));
  }
  return texts;
}

CoreResult<DocumentTextMap> load(const fs::path& base_path, const json::Value& manifest) {
  // Returns before any file access, so a generation without this sidecar needs no base on disk.
  if (manifest.is_null()) return DocumentTextMap{};
  RETURN_IF_ERROR(sidecar_deltas::require_pinned_base(base_path, kKind));
  // Runs before parsing and concerns the base as the manifest pins it; the later body digest is a
  // separate check on the parsed content.
  RETURN_IF_ERROR(validate_sidecar_manifest(base_path, manifest, kSchemaVersion, kKind));
  ASSIGN_OR_RETURN(DocumentTextMap texts, read_wrapped_document_map(base_path, kSchemaVersion));
  if (!manifest.is_object()) {
    return base::fail(corrupt("document text manifest must be a JSON object"));
  }
  // Segments must be applied in manifest order, as later ones override earlier ones. With a = "1"
  // in the base, a first segment deleting a and a second upserting a = "2", the result is a = "2";
  // the reverse order would lose a.
  RETURN_IF_ERROR(sidecar_deltas::replay_segments(
      base_path, kNames, manifest,
      [&texts](const fs::path& segment) { return apply_segment(segment, texts); }));
  return texts;
}

}  // namespace mirldb::storage::text_store
