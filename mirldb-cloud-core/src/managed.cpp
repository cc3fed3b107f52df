/*
 * Plans and carries out transfers between a local store directory and a remote end that is known
 * here only by an id and a pointer body. `managed_plan` compares the two sides with the last
 * recorded base, and `managed_pull_requirements` names the artifacts still to be fetched. The
 * fetched blobs are expected in a staging directory under their digests, from where
 * `managed_materialize` restores them under the store's locks. It then records the published body
 * as the new base, which a later plan uses if it is made for the same remote id.
 */
#include "mirldb-cloud-core/src/managed.h"

#include <ctime>

#include "base/src/file_io.h"
#include "base/src/utf8.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-cloud-core/src/snapshot_identity.h"
#include "mirldb-cloud-core/src/sync_state.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/storage/commit_manifest.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;

namespace {

fs::path as_path(std::string_view text) { return fs::path(std::string(text)); }

// The managed functions work on a store directory only; a URL is refused
// before anything is touched, and so is an empty text, which would name the
// working directory: a base recorded there would land in whatever store the
// process happens to run in.
StoreResult<void> check_local_end(std::string_view dir) {
  if (!dir.empty() && dir.find("://") == std::string_view::npos) return {};
  return base::fail(ArtifactStoreError::other(
      "a managed transfer's local end must be a directory path, got " + quote_text(dir)));
}

// A missing member and an explicit null both count as absent, while an empty string or object
// counts as present. The caller makes sure that `body` is an object.
bool present(const json::Value& body, std::string_view key) {
  const json::Value* entry = body.find(key);
  return entry != nullptr && !entry->is_null();
}

StoreResult<std::optional<json::Value>> read_local_pointer(std::string_view dir,
                                                           std::string_view key) {
  // Durability only affects writes, so it is off for this read.
  LocalArtifactStore local(as_path(dir), false);
  return local.read_pointer(key);
}

ArtifactStoreError read_only_staging() {
  return ArtifactStoreError::other("the staging store is read-only and serves open_read only");
}

}  // namespace

// The ids come from `ref` and the flags from `body`, so both must describe the same body. For the
// local side the plan passes the redacted body, and the flags then describe that one and not the
// pointer on disk. For a body that is no object the flags keep their defaults.
ManagedSide managed_side(const json::Value& body, const SnapRef& ref) {
  ManagedSide side;
  side.snapshot_id = ref.snapshot_id;
  side.logical_id = ref.logical_id;
  side.generation = ref.generation;
  if (body.is_object()) {
    side.has_text = present(body, "sptext") || present(body, "gtopotext");
    side.has_lexical = present(body, "splex");
  }
  return side;
}

