#include "mirldb-cloud-core/src/sync_commands.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/src/file_io.h"
#include "base/src/utf8.h"
#include "mirldb-cloud-core/src/artifact_store.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/generation_inventory.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-cloud-core/src/snapshot_identity.h"
#include "mirldb-cloud-core/src/store_target.h"
#include "mirldb-cloud-core/src/sync_plan.h"
#include "mirldb-cloud-core/src/sync_state.h"
#include "mirldb-core/src/engine/persistent_lock.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommitSuffix = ".commit.json";

bool is_url(std::string_view text) { return text.find("://") != std::string_view::npos; }

fs::path as_path(std::string_view text) { return fs::path(std::string(text)); }

StoreResult<std::optional<SnapRef>> snap_ref_of(const std::optional<json::Value>& body) {
  if (!body.has_value()) return std::optional<SnapRef>();
  ASSIGN_OR_RETURN(SnapRef ref, snap_ref(*body));
  return std::optional<SnapRef>(std::move(ref));
}

std::optional<json::Value> redacted(const TransferPolicy& policy,
                                    const std::optional<json::Value>& body) {
  if (!body.has_value()) return std::nullopt;
  return redact_body(policy, *body);
}

// The directory and its missing parents, 0777 before the umask, flushed into
// their parents: what a transfer then flushes under it keeps its path.
StoreResult<void> create_store_dir(std::string_view dir) {
  if (int error = base::file::make_directories(as_path(dir), true)) {
    return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
  }
  return {};
}

// A remote that is the store directory itself would have a transfer
// publish a redacted pointer over the store's own commit.
StoreResult<void> refuse_own_directory(std::string_view operation, std::string_view dir,
                                       std::string_view remote) {
  if (is_url(remote)) return {};
  std::error_code ec;
  if (!fs::equivalent(as_path(dir), as_path(remote), ec) || ec) return {};
  return base::fail(ArtifactStoreError::other(
      std::string(operation) + "'s remote " + quote_text(remote) +
      " is the store directory itself; name another directory or s3://bucket/prefix"));
}

StoreResult<engine::PersistentLock> take_writer_lock(std::string_view dir) {
  return from_core(engine::acquire_dir_writer_lock(as_path(dir)));
}

// The pull half shared by `pull` and sync's pull path, run under the lock
// the caller holds.
StoreResult<PullOutcome> restore_into(ArtifactStore& source, ArtifactStore& local,
                                      std::string_view dir, std::string_view remote,
                                      std::string_view key, const json::Value& source_body,
                                      const std::optional<json::Value>& local_body,
                                      bool truncate_wal) {
  ASSIGN_OR_RETURN(const engine::PersistentLock sync_lock, take_sync_lock(dir));
  ASSIGN_OR_RETURN(PullOutcome outcome, restore_staged(source, local, as_path(dir), key,
                                                       source_body, local_body, truncate_wal));
  RETURN_IF_ERROR(record_base(dir, remote, key, outcome.report.published_body));
  return outcome;
}

}  // namespace

StoreResult<TransferReport> push_generation(std::string_view dir, std::string_view remote,
                                            std::string_view key, const TransferPolicy& policy) {
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> source, artifact_store_from_target(dir));
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> destination, artifact_store_from_target(remote));
  RETURN_IF_ERROR(refuse_own_directory("push", dir, remote));
  RETURN_IF_ERROR(ensure_plain_index_key(key));
  ASSIGN_OR_RETURN(const SyncStateRead sidecar, read_sidecar_if_dir(dir, key));
  ASSIGN_OR_RETURN(const std::optional<json::Value> remote_body, destination->read_pointer(key));
  ASSIGN_OR_RETURN(const std::optional<json::Value> source_body, source->read_pointer(key));
  if (!source_body.has_value()) {
    return base::fail(ArtifactStoreError::not_found(
        "no committed generation to export for index key " + quote_text(key)));
  }
  ASSIGN_OR_RETURN(const StagedExport staged,
                   stage_generation_pinned(*source, *destination, key, policy, *source_body,
                                           remote_body));
  ASSIGN_OR_RETURN(TransferReport report, publish_staged(*destination, key, staged));
  RETURN_IF_ERROR(record_base_unless_replaced(dir, remote, key, sidecar, report.published_body));
  return report;
}

