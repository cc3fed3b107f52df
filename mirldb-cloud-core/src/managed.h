// Managed mode: a service client outside this system talks to a managed
// remote and moves the bytes; these operations plan and apply on the local
// side only. The client names the remote with an identity text of its own
// (`remote_id`), compared and stored byte for byte.
//
//   plan           read-only decision context: local side, remote head,
//                  trusted base, classification and push status
//   requirements   the blobs a pull must download into a staging directory
//   materialize    restores from that staging directory under the store's
//                  writer lock, pinned to the local state the plan saw
//   record base    the sidecar base after a transfer the client completed
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-cloud-core/src/artifact_store.h"
#include "mirldb-cloud-core/src/client_ops.h"
#include "mirldb-cloud-core/src/generation_inventory.h"
#include "mirldb-cloud-core/src/status.h"
#include "mirldb-cloud-core/src/sync_plan.h"
#include "mirldb-cloud-core/src/transfer_policy.h"

namespace mirldb::cloud {

struct ManagedSide {
  std::string snapshot_id;
  std::string logical_id;
  std::uint64_t generation = 0;
  bool has_text = false;
  bool has_lexical = false;
};

struct ManagedLocal {
  ManagedSide side;
  json::Value body;  // redacted under the push policy
  std::string pointer_document;
  std::string legacy_redacted_id;
  std::vector<ArtifactRef> artifacts;
};

struct ManagedPlan {
  StatusReport status;
  std::optional<ManagedLocal> local;
  std::optional<ManagedSide> remote;
  std::optional<SnapRef> base;
  bool base_is_current = false;
  std::optional<std::string> local_raw_snapshot_id;  // of the unredacted local body
};

inline constexpr std::string_view kStaleClassification = "stale";
inline constexpr std::string_view kStaleHint =
    "the local store committed a new generation after this sync classified it; re-run the sync "
    "to reconcile";

ManagedSide managed_side(const json::Value& body, const SnapRef& ref);

// Read-only: takes no lock and writes nothing.
StoreResult<ManagedPlan> managed_plan(std::string_view dir, std::string_view key,
                                      std::string_view remote_id,
                                      const std::optional<json::Value>& remote_body,
                                      const TransferPolicy& policy);

// The artifacts of `body` that the local commit does not pin with the same
// digest, in the body's inventory order.
StoreResult<std::vector<ArtifactRef>> managed_pull_requirements(std::string_view dir,
                                                                std::string_view key,
                                                                const json::Value& body);

// Restores `body` from the blobs in `staging_dir` into `dir` under the
// store's writer lock and records the base. `expected_local_snapshot_id`
// (empty: no local commit) refuses with the "stale" sync refusal when the
// local commit changed since it was classified; none means no pin.
StoreResult<PullOutcome> managed_materialize(
    std::string_view dir, std::string_view key, std::string_view remote_id,
    const json::Value& body, std::string_view staging_dir, bool discard_pending_wal,
    const std::optional<std::string_view>& expected_local_snapshot_id);

// Writes the sidecar with `body`'s reference as base for `remote_id`.
StoreResult<void> managed_record_base(std::string_view dir, std::string_view key,
                                      std::string_view remote_id, const json::Value& body);

// Read-only store over a staging directory of `<sha256>` blob files; only
// `open_read` serves, for the artifacts of the pull body.
class StagingBlobStore final : public ArtifactStore {
 public:
  StagingBlobStore(std::filesystem::path staging_dir, const std::vector<ArtifactRef>& artifacts);

  StoreResult<std::unique_ptr<ByteReader>> open_read(std::string_view name) override;
  StoreResult<std::string> read_bytes(std::string_view name) override;
  StoreResult<void> write_stream_if_absent(std::string_view name, ByteReader& reader,
                                           std::string_view expected_sha256,
                                           std::uint64_t size_hint) override;
  StoreResult<void> write_bytes_if_absent(std::string_view name, std::string_view bytes,
                                          std::string_view expected_sha256) override;
  StoreResult<bool> contains(std::string_view name) override;
  StoreResult<std::optional<json::Value>> read_pointer(std::string_view key) override;
  StoreResult<void> compare_and_swap_pointer(std::string_view key,
                                             const std::optional<json::Value>& expected,
                                             const json::Value& new_body) override;

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string, std::less<>> digests_;
};

}  // namespace mirldb::cloud
