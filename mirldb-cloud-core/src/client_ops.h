// Client operations between the Python cloud functions and the transfer
// machinery: the WAL guards, the identity of a remote, the snapshot
// reference of a body and the recording of the agreed sync base.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/artifact_store.h"
#include "mirldb-cloud-core/src/error.h"
#include "mirldb-cloud-core/src/manifest_transfer.h"
#include "mirldb-cloud-core/src/sync_plan.h"
#include "mirldb-cloud-core/src/sync_state.h"
#include "mirldb-cloud-core/src/verify.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

inline constexpr std::string_view kPullWalHint =
    "checkpoint them by opening the store once (or discard them with `sync --force-pull`) "
    "before restoring over this directory";
inline constexpr std::string_view kSyncWalHint =
    "checkpoint them by opening the store once, or re-run with --force-pull to discard them "
    "along with the local lineage";
inline constexpr std::string_view kManagedWalHint =
    "checkpoint them by opening the store once, or re-run the sync with --force-pull to discard "
    "them along with the local lineage";

// `<dir>/<key>.wal`, proven to lie inside the directory.
StoreResult<std::filesystem::path> contained_wal_path(const std::filesystem::path& dir,
                                                      std::string_view key);
// Records in the WAL's valid prefix; 0 for a missing or header-short file.
StoreResult<std::uint64_t> pending_wal_ops(const std::filesystem::path& dir, std::string_view key);
// PendingWal with the count and the caller's hint when any operation is pending.
StoreResult<void> ensure_no_pending_wal(const std::filesystem::path& dir, std::string_view key,
                                        std::string_view hint);

struct PullOutcome {
  TransferReport report;  // its `published_body` is the body callers record
  OpenedGeneration opened;
};

// Restores the source's generation into the local directory store
// `destination` (rooted at `dir`): stage, open the candidate in scratch,
// write the graph working copy, then move the pointer. With `truncate_wal`
// the WAL is removed before the pointer moves, so a discarded lineage's
// operations can never replay onto the restored generation.
StoreResult<PullOutcome> restore_staged(ArtifactStore& source, ArtifactStore& destination,
                                        const std::filesystem::path& dir, std::string_view key,
                                        const json::Value& source_body,
                                        const std::optional<json::Value>& destination_body,
                                        bool truncate_wal);

// Explains an immutable-artifact refusal as a lineage fork; other errors
// pass unchanged.
ArtifactStoreError explain_fork_collision(ArtifactStoreError error);

// URL remotes trimmed of trailing slashes (s3 ones tagged with their
// endpoint), local paths made absolute and canonical. Never fails.
std::string remote_identity(std::string_view remote);

StoreResult<SnapRef> snap_ref(const json::Value& body);

// Writes the sidecar of `key` with the body as base; nothing for a URL dir.
StoreResult<void> record_base(std::string_view local_dir, std::string_view remote,
                              std::string_view key, const json::Value& body);

// The sidecar of a local directory; none for a URL.
StoreResult<SyncStateRead> read_sidecar_if_dir(std::string_view local_dir, std::string_view key);

// The sync lock of a store directory, within the store deadline: a restore
// holds it from before it moves the commit pointer until it has recorded its
// base, so that a push never records over it.
StoreResult<engine::PersistentLock> take_sync_lock(std::string_view local_dir);

// As record_base, for a push or a sync that moved no files, unless the
// sidecar is no longer `seen` (read before the command read the store's
// pointer) or a restore holds the sync lock. A push takes no store lock: a
// pull may replace the store's lineage while it runs and record its own base,
// and the pushed base recorded over it would tell a later sync that the store
// agrees with this remote on a lineage it no longer holds. A base left older
// than it could be only makes a later sync more careful.
StoreResult<void> record_base_unless_replaced(std::string_view local_dir, std::string_view remote,
                                              std::string_view key, const SyncStateRead& seen,
                                              const json::Value& body);

// The sidecar's base when it was agreed with this very remote.
std::optional<SnapRef> trusted_base(const std::optional<SyncState>& state,
                                    std::string_view remote);

}  // namespace mirldb::cloud
