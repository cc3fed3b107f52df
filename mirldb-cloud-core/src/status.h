// Push status of one index key: what a push from the local generation to the
// remote one would copy, and whether the two already agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/generation_inventory.h"

namespace mirldb::cloud {

struct StatusReport {
  std::string index_key;
  std::optional<std::uint64_t> local_generation;
  std::optional<std::uint64_t> remote_generation;
  std::optional<std::uint64_t> local_document_count;
  std::optional<std::uint64_t> remote_document_count;
  std::optional<std::uint64_t> local_chunk_count;
  std::optional<std::uint64_t> remote_chunk_count;
  std::uint64_t artifacts_to_upload = 0;
  std::uint64_t bytes_to_upload = 0;
  bool ships_base = false;
  bool in_sync = false;
  // The fields below are the callers' to fill.
  bool sidecar_present = false;
  bool sidecar_corrupt = false;
  std::optional<std::uint64_t> base_generation;
  std::optional<std::string> classification;
};

// Nothing to push (no local inventory) counts as in sync.
StatusReport compare_generations(std::string_view index_key,
                                 const std::optional<GenerationInventory>& local,
                                 const std::optional<GenerationInventory>& remote);

}  // namespace mirldb::cloud
