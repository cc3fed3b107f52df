// Stage and publish: how one committed generation moves between two stores.
// Stage copies every artifact the destination head lacks (create-only,
// checksum-verified); publish then moves the destination pointer by
// compare-and-swap against the head that stage saw. The pointer moves last,
// so a failure anywhere leaves it where it was; copied artifacts stay as
// immutable files no pointer needs yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/artifact_store.h"
#include "mirldb-cloud-core/src/error.h"
#include "mirldb-cloud-core/src/transfer_policy.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

struct StagedExport {
  json::Value body;                      // the redacted body to publish
  std::optional<json::Value> remote_head;  // what publish expects to find
  std::uint64_t generation = 0;
  std::uint64_t artifact_count = 0;
  std::uint64_t artifacts_written = 0;
  std::uint64_t bytes_written = 0;
};

struct TransferReport {
  std::string index_key;
  std::uint64_t generation = 0;
  std::uint64_t artifacts_written = 0;
  std::uint64_t artifacts_skipped = 0;
  std::uint64_t bytes_written = 0;
  bool pointer_published = false;
  json::Value published_body;
};

// `remote_head` is the destination pointer body the caller read. The source
// is used only through open_read, the destination only through
// write_stream_if_absent.
StoreResult<StagedExport> stage_generation_pinned(ArtifactStore& source,
                                                  ArtifactStore& destination,
                                                  std::string_view key,
                                                  const TransferPolicy& policy,
                                                  const json::Value& source_body,
                                                  const std::optional<json::Value>& remote_head);

// Uses the destination only through compare_and_swap_pointer.
StoreResult<TransferReport> publish_staged(ArtifactStore& destination, std::string_view key,
                                           const StagedExport& staged);

// stage, then publish.
StoreResult<TransferReport> export_generation_pinned(
    ArtifactStore& source, ArtifactStore& destination, std::string_view key,
    const TransferPolicy& policy, const json::Value& source_body,
    const std::optional<json::Value>& remote_head);

}  // namespace mirldb::cloud
