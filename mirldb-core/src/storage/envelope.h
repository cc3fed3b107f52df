// Checksummed sidecar envelopes and the file digests manifests pin.
//
// Envelope: {"body": <any>, "body_sha256": <hex SHA-256 of the canonical text
// of body>, "schema_version": <unsigned>}. Every failure is CorruptStore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage {

json::Value checksummed_body_payload(std::uint64_t schema_version, json::Value body);
// The checked body of the version 1 envelope in the file. `kind` names the
// sidecar in messages ("<kind> base ...").
CoreResult<json::Value> read_checksummed_body(const std::filesystem::path& path,
                                              std::string_view kind);
// {"file_name", "sha256", "file_bytes"} of a sidecar base file, then `extra`
// in the caller's order.
CoreResult<json::Value> sidecar_base_block(const std::filesystem::path& path,
                                           std::string_view kind, json::Object extra);
// Checks a delta manifest's schema version and, when it pins the base file's
// digest, the base file against it.
CoreResult<void> validate_sidecar_manifest(const std::filesystem::path& base_path,
                                           const json::Value& manifest,
                                           std::uint64_t expected_schema_version,
                                           std::string_view kind);

// Lowercase hex SHA-256 of the whole file: "<path> could not be read: <cause>".
CoreResult<std::string> sha256_file_hex(const std::filesystem::path& path);

// Success when `expected` is empty (the file is not even opened) or equals
// the file's digest text byte for byte; "<label> failed manifest checksum"
// otherwise.
CoreResult<void> verify_file_sha256(const std::filesystem::path& path, std::string_view expected,
                                    std::string_view label);

// Runs `check` on each file a store manifest pins, with the entry that pins
// it: the "base" entry's file at `base_path`, then the file of each "deltas"
// entry in `delta_dir`. False as soon as a check fails, or when the manifest
// does not say which files it pins: no base object, deltas that are not an
// array (or any deltas where `delta_dir` is empty), an entry whose
// "file_name" is not a plain name.
bool pinned_files_pass(
    const json::Value& manifest, const std::filesystem::path& base_path,
    const std::filesystem::path& delta_dir,
    const std::function<bool(const std::filesystem::path&, const json::Value& pin)>& check);

}  // namespace mirldb::storage
