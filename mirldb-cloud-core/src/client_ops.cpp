#include "mirldb-cloud-core/src/client_ops.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-cloud-core/src/snapshot_identity.h"
#include "mirldb-cloud-core/src/verify.h"
#include "mirldb-core/src/engine/store_path.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/lsn.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_set_aside.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-cloud-core/src/generation_inventory.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;
namespace manifest = storage::commit_manifest;

namespace {

constexpr std::string_view kForkExplanation =
    ". The two ends hold divergent lineages that reuse the same artifact file name \u2014 a fork "
    "this version cannot resolve against a plain directory/s3 remote, even with a force flag. "
    "Recover by pulling the side you want to keep into a fresh directory, or pushing it to a "
    "fresh remote prefix.";

bool is_url(std::string_view text) { return text.find("://") != std::string_view::npos; }

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are invalid.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

std::optional<std::string> store_id(const json::Value& body, std::string_view key) {
  const json::Value* entry = body.find(key);
  if (entry == nullptr || entry->is_null()) return std::nullopt;
  return sha256_hex(json::write_compact(*entry));
}

// A store directory's engine opens every commit at its top level as an
// index, so a graph topology's commit there stops every index in it from
// opening (a graph's own directory keeps its index a level down). A pull
// refuses to put the one beside the other.
StoreResult<void> refuse_graph_beside_indexes(const fs::path& dir, std::string_view key,
                                              bool pulling_graph) {
  constexpr std::string_view kSuffix = ".commit.json";
  std::error_code ec;
  for (const fs::path& entry : base::file::directory_entries(dir, ec)) {
    const std::string name = entry.filename().string();
    if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) continue;
    const std::string other = name.substr(0, name.size() - kSuffix.size());
    // An index's pull replaces whatever commit its key had; a graph's may
    // not replace an index's, whose directory would no longer open.
    if (other == key && !pulling_graph) continue;
    auto commit = manifest::read_commit_manifest(entry);
    const bool graph = commit && commit->has_value() && graph_kind((*commit)->body);
    if (graph == pulling_graph) continue;
    return base::fail(ArtifactStoreError::other(
        pulling_graph
            ? "refusing to pull the graph topology " + quote_text(key) + " into " +
                  quote_text(dir.native()) + ": the directory holds the committed index " +
                  quote_text(other) + ", which could no longer open; pull it into the " +
                  "graph's own directory"
            : "refusing to pull the index " + quote_text(key) + " into " +
                  quote_text(dir.native()) + ": the directory holds the graph topology " +
                  quote_text(other) + ", beside which no index could open; pull it into a " +
                  "store directory of its own"));
  }
  return {};
}

// Whether `key`'s pointer reads back as `body`.
StoreResult<bool> pointer_holds(ArtifactStore& store, std::string_view key,
                                const json::Value& body) {
  ASSIGN_OR_RETURN(const std::optional<json::Value> head, store.read_pointer(key));
  return head && json_values_equal(*head, body);
}

}  // namespace

StoreResult<fs::path> contained_wal_path(const fs::path& dir, std::string_view key) {
  return index_key_path(dir, key, ".wal");
}

StoreResult<std::uint64_t> pending_wal_ops(const fs::path& dir, std::string_view key) {
  ASSIGN_OR_RETURN(const fs::path path, contained_wal_path(dir, key));
  ASSIGN_OR_RETURN(const storage::wal::WalScan scan,
                   from_core(storage::wal::read_records_with_valid_len(path)));
  std::uint64_t count = scan.records.size();
  // A log that a forced pull set aside and then died holding is still
  // pending while the pointer holds its commit: the next open replays it.
  ASSIGN_OR_RETURN(const storage::wal::SetAsideLogs aside,
                   from_core(storage::wal::find_set_aside_logs(path.parent_path(), key)));
  if (aside.live) count += aside.live->scan.records.size();
  return count;
}

StoreResult<void> ensure_no_pending_wal(const fs::path& dir, std::string_view key,
                                        std::string_view hint) {
  ASSIGN_OR_RETURN(const std::uint64_t count, pending_wal_ops(dir, key));
  if (count > 0) return base::fail(ArtifactStoreError::pending_wal(count, std::string(hint)));
  return {};
}

