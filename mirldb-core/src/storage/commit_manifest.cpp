/*
 * Builds, writes, reads and checks the manifest that marks an index's commit, and derives the
 * paths of the files that belong to it. On the way out, typed fields become a JSON body, and the
 * body's canonical text is wrapped with its SHA-256 and written atomically. On the way in, from a
 * file or from bytes, documents pass one shared validation that recomputes the digest before a
 * CommitManifest is handed out. The path functions only compose names, while the generation
 * directory check looks at the disk.
 */
#include "mirldb-core/src/storage/commit_manifest.h"

#include <algorithm>
#include <climits>
#include <string>
#include <system_error>

#include "mirldb-core/src/json/reader.h"
#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"

namespace mirldb::storage::commit_manifest {

namespace fs = std::filesystem;
using json::Value;

std::optional<std::uint64_t> CommitManifest::generation() const {
  return storage::get_u64(body, "generation");
}

std::optional<std::uint64_t> CommitManifest::applied_lsn() const {
  // This tests presence, not the number: an applied_lsn of 0 is returned as 0 and does not fall
  // back to the generation.
  if (auto applied = storage::get_u64(body, "applied_lsn")) return applied;
  return generation();
}

const Value* CommitManifest::store_manifest(std::string_view name) const {
  // The result points into body, so it must not outlive this CommitManifest.
  const Value* member = body.find(name);
  return member == nullptr || member->is_null() ? nullptr : member;
}

Value build_commit_body(CommitBodyFields fields) {
  auto descriptor = [](std::optional<Value>& value) {
    return value ? std::move(*value) : Value(nullptr);
  };
  json::Object body{
      {"applied_lsn", Value::from_u64(std::max(fields.applied_lsn, fields.generation))},
      {"base_epoch", Value::from_u64(fields.base_epoch)},
      {"chunk_count", Value::from_u64(fields.chunk_count)},
      {"document_count", Value::from_u64(fields.document_count)},
      {"generation", Value::from_u64(fields.generation)},
      {"index_key", Value(std::move(fields.index_key))},
      {"json", descriptor(fields.json_manifest)},
  };
  // Members are listed in sorted name order, which puts this one between json and spann. Leaving
  // it out and writing null give different canonical texts, and so different digests.
  if (fields.native_dim) body.push_back({"native_dim", Value::from_u64(*fields.native_dim)});
  body.push_back({"spann", descriptor(fields.spann_block)});
  body.push_back({"spim", descriptor(fields.spim_manifest)});
  body.push_back({"splex", descriptor(fields.splex_manifest)});
  body.push_back({"spmv", descriptor(fields.spmv_manifest)});
  body.push_back({"sptext", descriptor(fields.sptext_manifest)});
  if (fields.spvf_manifest) body.push_back({"spvf", std::move(*fields.spvf_manifest)});
  return Value(std::move(body));
}

CoreResult<std::string> commit_body_sha256(const Value& body) {
  if (!body.is_object()) return base::fail(corrupt("commit manifest body must be a JSON object"));
  // Hashes the same text as render_commit_manifest, so the result equals the body_sha256 of a file
  // written from this body.
  return base::sha256_bytes_hex(json::py_canonical_json(body));
}

CoreResult<std::string> render_commit_manifest(const Value& body) {
  if (!body.is_object()) return base::fail(corrupt("commit manifest body must be a JSON object"));
  // One string is both hashed and embedded, so the digest covers exactly the body text that lands
  // in the file.
  const std::string canonical = json::py_canonical_json(body);
  return "{\"body\":" + canonical + ",\"body_sha256\":\"" + base::sha256_bytes_hex(canonical) +
         "\",\"schema_version\":1}";
}

CoreResult<void> write_commit_manifest(const fs::path& path, const Value& body, bool durable) {
  // Rendering comes first, so a body that is not an object fails before the disk is touched.
  ASSIGN_OR_RETURN(std::string text, render_commit_manifest(body));
  return storage::write_bytes_atomic(path, text, durable);
}

CoreResult<CommitManifest> validate_commit_manifest_document(const Value& document) {
  // A version that yields no number compares unequal to 1 as well and is refused here.
  if (storage::get_u64(document, "schema_version") != std::optional<std::uint64_t>(1)) {
    return base::fail(corrupt("unsupported commit manifest schema version"));
  }
  const Value* body = document.find("body");
  const std::optional<std::string> digest = storage::get_str(document, "body_sha256");
  if (body == nullptr || !body->is_object() || !digest || digest->empty()) {
    return base::fail(corrupt("commit manifest is missing its body or checksum"));
  }
  // The parsed body is encoded afresh for the comparison, so blanks and member order in the stored
  // text do not affect the result.
  if (base::sha256_bytes_hex(json::py_canonical_json(*body)) != *digest) {
    return base::fail(corrupt("commit manifest failed body checksum"));
  }
  return CommitManifest{*digest, *body};
}

CoreResult<std::optional<CommitManifest>> read_commit_manifest(const fs::path& path) {
  std::error_code ec;
  // The test follows links: a link to a regular file is read as the manifest, and a dangling link
  // counts as no commit. A directory at the path also gives no commit, without an error.
  if (!fs::is_regular_file(path, ec)) {
    // Only a manifest that is not there is no commit: one that cannot be
    // looked at (a directory without search permission) may hold one.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return base::fail(corrupt("commit manifest could not be read: " + ec.message()));
    }
    return std::optional<CommitManifest>();
  }
  ASSIGN_OR_RETURN(Value document, storage::read_json_object(path, "commit manifest"));
  ASSIGN_OR_RETURN(CommitManifest manifest, validate_commit_manifest_document(document));
  return std::optional<CommitManifest>(std::move(manifest));
}