// Takes no lock of its own, so the pointer may move between this plan and its use. The raw
// snapshot id in the plan lets `managed_materialize` notice that, when it is passed back as
// `expected_local_snapshot_id`.
StoreResult<ManagedPlan> managed_plan(std::string_view dir, std::string_view key,
                                      std::string_view remote_id,
                                      const std::optional<json::Value>& remote_body,
                                      const TransferPolicy& policy) {
  RETURN_IF_ERROR(check_local_end(dir));
  ASSIGN_OR_RETURN(const std::optional<json::Value> raw_local, read_local_pointer(dir, key));

  ManagedPlan plan;
  std::optional<json::Value> local_body;
  if (raw_local.has_value()) {
    // Taken before redaction, because `managed_materialize` compares against the id of the
    // unredacted pointer. The id of the redacted body would fail that check whenever redaction
    // changes the body.
    ASSIGN_OR_RETURN(plan.local_raw_snapshot_id, snapshot_id(*raw_local));
    local_body = redact_body(policy, *raw_local);
  }
  ASSIGN_OR_RETURN(std::optional<GenerationInventory> local_inventory,
                   inventory_from_body(key, local_body));
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> remote_inventory,
                   inventory_from_body(key, remote_body));
  plan.status = compare_generations(key, local_inventory, remote_inventory);

  ASSIGN_OR_RETURN(const SyncStateRead sidecar, read_sync_state(as_path(dir), key));
  // A base recorded for another remote says nothing about this one, so it is ignored and the
  // classification runs as if none existed.
  if (sidecar.state.has_value() && sidecar.state->remote == remote_id) {
    plan.base = sidecar.state->base;
  }

  std::optional<SnapRef> local_ref;
  std::optional<SnapRef> remote_ref;
  if (local_body.has_value()) {
    ASSIGN_OR_RETURN(local_ref, snap_ref(*local_body));
  }
  if (remote_body.has_value()) {
    ASSIGN_OR_RETURN(remote_ref, snap_ref(*remote_body));
  }
  ASSIGN_OR_RETURN(const SyncClassification classification,
                   classify_redacted_local_body(local_body, local_ref, plan.base, remote_body,
                                                remote_ref));

  // Reports a base usable for this remote: a readable state that belongs to another remote gives
  // false here.
  plan.status.sidecar_present = plan.base.has_value();
  plan.status.sidecar_corrupt = sidecar.corrupt;
  if (plan.base.has_value()) plan.status.base_generation = plan.base->generation;
  plan.status.classification = std::string(classification_name(classification));
  // This second comparison can only raise the flag, since it is skipped when the generations
  // already compared as in sync. It needs both bodies.
  if (local_body.has_value() && remote_body.has_value() && !plan.status.in_sync) {
    ASSIGN_OR_RETURN(plan.status.in_sync,
                     redacted_body_matches_remote_head(*local_body, *remote_body));
  }
  // Compared by snapshot id because generation numbers are not unique across histories: two stores
  // can both be at generation 7 with different content.
  plan.base_is_current = plan.base.has_value() && remote_ref.has_value() &&
                         plan.base->snapshot_id == remote_ref->snapshot_id;

  if (local_body.has_value()) {
    ManagedLocal local;
    ASSIGN_OR_RETURN(local.pointer_document, pointer_document(*local_body));
    // The document leaves here as text, while the snapshot id was computed from the JSON body.
    // Recomputing the identity from the text shows that both describe the same snapshot before
    // they are put into one plan. `local_ref` is set whenever `local_body` is.
    ASSIGN_OR_RETURN(const std::string identity, identity_from_document(local.pointer_document));
    if (identity != local_ref->snapshot_id) {
      return base::fail(ArtifactStoreError::integrity(
          "pointer document identity " + identity + " does not match the snapshot id " +
          local_ref->snapshot_id + " computed from the same body"));
    }
    const std::size_t bad = base::utf8_error_offset(local.pointer_document);
    // Valid text is marked by npos, not by 0: offset 0 means that the very first byte is wrong.
    if (bad != std::string::npos) {
      return base::fail(ArtifactStoreError::integrity(
          "engine-written pointer document is not UTF-8: invalid utf-8 sequence at byte offset " +
          std::to_string(bad)));
    }
    local.side = managed_side(*local_body, *local_ref);
    ASSIGN_OR_RETURN(local.legacy_redacted_id, legacy_redacted_id(*local_body));
    // The moves come last because the status, the side and the ids above are computed from these
    // values; nothing below reads them again.
    local.artifacts = std::move(local_inventory->artifacts);
    local.body = std::move(*local_body);
    plan.local = std::move(local);
  }
  if (remote_body.has_value()) plan.remote = managed_side(*remote_body, *remote_ref);
  return plan;
}

// Works from two pointer bodies alone and does not look at the artifact files in `dir`. The local
// body is used unredacted, so everything the stored pointer refers to counts as already there.
StoreResult<std::vector<ArtifactRef>> managed_pull_requirements(std::string_view dir,
                                                                std::string_view key,
                                                                const json::Value& body) {
  RETURN_IF_ERROR(check_local_end(dir));
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> pull_inventory,
                   inventory_from_body(key, body));
  ASSIGN_OR_RETURN(const std::optional<json::Value> local_body, read_local_pointer(dir, key));
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> local_inventory,
                   inventory_from_body(key, local_body));
  return diff_inventories(pull_inventory->artifacts, local_inventory).missing;
}

StoreResult<PullOutcome> managed_materialize(
    std::string_view dir, std::string_view key, std::string_view remote_id,
    const json::Value& body, std::string_view staging_dir, bool discard_pending_wal,
    const std::optional<std::string_view>& expected_local_snapshot_id) {
  RETURN_IF_ERROR(check_local_end(dir));
  // Before the directory and its lock files are made for a key refused anyway.
  RETURN_IF_ERROR(ensure_plain_index_key(key));
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> inventory,
                   inventory_from_body(key, body));
  // Knows just the artifacts named by the body, so the restore cannot read any other file that
  // happens to lie in the staging directory.
  StagingBlobStore staging(as_path(staging_dir), inventory->artifacts);

  if (int error = base::file::make_directories(as_path(dir), true)) {
    return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
  }
  // `lock` and `sync_lock` are not read again, but must stay as named variables: they hold their
  // locks until the function returns. The writer lock comes first, and code that takes both should
  // keep that order to avoid a deadlock.
  ASSIGN_OR_RETURN(const engine::PersistentLock lock,
                   from_core(engine::acquire_dir_writer_lock(as_path(dir))));
  // Checked with the writer lock held, so that no other holder of that lock can add entries
  // between this check and the restore.
  if (!discard_pending_wal) {
    RETURN_IF_ERROR(ensure_no_pending_wal(as_path(dir), key, kManagedWalHint));
  }
  // Flushed, as every restore into a store is.
  LocalArtifactStore local(as_path(dir), true);
  ASSIGN_OR_RETURN(const std::optional<json::Value> local_body, local.read_pointer(key));
  // No value skips the check, and an empty id means that no local pointer is expected, since
  // `current` stays empty without one. If the plan saw no pointer and another process has since
  // created one, `current` is non-empty and the call is refused as stale.
  if (expected_local_snapshot_id.has_value()) {
    std::string current;
    if (local_body.has_value()) {
      ASSIGN_OR_RETURN(current, snapshot_id(*local_body));
    }
    if (current != *expected_local_snapshot_id) {
      return base::fail(ArtifactStoreError::sync_refused(std::string(kStaleClassification),
                                                         std::string(kStaleHint)));
    }
  }
  ASSIGN_OR_RETURN(const engine::PersistentLock sync_lock, take_sync_lock(dir));
  ASSIGN_OR_RETURN(PullOutcome outcome, restore_staged(staging, local, as_path(dir), key, body,
                                                       local_body, discard_pending_wal));
  // Uses the body that the restore reports as published, not the incoming one. An error at this
  // point comes after the restore, so a failed call does not prove that the directory is
  // unchanged.
  RETURN_IF_ERROR(managed_record_base(dir, key, remote_id, outcome.report.published_body));
  return outcome;
}

