// The user-facing cloud commands: push, pull, sync, status, verify and the
// key listing of a store directory. Each opens the stores its targets name,
// runs to completion on the calling thread and releases everything (stores,
// the store's writer lock) before it returns, on success and failure alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-cloud-core/src/client_ops.h"
#include "mirldb-cloud-core/src/error.h"
#include "mirldb-cloud-core/src/manifest_transfer.h"
#include "mirldb-cloud-core/src/status.h"
#include "mirldb-cloud-core/src/transfer_policy.h"
#include "mirldb-cloud-core/src/verify.h"

namespace mirldb::cloud {

inline constexpr std::string_view kSyncRefusalHint =
    "re-run with --force-push to keep the local copy or --force-pull to keep the remote copy";
inline constexpr std::string_view kCorruptSidecarNote =
    " (note: the sync sidecar was present but corrupt and was ignored, so the recorded base "
    "could not be trusted)";

// Ships `dir`'s committed generation of `key` to `remote` (redacted under the
// policy), moves the remote pointer by compare-and-swap and records the base.
StoreResult<TransferReport> push_generation(std::string_view dir, std::string_view remote,
                                            std::string_view key, const TransferPolicy& policy);

// Restores `remote`'s generation of `key` into the directory `dir` under the
// store's writer lock; refuses a WAL holding operations.
StoreResult<PullOutcome> pull_generation(std::string_view remote, std::string_view dir,
                                         std::string_view key);

enum class ForceMode : std::uint8_t { None, Push, Pull };

struct SyncOutcome {
  std::string index_key;
  std::string classification;
  std::string action;  // "push", "pull" or "none"
  std::optional<TransferReport> report;
  std::optional<OpenedGeneration> opened;
  bool forced = false;
  bool sidecar_corrupt = false;
};

// Classifies local, trusted base and remote, then runs at most one
// fast-forward transfer; diverged or unknown lineage is refused unless a
// force mode names the side to keep.
StoreResult<SyncOutcome> sync_generation(std::string_view dir, std::string_view remote,
                                         std::string_view key, const TransferPolicy& policy,
                                         ForceMode force);

// What a push under the policy would do, and how the ends classify.
// Writes nothing on either end.
StoreResult<StatusReport> sync_status(std::string_view dir, std::string_view remote,
                                      std::string_view key, const TransferPolicy& policy);

struct VerifyReport {
  std::string index_key;
  std::uint64_t generation = 0;
  std::uint64_t artifacts_verified = 0;
  std::uint64_t bytes_verified = 0;
};

// Re-hashes every artifact the committed generation of `key` pins in
// `target`; the first mismatch or missing artifact fails.
StoreResult<VerifyReport> verify_target(std::string_view target, std::string_view key);

// The index keys with a commit manifest in `dir`, in byte order; empty when
// `dir` is not a directory.
StoreResult<std::vector<std::string>> list_index_keys(std::string_view dir);

}  // namespace mirldb::cloud
