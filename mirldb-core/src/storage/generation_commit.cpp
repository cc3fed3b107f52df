#include "mirldb-core/src/storage/generation_commit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/generation_gc.h"
#include "mirldb-core/src/storage/state_journal.h"
#include "base/src/file_io.h"
#include "base/src/pool.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/spim_delta.h"

namespace mirldb::storage {

namespace fs = std::filesystem;
using json::Value;

namespace {

std::uint64_t member_count(const Value& snapshot, std::string_view key, json::Kind kind) {
  const Value* member = snapshot.find(key);
  if (member == nullptr || member->kind() != kind) return 0;
  return kind == json::Kind::kObject ? member->as_object().size() : member->as_array().size();
}

// Creates a directory chain. With `durable` the parent of each new directory
// is flushed too, so that a commit manifest flushed later never names files
// under a directory entry that a crash of the machine could lose.
CoreResult<void> create_directory_chain(const fs::path& path, bool durable,
                                        const std::string& failure_prefix) {
  if (int err = base::file::make_directories(path, durable); err != 0) {
    return base::fail(corrupt(failure_prefix + base::file::errno_text(err)));
  }
  return {};
}

CoreResult<std::uint64_t> file_bytes(const fs::path& path, std::string_view failure_prefix) {
  struct stat st {};
  if (int err = base::file::stat_path(path, st); err != 0) {
    return base::fail(corrupt(std::string(failure_prefix) + base::file::errno_text(err)));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// The "next_seq" of a fresh delta manifest: one above that of a manifest left
// at the same path by an earlier attempt, so its unlisted segments are never
// reused, else 1.
std::uint64_t fresh_next_seq(const std::optional<Value>& previous) {
  if (!previous) return 1;
  if (auto seq = get_u64(*previous, "next_seq"); seq && *seq < kMaxSegmentSeq) return *seq + 1;
  return 1;
}

// `digest`: the SHA-256 of the snapshot's bytes, taken as they were written.
CoreResult<Value> write_journal_base(const fs::path& snapshot, std::uint64_t documents,
                                     std::uint64_t chunks, std::string digest, bool durable) {
  std::error_code ec;
  if (!fs::is_regular_file(snapshot, ec)) {
    return base::fail(corrupt("state journal base snapshot is missing"));
  }
  ASSIGN_OR_RETURN(std::optional<Value> previous, state_journal::read_manifest_optional(snapshot));
  const fs::path manifest_path = state_journal::manifest_path(snapshot);
  RETURN_IF_ERROR(create_directory_chain(manifest_path.parent_path(), durable,
                                         "state journal directory could not be created: "));
  ASSIGN_OR_RETURN(std::uint64_t bytes, file_bytes(snapshot, "state base metadata failed: "));
  Value manifest(json::Object{
      {"base", Value(json::Object{
                   {"chunk_count", Value::from_u64(chunks)},
                   {"document_count", Value::from_u64(documents)},
                   {"file_bytes", Value::from_u64(bytes)},
                   {"file_name", Value(base::file::file_name_utf8(snapshot))},
                   {"sha256", Value(std::move(digest))},
               })},
      {"deltas", Value(json::Array{})},
      {"next_seq", Value::from_u64(fresh_next_seq(previous))},
      {"schema_version", Value::from_u64(1)},
  });
  RETURN_IF_ERROR(write_pretty_json_atomic(manifest_path, manifest, durable));
  return manifest;
}

// The bytes of the commit manifest at `path`, nothing when no regular file
// lies there, whether or not they pass its checks.
CoreResult<std::optional<std::string>> commit_manifest_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<std::string>();
  std::string bytes;
  if (int err = base::file::read_whole_file(path, bytes); err != 0) {
    return base::fail(
        corrupt("commit manifest could not be read: " + base::file::errno_text(err)));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

CoreResult<void> replace_commit_manifest(const fs::path& dir, std::string_view key,
                                         const Value& body, bool durable) {
  const fs::path path = commit_manifest::commit_manifest_path(dir, key);
  ASSIGN_OR_RETURN(const std::optional<std::string> previous, commit_manifest_bytes(path));
  std::error_code ec;
  // A link in place of the manifest marks the pre-generation layout; a
  // manifest renamed over it is undone by putting the link back.
  std::optional<fs::path> marker_link;
  if (!previous && fs::is_symlink(path, ec)) marker_link = fs::read_symlink(path, ec);
  auto written = commit_manifest::write_commit_manifest(path, body, durable);
  if (written) return {};
  // A write that failed before its rename left the live entry as it was:
  // there is nothing to undo.
  std::string live;
  const bool readable = base::file::read_whole_file(path, live) == 0;
  if (previous ? readable && live == *previous : !readable) return written;
  CoreResult<void> restored;
  if (previous) {
    restored = write_bytes_atomic(path, *previous, durable);
  } else if (int err = base::file::remove_file(path); err != 0 && err != ENOENT) {
    restored =
        base::fail(corrupt("could not remove " + path.string() + ": " + base::file::errno_text(err)));
  } else if (marker_link) {
    fs::create_symlink(*marker_link, path, ec);
    if (ec) {
      restored = base::fail(corrupt("could not restore " + path.string() + ": " + ec.message()));
    }
  }
  if (!restored) {
    std::fprintf(stderr, "mirldb: failed commit of index %s could not be undone: %s\n",
                 std::string(key).c_str(), restored.error().message.c_str());
  }
  return written;
}

CoreResult<Value> write_generation_commit(const fs::path& dir, const GenerationCommitWrite& write,
                                          bool durable) {
  using namespace commit_manifest;
  const std::string& key = write.index_key;
  const std::uint64_t n = write.base_epoch;
  if (!is_plain_name(key)) {
    return base::fail(invalid("index key is not a plain file name: " + key));
  }
  // Rewriting the live base in place would leave nothing loadable if the
  // commit stopped half way. A manifest that reads but fails its checks
  // leaves no commit to keep loadable: the base replaces it, which is how a
  // writer holding every document mends a manifest damaged under it.
  ASSIGN_OR_RETURN(const std::optional<std::string> bytes,
                   commit_manifest_bytes(commit_manifest_path(dir, key)));
  if (bytes) {
    const CoreResult<CommitManifest> live = parse_commit_manifest(*bytes);
    if (live && get_u64(live->body, "base_epoch") == std::optional<std::uint64_t>(n)) {
      return base::fail(invalid("base commit would rewrite generation " + std::to_string(n) +
                                      ", the live base of index " + key));
    }
  }

  RETURN_IF_ERROR(create_directory_chain(
      generation_dir(dir, key), durable, "generation directory could not be created for " + key + ": "));

  const fs::path snapshot = base_json_path(dir, key, n);
  // The digest of the text is taken beside its write, not read back.
  const std::string text = json::py_canonical_json(write.state_snapshot);
  std::string digest;
  CoreResult<void> written;
  base::pool::side_by_side({
      [&] { written = write_bytes_atomic(snapshot, text, durable); },
      [&] { digest = base::sha256_bytes_hex(text); },
  });
  RETURN_IF_ERROR(written);
  const std::uint64_t documents =
      member_count(write.state_snapshot, "document_hashes", json::Kind::kObject);
  const std::uint64_t chunks = member_count(write.state_snapshot, "chunks", json::Kind::kArray);

  CommitBodyFields body;
  ASSIGN_OR_RETURN(body.json_manifest,
                   write_journal_base(snapshot, documents, chunks, std::move(digest), durable));
  if (write.spim_bytes) {
    const fs::path spim = base_spim_path(dir, key, n);
    RETURN_IF_ERROR(write_bytes_atomic(spim, *write.spim_bytes, durable));
    ASSIGN_OR_RETURN(body.spim_manifest, spim_delta::record_base(spim, write.spim_rows,
                                                                 write.calibration_fingerprint,
                                                                 durable));
  }
  if (write.text_documents && !write.text_documents->empty()) {
    ASSIGN_OR_RETURN(body.sptext_manifest,
                     text_store::record_base(base_sptext_path(dir, key, n), *write.text_documents,
                                             durable, write.compress_text));
  }
  if (write.lexical_documents && !write.lexical_documents->empty()) {
    ASSIGN_OR_RETURN(body.splex_manifest,
                     lexical_store::record_base(base_splex_path(dir, key, n),
                                                *write.lexical_documents, durable));
  }
  if (write.multivec_documents && !write.multivec_documents->empty()) {
    ASSIGN_OR_RETURN(body.spmv_manifest,
                     multivec_store::record_base(base_spmv_path(dir, key, n),
                                                 *write.multivec_documents, durable));
  }
  if (write.ann_postings) {
    ASSIGN_OR_RETURN(body.spann_block,
                     spann_store::record_base(base_spann_path(dir, key, n), *write.ann_postings,
                                              durable));
  }

  body.index_key = key;
  body.generation = write.generation;
  body.applied_lsn = write.applied_lsn;
  body.base_epoch = n;
  body.document_count = documents;
  body.chunk_count = chunks;
  body.native_dim = get_u64(write.state_snapshot, "native_dim");
  body.spvf_manifest = write.spvf;
  Value commit_body = build_commit_body(std::move(body));
  RETURN_IF_ERROR(replace_commit_manifest(dir, key, commit_body, durable));

  // The commit is durable from here on: a failed collection leaves old files
  // behind for the next one and must not make the caller think otherwise.
  if (auto collected = gc_after_base_rewrite(dir, key, n); !collected) {
    std::fprintf(stderr, "mirldb: old generations of index %s were not collected: %s\n",
                 key.c_str(), collected.error().message.c_str());
  }
  return commit_body;
}

}  // namespace mirldb::storage