StoreResult<PullOutcome> pull_generation(std::string_view remote, std::string_view dir,
                                         std::string_view key) {
  if (is_url(dir)) {
    return base::fail(ArtifactStoreError::other("pull's local end must be a directory path, got " +
                                                quote_text(dir)));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> source, artifact_store_from_target(remote));
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> local, artifact_store_from_target(dir));
  RETURN_IF_ERROR(refuse_own_directory("pull", dir, remote));
  // Before the directory and its lock files are made for a key refused anyway.
  RETURN_IF_ERROR(ensure_plain_index_key(key));
  RETURN_IF_ERROR(create_store_dir(dir));
  ASSIGN_OR_RETURN(const engine::PersistentLock lock, take_writer_lock(dir));
  RETURN_IF_ERROR(ensure_no_pending_wal(as_path(dir), key, kPullWalHint));
  ASSIGN_OR_RETURN(const std::optional<json::Value> source_body, source->read_pointer(key));
  if (!source_body.has_value()) {
    return base::fail(ArtifactStoreError::not_found(
        "no committed generation to export for index key " + quote_text(key)));
  }
  ASSIGN_OR_RETURN(const std::optional<json::Value> local_body, local->read_pointer(key));
  return restore_into(*source, *local, dir, remote, key, *source_body, local_body, false);
}

StoreResult<SyncOutcome> sync_generation(std::string_view dir, std::string_view remote,
                                         std::string_view key, const TransferPolicy& policy,
                                         ForceMode force) {
  if (is_url(dir)) {
    return base::fail(ArtifactStoreError::other("sync's local end must be a directory path, got " +
                                                quote_text(dir)));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> local, artifact_store_from_target(dir));
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> far, artifact_store_from_target(remote));
  RETURN_IF_ERROR(refuse_own_directory("sync", dir, remote));
  RETURN_IF_ERROR(ensure_plain_index_key(key));
  ASSIGN_OR_RETURN(const SyncStateRead sidecar, read_sync_state(as_path(dir), key));
  const std::optional<SnapRef> trusted = trusted_base(sidecar.state, remote);

  ASSIGN_OR_RETURN(const std::optional<json::Value> local_body, local->read_pointer(key));
  const std::optional<json::Value> local_redacted = redacted(policy, local_body);
  ASSIGN_OR_RETURN(const std::optional<json::Value> remote_body, far->read_pointer(key));
  ASSIGN_OR_RETURN(const std::optional<SnapRef> local_ref, snap_ref_of(local_redacted));
  ASSIGN_OR_RETURN(const std::optional<SnapRef> remote_ref, snap_ref_of(remote_body));
  ASSIGN_OR_RETURN(const SyncClassification classification,
                   classify_redacted_local_body(local_redacted, local_ref, trusted, remote_body,
                                                remote_ref));

  SyncOutcome outcome;
  outcome.index_key = std::string(key);
  outcome.classification = std::string(classification_name(classification));
  outcome.sidecar_corrupt = sidecar.corrupt;

  enum class Path { None, Push, Pull, Refuse };
  Path path = Path::None;
  if (force == ForceMode::Push) {
    path = Path::Push;
    outcome.forced = true;
  } else if (force == ForceMode::Pull) {
    path = Path::Pull;
    outcome.forced = true;
  } else {
    switch (classification) {
      case SyncClassification::InSync: path = Path::None; break;
      case SyncClassification::LocalAhead:
      case SyncClassification::Republish: path = Path::Push; break;
      case SyncClassification::RemoteAhead: path = Path::Pull; break;
      case SyncClassification::Diverged:
      case SyncClassification::Unknown: path = Path::Refuse; break;
    }
  }

  switch (path) {
    case Path::Refuse: {
      std::string hint(kSyncRefusalHint);
      if (sidecar.corrupt) hint += kCorruptSidecarNote;
      return base::fail(ArtifactStoreError::sync_refused(outcome.classification, std::move(hint)));
    }
    case Path::Push: {
      if (!local_body.has_value()) {
        return base::fail(ArtifactStoreError::not_found(
            "no committed generation to push for index key " + quote_text(key)));
      }
      auto report =
          export_generation_pinned(*local, *far, key, policy, *local_body, remote_body);
      if (!report) return base::fail(explain_fork_collision(std::move(report).error()));
      RETURN_IF_ERROR(
          record_base_unless_replaced(dir, remote, key, sidecar, report->published_body));
      outcome.action = "push";
      outcome.report = std::move(*report);
      return outcome;
    }
    case Path::Pull: {
      if (!remote_body.has_value()) {
        return base::fail(ArtifactStoreError::not_found(
            "no committed generation to pull for index key " + quote_text(key)));
      }
      RETURN_IF_ERROR(create_store_dir(dir));
      ASSIGN_OR_RETURN(const engine::PersistentLock lock, take_writer_lock(dir));
      if (!outcome.forced) RETURN_IF_ERROR(ensure_no_pending_wal(as_path(dir), key, kSyncWalHint));
      // The swap expects the head read before the lock: a commit that
      // landed in between fails it instead of being overwritten. It is
      // refused before the restore, which would take the files that head
      // named as present when that commit may have collected them.
      ASSIGN_OR_RETURN(const std::optional<json::Value> head, local->read_pointer(key));
      if (head.has_value() != local_body.has_value() ||
          (head && !json_values_equal(*head, *local_body))) {
        return base::fail(ArtifactStoreError::pointer_conflict(
            std::string(key), local_body ? body_generation(*local_body) : std::nullopt,
            head ? body_generation(*head) : std::nullopt));
      }
      ASSIGN_OR_RETURN(PullOutcome pulled,
                       restore_into(*far, *local, dir, remote, key, *remote_body, local_body,
                                    outcome.forced));
      outcome.action = "pull";
      outcome.report = std::move(pulled.report);
      outcome.opened = std::move(pulled.opened);
      return outcome;
    }
    case Path::None:
      break;
  }

  if (remote_body.has_value() &&
      (!trusted.has_value() || trusted->snapshot_id != remote_ref->snapshot_id)) {
    RETURN_IF_ERROR(record_base_unless_replaced(dir, remote, key, sidecar, *remote_body));
  }
  outcome.action = "none";
  return outcome;
}

