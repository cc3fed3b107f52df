/*
 * Copies one generation's artifacts to a destination store and then moves its pointer. Staging
 * redacts the body, lists the artifacts it still pins, drops those the destination head pins too
 * and streams the rest through a reader that stops at the recorded size. What it returns carries
 * the redacted body and the head it was compared with. Publishing uses that same pair, first to
 * decide whether a swap is needed and then as the swap's expected and new values, so the caller
 * must hand in the head exactly as read.
 */
#include "mirldb-cloud-core/src/manifest_transfer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mirldb-cloud-core/src/generation_inventory.h"
#include "mirldb-cloud-core/src/snapshot_identity.h"

namespace mirldb::cloud {

namespace {

// Passes on at most `limit` bytes of `source`. A manifest records each
// artifact's size: a source that holds more (a damaged or hostile remote)
// is cut off there rather than streamed to the end into the destination.
class BoundedReader final : public ByteReader {
 public:
  BoundedReader(ByteReader& source, std::uint64_t limit) : source_(source), limit_(limit) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // One byte past the limit is enough to tell a longer source.
    const std::uint64_t room = limit_ - passed_;
    // With a limit of 12 and a larger buffer, the first read asks for 13 bytes: 12 or fewer pass,
    // 13 is an overrun. After exactly 12, the next read asks for one byte to see whether the
    // source ends. The addition is reached just when room is below the buffer size, so it cannot
    // overflow even for a limit of UINT64_MAX.
    if (buffer.size() > room) buffer = buffer.first(static_cast<std::size_t>(room) + 1);
    ASSIGN_OR_RETURN(const std::size_t n, source_.read(buffer));
    passed_ += n;
    if (passed_ > limit_) {
      // The flag outlives the error, which reaches the caller through the destination's write and
      // may no longer show its cause.
      overran_ = true;
      return base::fail(IoError::from_client("artifact is longer than its recorded size"));
    }
    return n;
  }

  bool overran() const { return overran_; }

 private:
  ByteReader& source_;
  std::uint64_t limit_;
  std::uint64_t passed_ = 0;
  bool overran_ = false;
};

}  // namespace

StoreResult<StagedExport> stage_generation_pinned(ArtifactStore& source,
                                                  ArtifactStore& destination,
                                                  std::string_view key,
                                                  const TransferPolicy& policy,
                                                  const json::Value& source_body,
                                                  const std::optional<json::Value>& remote_head) {
  // Checked before anything is opened, so a refusal copies nothing. A null gtopotext holds no
  // artifact and passes.
  if (!policy.include_text) {
    const json::Value* graph_text = source_body.find("gtopotext");
    if (graph_text != nullptr && !graph_text->is_null()) {
      return base::fail(ArtifactStoreError::other(
          "this generation's MirlGraph topology embeds user text (gtopotext), which cannot be "
          "redacted out of its single SQLite artifact; re-run with the text opt-in "
          "(include_text / --include-text) to transfer it verbatim"));
    }
  }
  // Redaction comes before the inventory: a store set to null lists no artifacts, so its files are
  // not copied.
  json::Value staged_body = redact_body(policy, source_body);
  ASSIGN_OR_RETURN(std::optional<GenerationInventory> source_inventory,
                   inventory_from_body(key, staged_body));
  // The head is parsed under the same key, so one that belongs to another index fails here, before
  // the first copy.
  ASSIGN_OR_RETURN(const std::optional<GenerationInventory> destination_inventory,
                   inventory_from_body(key, remote_head));
  // The comparison goes by what the head pins, not by which files exist. A file left by an earlier
  // failed transfer is therefore offered again, and the create-only write settles it.
  const InventoryDiff diff = diff_inventories(source_inventory->artifacts, destination_inventory);

  for (const ArtifactRef& artifact : diff.missing) {
    ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, source.open_read(artifact.name));
    // A size of 0 means the manifest records none (or an invalid one).
    BoundedReader bounded(*reader, artifact.size_bytes == 0 ? UINT64_MAX : artifact.size_bytes);
    auto written = destination.write_stream_if_absent(artifact.name, bounded, artifact.sha256,
                                                      artifact.size_bytes);
    // An overrun is reported as an integrity error about the artifact instead of the plain read
    // error that stopped the stream.
    if (!written && bounded.overran()) {
      return base::fail(ArtifactStoreError::integrity(
          "artifact " + quote_text(artifact.name) + " is longer than the " +
          std::to_string(artifact.size_bytes) + " bytes its manifest records"));
    }
    RETURN_IF_ERROR(std::move(written));
  }
  StagedExport staged;
  staged.body = std::move(staged_body);
  staged.remote_head = remote_head;
  staged.generation = source_inventory->generation;
  staged.artifact_count = source_inventory->artifacts.size();
  // Counts what the head lacked, including a file the destination turned out to hold already with
  // the same content.
  staged.artifacts_written = diff.missing.size();
  staged.bytes_written = diff.missing_bytes;
  return staged;
}

StoreResult<TransferReport> publish_staged(ArtifactStore& destination, std::string_view key,
                                           const StagedExport& staged) {
  // No head means a first publish. An equal head, or one that is equivalent, needs no swap.
  bool publish = true;
  if (staged.remote_head) {
    if (json_values_equal(*staged.remote_head, staged.body)) {
      publish = false;
    } else {
      // Catches a head that has sptext and splex as null where the body lacks both keys: the JSON
      // differs but the snapshot is the same.
      ASSIGN_OR_RETURN(const bool equivalent,
                       redacted_body_matches_remote_head(staged.body, *staged.remote_head));
      publish = !equivalent;
    }
  }
  if (publish) {
    // The expected value is the head that staging saw, so a pointer moved by another writer since
    // then makes the swap fail instead of being overwritten.
    RETURN_IF_ERROR(destination.compare_and_swap_pointer(key, staged.remote_head, staged.body));
  }
  TransferReport report;
  report.index_key = std::string(key);
  report.generation = staged.generation;
  report.artifacts_written = staged.artifacts_written;
  // The missing artifacts are a subset of the inventory, so this cannot wrap: 5 pinned and 3
  // missing give 2 skipped.
  report.artifacts_skipped = staged.artifact_count - staged.artifacts_written;
  report.bytes_written = staged.bytes_written;
  report.pointer_published = publish;
  report.published_body = staged.body;
  return report;
}

StoreResult<TransferReport> export_generation_pinned(
    ArtifactStore& source, ArtifactStore& destination, std::string_view key,
    const TransferPolicy& policy, const json::Value& source_body,
    const std::optional<json::Value>& remote_head) {
  ASSIGN_OR_RETURN(const StagedExport staged,
                   stage_generation_pinned(source, destination, key, policy, source_body,
                                           remote_head));
  return publish_staged(destination, key, staged);
}

}  // namespace mirldb::cloud