// Works on bytes the caller has already read. write_generation_commit relies on this to tell a
// manifest that fails its checks, which it may replace, from one that names a live base.
CoreResult<CommitManifest> parse_commit_manifest(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) {
    return base::fail(corrupt("commit manifest is not valid JSON: " + parsed.error().description));
  }
  if (!parsed->is_object()) return base::fail(corrupt("commit manifest is not a JSON object"));
  return validate_commit_manifest_document(*parsed);
}

fs::path commit_manifest_path(const fs::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".commit.json");
}

fs::path generation_dir(const fs::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".gen");
}

CoreResult<void> check_generation_dir(const fs::path& dir, std::string_view key) {
  const fs::path gen = generation_dir(dir, key);
  std::error_code ec;
  // This has to be asked of the link itself, because is_directory below follows links and would
  // accept one that leads to a directory.
  if (fs::is_symlink(gen, ec)) {
    return base::fail(corrupt("generation directory is a symbolic link: " + gen.string()));
  }
  const auto too_long = [](const fs::path& path) {
    return base::fail(CoreError::invalid_argument(
        "store path is too long for its files: " + path.string() + " takes " +
        std::to_string(path.native().size()) + " bytes, at most " +
        std::to_string(PATH_MAX - 1)));
  };
  // PATH_MAX includes the terminating null, hence the strict comparison: where it is 4096, a path
  // of 4095 bytes fits and one of 4096 does not.
  const auto fits = [](const fs::path& path) { return path.native().size() < PATH_MAX; };
  if (!fits(gen)) return too_long(gen);
  if (!fs::is_directory(gen, ec)) return {};
  // A listing that fails here fails again, with its own message, where the
  // directory is read.
  for (const fs::path& entry : base::file::directory_entries(gen, ec)) {
    std::error_code kind;
    const fs::file_status own = fs::symlink_status(entry, kind);
    // The status in own describes the entry itself, while is_directory follows it. Together they
    // single out links to directories; a link to a file goes on to the length check.
    if (fs::is_symlink(own) && fs::is_directory(entry, kind)) {
      return base::fail(corrupt("generation directory holds a symbolic link to a directory: " +
                                entry.string()));
    }
    if (!fits(entry)) return too_long(entry);
    // The walk goes one level further, into real directories only, and checks just the path
    // lengths there.
    if (!fs::is_directory(own)) continue;
    for (const fs::path& inner : base::file::directory_entries(entry, kind)) {
      if (!fits(inner)) return too_long(inner);
    }
  }
  return {};
}

namespace {

fs::path base_path(const fs::path& dir, std::string_view key, std::uint64_t n,
                   std::string_view extension) {
  // With key docs, n 7 and extension .json the result is docs.gen/g7.json under dir. The number is
  // not padded, so names do not sort by epoch: g10 comes before g9.
  std::string name = "g";
  name += std::to_string(n);
  name += extension;
  return generation_dir(dir, key) / name;
}

}  // namespace

// Names the state snapshot, which write_generation_commit writes ahead of the epoch's other files,
// since the journal manifest records its size and digest.
fs::path base_json_path(const fs::path& dir, std::string_view key, std::uint64_t n) {
  return base_path(dir, key, n, ".json");
}
fs::path base_spim_path(const fs::path& dir, std::string_view key, std::uint64_t n) {
  return base_path(dir, key, n, ".spim");
}
// A generation commit records this base only for a non-empty set of text documents; otherwise the
// body's sptext member is null.
fs::path base_sptext_path(const fs::path& dir, std::string_view key, std::uint64_t n) {
  return base_path(dir, key, n, ".sptext");
}
fs::path base_splex_path(const fs::path& dir, std::string_view key, std::uint64_t n) {
  return base_path(dir, key, n, ".splex");
}
fs::path base_spmv_path(const fs::path& dir, std::string_view key, std::uint64_t n) {
  return base_path(dir, key, n, ".spmv");
}
fs::path base_spann_path(const fs::path& dir, std::string_view key, std::uint64_t n) {
  return base_path(dir, key, n, ".spann");
}

}  // namespace mirldb::storage::commit_manifest
