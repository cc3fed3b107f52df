/*
 * Wraps JSON bodies with a SHA-256 and ties manifests to the files they describe. A body is hashed
 * over its canonical text both when wrapped and when read back, whereas a file is hashed over its
 * raw bytes. sidecar_base_block records such a file digest, and validate_sidecar_manifest later
 * compares it through verify_file_sha256. pinned_files_pass only works out which files a manifest
 * names and leaves the test of each to its caller.
 */
#include "mirldb-core/src/storage/envelope.h"

#include <optional>

#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/plain_name.h"

namespace mirldb::storage {

namespace fs = std::filesystem;
using base::file::errno_text;

json::Value checksummed_body_payload(std::uint64_t schema_version, json::Value body) {
  // The digest must be taken before body is moved into the object below.
  std::string digest = base::sha256_bytes_hex(json::py_canonical_json(body));
  return json::Value(json::object_of(
      json::Member{"body", std::move(body)},
      json::Member{"body_sha256", json::Value(std::move(digest))},
      json::Member{"schema_version", json::Value::from_u64(schema_version)}));
}

CoreResult<json::Value> read_checksummed_body(const fs::path& path, std::string_view kind) {
  const std::string label = std::string(kind) + " base";
  ASSIGN_OR_RETURN(json::Value envelope, read_json(path, label));
  RETURN_IF_ERROR(value_object(envelope, label));
  if (get_u64(envelope, "schema_version") != std::optional<std::uint64_t>(1)) {
    return base::fail(corrupt("unsupported " + std::string(kind) + " base schema version"));
  }
  const json::Value* body = envelope.find("body");
  // Only a missing body is refused: unlike a commit manifest's, it may be any JSON value, null
  // included.
  if (body == nullptr) return base::fail(corrupt(std::string(kind) + " base body is missing"));
  const std::optional<std::string> digest = get_str(envelope, "body_sha256");
  // An absent digest is reported as a failed checksum, not as a separate error.
  if (!digest || *digest != base::sha256_bytes_hex(json::py_canonical_json(*body))) {
    return base::fail(corrupt(std::string(kind) + " base failed checksum"));
  }
  return *body;
}

CoreResult<json::Value> sidecar_base_block(const fs::path& path, std::string_view kind,
                                           json::Object extra) {
  struct stat st {};
  // The size is taken before the hashing, so a file that cannot be examined fails here with the
  // metadata message and is never read.
  if (int err = base::file::stat_path(path, st); err != 0) {
    return base::fail(corrupt(std::string(kind) + " base metadata failed: " + errno_text(err)));
  }
  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(path));
  json::Object block{
      {"file_name", json::Value(base::file::file_name_utf8(path))},
      {"sha256", json::Value(std::move(digest))},
      {"file_bytes", json::Value::from_u64(static_cast<std::uint64_t>(st.st_size))},
  };
  // Nothing here looks for repeated names, so callers must keep file_name, sha256 and file_bytes
  // out of extra.
  for (json::Member& member : extra) block.push_back(std::move(member));
  return json::Value(std::move(block));
}

CoreResult<void> validate_sidecar_manifest(const fs::path& base_path, const json::Value& manifest,
                                           std::uint64_t expected_schema_version,
                                           std::string_view kind) {
  if (!manifest.is_object()) {
    return base::fail(corrupt(std::string(kind) + " manifest must be a JSON object"));
  }
  if (get_u64(manifest, "schema_version") != std::optional<std::uint64_t>(expected_schema_version)) {
    return base::fail(corrupt("unsupported " + std::string(kind) + " manifest schema version"));
  }
  const json::Value* pinned = manifest.find("base");
  // A manifest without a base object pins nothing, so it passes on its schema version alone and
  // the base file is not opened.
  if (pinned == nullptr || !pinned->is_object()) return {};
  const std::string expected = get_str(*pinned, "sha256").value_or("");
  return verify_file_sha256(base_path, expected, std::string(kind) + " base");
}

CoreResult<std::string> sha256_file_hex(const fs::path& path) {
  std::string digest;
  // The hash function returns an error number and fills digest through the reference, so digest is
  // used only after a zero result.
  if (int err = base::sha256_file_hex(path, digest); err != 0) {
    return base::fail(corrupt(path.string() + " could not be read: " + errno_text(err)));
  }
  return digest;
}

CoreResult<void> verify_file_sha256(const fs::path& path, std::string_view expected,
                                    std::string_view label) {
  if (expected.empty()) return {};
  ASSIGN_OR_RETURN(std::string actual, sha256_file_hex(path));
  if (actual != expected) {
    return base::fail(corrupt(std::string(label) + " failed manifest checksum"));
  }
  return {};
}

bool pinned_files_pass(
    const json::Value& manifest, const fs::path& base_path, const fs::path& delta_dir,
    const std::function<bool(const fs::path&, const json::Value& pin)>& check) {
  const json::Value* base = manifest.find("base");
  // The base comes first: if it fails, no delta entry is looked at and check is not called again.
  if (base == nullptr || !base->is_object() || !check(base_path, *base)) return false;
  const json::Value* deltas = manifest.find("deltas");
  // A manifest without deltas stands for the base alone. An empty array passes too, even with an
  // empty delta_dir, because the loop has nothing to visit.
  if (deltas == nullptr) return true;
  if (!deltas->is_array() || (delta_dir.empty() && !deltas->as_array().empty())) return false;
  for (const json::Value& delta : deltas->as_array()) {
    const std::optional<std::string> name =
        delta.is_object() ? get_str(delta, "file_name") : std::nullopt;
    // The order of these tests matters. The name comes from the manifest and is joined to
    // delta_dir, so it must be known to be plain first; a name such as ../x would lead out of that
    // directory.
    if (!name || !is_plain_name(*name) || !check(delta_dir / *name, delta)) return false;
  }
  return true;
}

}  // namespace mirldb::storage