StoreResult<PullOutcome> restore_staged(ArtifactStore& source, ArtifactStore& destination,
                                        const fs::path& dir, std::string_view key,
                                        const json::Value& source_body,
                                        const std::optional<json::Value>& destination_body,
                                        bool truncate_wal) {
  // A key the store's path leaves no room for would restore a generation
  // that then keeps every writable open of the store out, as creating it does.
  std::error_code absolute_ec;
  const fs::path absolute = fs::absolute(dir, absolute_ec);
  if (!absolute_ec) RETURN_IF_ERROR(from_core(engine::validate_index_file_room(absolute, key)));
  RETURN_IF_ERROR(refuse_graph_beside_indexes(dir, key, graph_kind(source_body).has_value()));
  const TransferPolicy everything{true, true};
  auto staged =
      stage_generation_pinned(source, destination, key, everything, source_body, destination_body);
  if (!staged) return base::fail(explain_fork_collision(std::move(staged).error()));
  ASSIGN_OR_RETURN(OpenedGeneration opened, verify_candidate_opens(dir, key, staged->body));
  RETURN_IF_ERROR(materialize_graph_engine_copy(dir, key, staged->body));
  // The WAL to discard leaves its name before the pointer moves: a crash in
  // between must not leave the old lineage's operations to replay onto the
  // restored generation. It is put back if the pointer does not move, and
  // removed once it has. Its new name records the commit it was written
  // against, so that after a crash the next writable open replays it if the
  // pointer still holds that commit. (The caller holds the writer lock:
  // nothing else writes the WAL meanwhile.)
  std::optional<std::pair<fs::path, fs::path>> set_aside;
  ASSIGN_OR_RETURN(const fs::path wal, contained_wal_path(dir, key));
  ASSIGN_OR_RETURN(storage::wal::SetAsideLogs earlier,
                   from_core(storage::wal::find_set_aside_logs(wal.parent_path(), key)));
  // Logs set aside under another commit were outlived by the restore that
  // left them; kept, one would come back if this restore brought that
  // commit back.
  for (const fs::path& stale : earlier.stale) {
    std::error_code ec;
    fs::remove(stale, ec);
    if (ec) return base::fail(ArtifactStoreError::io(IoError::from_error_code(ec)));
  }
  if (truncate_wal && earlier.live) {
    // A forced restore that died here set writes of this very commit aside.
    // This one discards them too, and keeps them until its pointer moves;
    // the live log cannot be set aside over them.
    ASSIGN_OR_RETURN(const storage::wal::WalScan scan,
                     from_core(storage::wal::read_records_with_valid_len(wal)));
    if (!scan.records.empty()) {
      return base::fail(ArtifactStoreError::other(
          "index key " + std::string(key) + " has two logs of writes: " + wal.string() +
          " and " + earlier.live->path.string() + ", which a restore that did not finish set "
          "aside; open the store with a writer to replay them before restoring"));
    }
    set_aside.emplace(wal, earlier.live->path);
  } else if (truncate_wal) {
    RETURN_IF_ERROR(from_core(storage::lsn::forget_log_length(wal.parent_path(), key, true)));
    std::string tag(storage::wal::kNoCommitTag);
    if (destination_body) {
      ASSIGN_OR_RETURN(tag, from_core(manifest::commit_body_sha256(*destination_body)));
    }
    const fs::path aside = storage::wal::set_aside_log_path(wal.parent_path(), key, tag);
    std::error_code ec;
    fs::rename(wal, aside, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::fail(ArtifactStoreError::io(IoError::from_error_code(ec)));
    }
    if (!ec) set_aside.emplace(wal, aside);
  }
  auto published = publish_staged(destination, key, *staged);
  if (set_aside) {
    // A failure after the pointer moved (flushing its directory) still leaves
    // the restored commit in place: the discarded writes must not come back
    // on top of it. With the pointer unreadable the log stays set aside under
    // the commit it was written against: the next open replays it only onto
    // that commit.
    const StoreResult<bool> moved =
        published ? StoreResult<bool>(true) : pointer_holds(destination, key, staged->body);
    std::error_code ec;
    if (moved && *moved) {
      fs::remove(set_aside->second, ec);
    } else if (moved) {
      fs::rename(set_aside->second, set_aside->first, ec);
    }
  }
  if (!published) return base::fail(std::move(published).error());
  TransferReport report = std::move(published).value();
  RETURN_IF_ERROR(write_restored_journal_manifests(dir, key, report.published_body));
  return PullOutcome{std::move(report), std::move(opened)};
}