StoreResult<StatusReport> sync_status(std::string_view dir, std::string_view remote,
                                      std::string_view key, const TransferPolicy& policy) {
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> local, artifact_store_from_target(dir));
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> far, artifact_store_from_target(remote));
  ASSIGN_OR_RETURN(const std::optional<json::Value> local_body, local->read_pointer(key));
  const std::optional<json::Value> local_redacted = redacted(policy, local_body);
  ASSIGN_OR_RETURN(const std::optional<json::Value> remote_body, far->read_pointer(key));
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> local_inventory,
                   inventory_from_body(key, local_redacted));
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> remote_inventory,
                   inventory_from_body(key, remote_body));
  StatusReport report = compare_generations(key, local_inventory, remote_inventory);

  ASSIGN_OR_RETURN(const SyncStateRead sidecar, read_sidecar_if_dir(dir, key));
  const std::optional<SnapRef> trusted = trusted_base(sidecar.state, remote);
  report.sidecar_present = trusted.has_value();
  report.sidecar_corrupt = sidecar.corrupt;
  if (trusted.has_value()) report.base_generation = trusted->generation;

  ASSIGN_OR_RETURN(const std::optional<SnapRef> local_ref, snap_ref_of(local_redacted));
  ASSIGN_OR_RETURN(const std::optional<SnapRef> remote_ref, snap_ref_of(remote_body));
  ASSIGN_OR_RETURN(const SyncClassification classification,
                   classify_redacted_local_body(local_redacted, local_ref, trusted, remote_body,
                                                remote_ref));
  report.classification = std::string(classification_name(classification));
  if (local_redacted.has_value() && remote_body.has_value() && !report.in_sync) {
    ASSIGN_OR_RETURN(report.in_sync,
                     redacted_body_matches_remote_head(*local_redacted, *remote_body));
  }
  return report;
}

StoreResult<VerifyReport> verify_target(std::string_view target, std::string_view key) {
  ASSIGN_OR_RETURN(std::unique_ptr<ArtifactStore> store, artifact_store_from_target(target));
  ASSIGN_OR_RETURN(const std::optional<json::Value> body, store->read_pointer(key));
  if (!body.has_value()) {
    return base::fail(ArtifactStoreError::not_found(
        "no committed generation to verify for index key " + quote_text(key)));
  }
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> inventory,
                   inventory_from_body(key, body));
  VerifyReport report;
  report.index_key = std::string(key);
  report.generation = inventory->generation;
  for (const ArtifactRef& artifact : inventory->artifacts) {
    ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, store->open_read(artifact.name));
    ASSIGN_OR_RETURN(const ReaderDigest digest, from_io(sha256_hex_reader(*reader)));
    if (digest.sha256 != artifact.sha256) {
      return base::fail(ArtifactStoreError::integrity(
          "artifact " + quote_text(artifact.name) + " failed checksum: manifest records " +
          artifact.sha256 + ", computed " + digest.sha256));
    }
    report.bytes_verified += digest.bytes;
    ++report.artifacts_verified;
  }
  return report;
}

StoreResult<std::vector<std::string>> list_index_keys(std::string_view dir) {
  std::vector<std::string> keys;
  const fs::path path = as_path(dir);
  if (dir.empty()) return keys;
  bool is_directory = false;
  if (int err = base::file::probe_directory(path, is_directory); err != 0) {
    return base::fail(ArtifactStoreError::io(IoError::from_errno(err)));
  }
  if (!is_directory) return keys;
  std::error_code ec;
  const std::vector<fs::path> entries = base::file::directory_entries(path, ec);
  if (ec) return base::fail(ArtifactStoreError::io(IoError::from_error_code(ec)));
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (base::utf8_error_offset(name) != std::string::npos) continue;
    if (name.size() >= kCommitSuffix.size() && name.ends_with(kCommitSuffix)) {
      keys.push_back(name.substr(0, name.size() - kCommitSuffix.size()));
    }
  }
  std::stable_sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace mirldb::cloud
