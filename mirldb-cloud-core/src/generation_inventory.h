// Generation inventory: the immutable artifacts one commit body pins, read
// strictly from its store sub-manifests, in the order a transfer carries
// them. The journal manifests (`manifest.json` in delta directories) are not
// artifacts: a restore rebuilds them from the body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-cloud-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

// Store kinds in inventory order.
inline constexpr std::string_view kStoreKinds[] = {"json",  "spim", "sptext",
                                                   "splex", "spmv", "spann",
                                                   "spvf",  "gtopo", "gtopotext"};

struct ArtifactRef {
  std::string name;  // `<key>.gen/<base>` or `<key>.gen/<base>.<kind>-delta/<file>`
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string kind;
  bool is_base = false;
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

struct GenerationInventory {
  std::string index_key;
  std::vector<ArtifactRef> artifacts;
  json::Value body;
  std::uint64_t generation = 0;
  std::uint64_t base_epoch = 0;
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
};

struct InventoryDiff {
  std::vector<ArtifactRef> missing;
  std::uint64_t missing_bytes = 0;
  bool ships_base = false;
};

// None without a body; otherwise the inventory or the first Integrity error.
StoreResult<std::optional<GenerationInventory>> inventory_from_body(
    std::string_view key, const std::optional<json::Value>& body);

// The listed artifacts the other end lacks by name and digest, in order.
InventoryDiff diff_inventories(const std::vector<ArtifactRef>& artifacts,
                               const std::optional<GenerationInventory>& other);

// Writes `manifest.json` into the delta directory of every journaled store
// the body pins (json, spim, sptext, splex, spmv, spvf), replacing any there.
// Every directory is resolved within `dir` before the first write.
StoreResult<void> write_restored_journal_manifests(const std::filesystem::path& dir,
                                                   std::string_view key,
                                                   const json::Value& body);

StoreResult<void> ensure_plain_file_name(std::string_view kind, std::string_view name);
// The object's "sha256" when it is 64 lower-case hex characters.
StoreResult<std::string> checked_sha256(std::string_view kind, const json::Value& object);
// The member's text, empty when missing or not text.
std::string str_field(const json::Value& object, std::string_view key);

}  // namespace mirldb::cloud