ArtifactStoreError explain_fork_collision(ArtifactStoreError error) {
  if (error.kind() != ArtifactStoreErrorKind::Integrity) return error;
  // The display text of Integrity is its message.
  std::string message = error.to_string();
  if (message.find("refusing to overwrite an immutable artifact") == std::string::npos) {
    return error;
  }
  message.append(kForkExplanation);
  return ArtifactStoreError::integrity(std::move(message));
}

std::string remote_identity(std::string_view remote) {
  if (is_url(remote)) {
    const std::string trimmed(trim_trailing_slashes(remote));
    if (remote.starts_with("s3://")) {
      const char* endpoint = std::getenv("AWS_ENDPOINT");
      if (endpoint != nullptr && *endpoint != '\0' && valid_utf8(endpoint)) {
        return trimmed + "#endpoint=" + std::string(trim_trailing_slashes(endpoint));
      }
    }
    return trimmed;
  }
  fs::path absolute{std::string(remote)};
  if (!remote.starts_with("/")) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return lossy_utf8(remote);
    absolute = cwd / absolute;
  }
  auto resolved = canonical_resolve(absolute);
  if (!resolved) return lossy_utf8(remote);
  return lossy_utf8(resolved->string());
}

StoreResult<SnapRef> snap_ref(const json::Value& body) {
  SnapRef ref;
  ASSIGN_OR_RETURN(ref.snapshot_id, snapshot_id(body));
  ASSIGN_OR_RETURN(ref.logical_id, logical_id(body));
  const json::Value* generation = body.find("generation");
  if (generation != nullptr && generation->kind() == json::Kind::kUnsigned) {
    ref.generation = generation->as_u64();
  }
  ref.text_id = store_id(body, "sptext");
  ref.lexical_id = store_id(body, "splex");
  return ref;
}

StoreResult<void> record_base(std::string_view local_dir, std::string_view remote,
                              std::string_view key, const json::Value& body) {
  if (is_url(local_dir)) return {};
  SyncState state;
  state.index_key = std::string(key);
  state.remote = remote_identity(remote);
  ASSIGN_OR_RETURN(state.base, snap_ref(body));
  const std::time_t now = std::time(nullptr);
  state.updated_unix = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  return write_sync_state(fs::path(std::string(local_dir)), state);
}

StoreResult<SyncStateRead> read_sidecar_if_dir(std::string_view local_dir, std::string_view key) {
  if (is_url(local_dir)) return SyncStateRead{};
  return read_sync_state(fs::path(std::string(local_dir)), key);
}

StoreResult<engine::PersistentLock> take_sync_lock(std::string_view local_dir) {
  return from_core(engine::PersistentLock::acquire_lock(
      fs::path(std::string(local_dir)) / engine::kSyncLockFile, /*shared=*/false,
      engine::kSyncLockTimeoutMessage, engine::lock_timeout_seconds()));
}

StoreResult<void> record_base_unless_replaced(std::string_view local_dir, std::string_view remote,
                                              std::string_view key, const SyncStateRead& seen,
                                              const json::Value& body) {
  if (is_url(local_dir)) return {};
  const fs::path dir{std::string(local_dir)};
  // One try: a restore holding the lock records a base of its own.
  ASSIGN_OR_RETURN(const std::optional<engine::PersistentLock> lock,
                   from_core(engine::PersistentLock::acquire_until(
                       dir / engine::kSyncLockFile, /*shared=*/false,
                       std::chrono::steady_clock::now())));
  if (!lock.has_value()) return {};
  ASSIGN_OR_RETURN(const SyncStateRead now, read_sync_state(dir, key));
  if (now.corrupt != seen.corrupt || now.state != seen.state) return {};
  return record_base(local_dir, remote, key, body);
}

std::optional<SnapRef> trusted_base(const std::optional<SyncState>& state,
                                    std::string_view remote) {
  if (!state.has_value() || state->remote != remote_identity(remote)) return std::nullopt;
  return state->base;
}

}  // namespace mirldb::cloud