// Takes no lock in its own body; `managed_materialize` calls it with the sync lock held.
StoreResult<void> managed_record_base(std::string_view dir, std::string_view key,
                                      std::string_view remote_id, const json::Value& body) {
  RETURN_IF_ERROR(check_local_end(dir));
  SyncState state;
  state.index_key = std::string(key);
  state.remote = std::string(remote_id);
  ASSIGN_OR_RETURN(state.base, snap_ref(body));
  const std::time_t now = std::time(nullptr);
  // `std::time` returns -1 on failure, which would turn into 18446744073709551615 as an unsigned
  // value; 0 is stored instead.
  state.updated_unix = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  return write_sync_state(as_path(dir), state);
}

StagingBlobStore::StagingBlobStore(fs::path staging_dir, const std::vector<ArtifactRef>& artifacts)
    : dir_(std::move(staging_dir)) {
  // Digests are stored unchecked, so a malformed one only matters once its artifact is opened. If
  // a name occurs twice, the later digest wins.
  for (const ArtifactRef& artifact : artifacts) digests_[artifact.name] = artifact.sha256;
}

// Goes from artifact name to digest to file, so artifacts with equal content share one staged
// blob. No digest is computed here; the reader delivers the bytes as they are found.
StoreResult<std::unique_ptr<ByteReader>> StagingBlobStore::open_read(std::string_view name) {
  const auto found = digests_.find(name);
  if (found == digests_.end()) {
    return base::fail(ArtifactStoreError::not_found(
        "artifact " + quote_text(name) + " is not referenced by the pull body"));
  }
  const std::string& digest = found->second;
  // The digest becomes a file name: only 64 hex digits can never climb out
  // of the staging directory.
  if (!is_lower_hex_sha256(digest)) {
    return base::fail(ArtifactStoreError::integrity(quote_text(digest) +
                                                    " is not a lowercase-hex sha256 digest"));
  }
  auto reader = FileReader::open(dir_ / digest);
  if (!reader) {
    // A blob that is not there is reported as NotFound with its artifact's name, which keeps an
    // incomplete download apart from a real read error.
    if (reader.error().code == std::errc::no_such_file_or_directory) {
      return base::fail(ArtifactStoreError::not_found(
          "blob for artifact " + quote_text(name) +
          " was not downloaded into the staging directory"));
    }
    return base::fail(ArtifactStoreError::io(std::move(reader).error()));
  }
  return std::unique_ptr<ByteReader>(std::move(reader).value());
}

StoreResult<std::string> StagingBlobStore::read_bytes(std::string_view name) {
  // Going through `open_read` applies the same name and digest checks to whole reads.
  ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, open_read(name));
  return from_io(read_to_end(*reader));
}

StoreResult<void> StagingBlobStore::write_stream_if_absent(std::string_view, ByteReader&,
                                                           std::string_view, std::uint64_t) {
  return base::fail(read_only_staging());
}

StoreResult<void> StagingBlobStore::write_bytes_if_absent(std::string_view, std::string_view,
                                                          std::string_view) {
  return base::fail(read_only_staging());
}

// Even the queries fail instead of answering false or empty, which a caller could mistake for a
// real absence.
StoreResult<bool> StagingBlobStore::contains(std::string_view) {
  return base::fail(read_only_staging());
}

StoreResult<std::optional<json::Value>> StagingBlobStore::read_pointer(std::string_view) {
  return base::fail(read_only_staging());
}

StoreResult<void> StagingBlobStore::compare_and_swap_pointer(std::string_view,
                                                             const std::optional<json::Value>&,
                                                             const json::Value&) {
  return base::fail(read_only_staging());
}

}  // namespace mirldb::cloud
