// Commit manifest `<dir>/<key>.commit.json`: the commit point of an index.
// Written last by every commit, by atomic replacement, it names the live
// generation and pins every artifact of it.
//
// As written, the file is exactly
//
//   {"body":<canonical body>,"body_sha256":"<64 lowercase hex>","schema_version":1}
//
// with no newline: no blanks outside the body, the body in canonical JSON
// (sorted keys, ", " and ": "), and body_sha256 the SHA-256 of that text.
// A reader accepts the envelope in any layout and member order. A file is
// valid when schema_version is the integer 1, body is an object, body_sha256
// a non-empty string, and the digest of the body's canonical text equals it
// byte for byte.
//
// Body members (counts unsigned): "index_key", "generation", "applied_lsn"
// (never below "generation"), "base_epoch", "document_count", "chunk_count",
// "json", "spim", "sptext", "splex", "spmv", "spann" (each a descriptor
// object, or null without that artifact), and, only when known, "native_dim"
// and "spvf".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::commit_manifest {

// The validated content of an envelope.
struct CommitManifest {
  std::string body_sha256;
  json::Value body;

  // "generation" when it is a non-negative integer.
  std::optional<std::uint64_t> generation() const;
  // "applied_lsn" when it is a non-negative integer, else generation().
  std::optional<std::uint64_t> applied_lsn() const;
  // The body's member of that name unless absent or null.
  const json::Value* store_manifest(std::string_view name) const;
};

// What a commit pins; absent descriptors become null, absent native_dim and
// spvf are left out of the body.
struct CommitBodyFields {
  std::string index_key;
  std::uint64_t generation = 0;
  std::uint64_t applied_lsn = 0;
  std::uint64_t base_epoch = 0;
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
  std::optional<std::uint64_t> native_dim;
  // Descriptors, each pinned whole under the body member of its name.
  std::optional<json::Value> json_manifest;    // "json": state journal manifest
  std::optional<json::Value> spim_manifest;    // "spim"
  std::optional<json::Value> sptext_manifest;  // "sptext"
  std::optional<json::Value> splex_manifest;   // "splex"
  std::optional<json::Value> spmv_manifest;    // "spmv"
  std::optional<json::Value> spann_block;      // "spann"
  std::optional<json::Value> spvf_manifest;    // "spvf"
};

json::Value build_commit_body(CommitBodyFields fields);

// The envelope text; a pure function of the body.
CoreResult<std::string> render_commit_manifest(const json::Value& body);
// The digest text of the body's canonical text (a snapshot's identity).
CoreResult<std::string> commit_body_sha256(const json::Value& body);
CoreResult<void> write_commit_manifest(const std::filesystem::path& path, const json::Value& body,
                                       bool durable);

// Nothing when the path is not a regular file: the index has no commit.
CoreResult<std::optional<CommitManifest>> read_commit_manifest(const std::filesystem::path& path);
CoreResult<CommitManifest> parse_commit_manifest(std::string_view bytes);
CoreResult<CommitManifest> validate_commit_manifest_document(const json::Value& document);

std::filesystem::path commit_manifest_path(const std::filesystem::path& dir, std::string_view key);
// Files of epoch `n` in the generation directory `<dir>/<key>.gen`.
std::filesystem::path generation_dir(const std::filesystem::path& dir, std::string_view key);
// The generation directory and the delta directories in it must be the
// store's own: through a symbolic link, commits would write and collections
// delete files outside the store. Fails when either is a link; nothing when
// the directory is absent. A store moved to a longer path than its files
// leave room for fails too: its files would read as missing.
CoreResult<void> check_generation_dir(const std::filesystem::path& dir, std::string_view key);
std::filesystem::path base_json_path(const std::filesystem::path& dir, std::string_view key,
                                     std::uint64_t n);
std::filesystem::path base_spim_path(const std::filesystem::path& dir, std::string_view key,
                                     std::uint64_t n);
std::filesystem::path base_sptext_path(const std::filesystem::path& dir, std::string_view key,
                                       std::uint64_t n);
std::filesystem::path base_splex_path(const std::filesystem::path& dir, std::string_view key,
                                      std::uint64_t n);
std::filesystem::path base_spmv_path(const std::filesystem::path& dir, std::string_view key,
                                     std::uint64_t n);
std::filesystem::path base_spann_path(const std::filesystem::path& dir, std::string_view key,
                                      std::uint64_t n);

}  // namespace mirldb::storage::commit_manifest
