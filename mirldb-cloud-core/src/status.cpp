#include "mirldb-cloud-core/src/status.h"

#include "mirldb-core/src/json/equal.h"

namespace mirldb::cloud {

StatusReport compare_generations(std::string_view index_key,
                                 const std::optional<GenerationInventory>& local,
                                 const std::optional<GenerationInventory>& remote) {
  StatusReport report;
  report.index_key = std::string(index_key);
  if (remote.has_value()) {
    report.remote_generation = remote->generation;
    report.remote_document_count = remote->document_count;
    report.remote_chunk_count = remote->chunk_count;
  }
  if (!local.has_value()) {
    report.in_sync = true;
    return report;
  }
  report.local_generation = local->generation;
  report.local_document_count = local->document_count;
  report.local_chunk_count = local->chunk_count;
  const InventoryDiff diff = diff_inventories(local->artifacts, remote);
  report.artifacts_to_upload = diff.missing.size();
  report.bytes_to_upload = diff.missing_bytes;
  report.ships_base = diff.ships_base;
  report.in_sync =
      remote.has_value() && json::deep_equal(local->body, remote->body) && diff.missing.empty();
  return report;
}

}  // namespace mirldb::cloud
