// The three-point view of a sync: the identity of each side (`SnapRef`) and
// the classification of local, agreed base and remote into the six outcomes
// that decide what a transfer may do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

// One side as seen through its commit body's identities. Ids are compared
// byte for byte; optional ids are never empty when present.
struct SnapRef {
  std::string snapshot_id;
  std::string logical_id;
  std::optional<std::string> text_id;
  std::optional<std::string> lexical_id;
  std::uint64_t generation = 0;

  // Same logical content, and every text or lexical store this side carries
  // the other carries identically.
  bool adds_nothing_over(const SnapRef& other) const;
  // Both carry a text id and they differ, or both a lexical id and they differ.
  bool shared_store_conflict(const SnapRef& other) const;

  friend bool operator==(const SnapRef&, const SnapRef&) = default;
};

enum class SyncClassification : std::uint8_t {
  InSync,
  LocalAhead,
  RemoteAhead,
  Diverged,
  Republish,
  Unknown,
};

// "in_sync", "local_ahead", "remote_ahead", "diverged", "republish", "unknown".
std::string_view classification_name(SyncClassification value);

// Local (redacted by the push policy), trusted base and remote; a reference
// is present exactly when its body is. Fails only when the redacted-identity
// comparison of the two bodies fails.
StoreResult<SyncClassification> classify_redacted_local_body(
    const std::optional<json::Value>& local_body, const std::optional<SnapRef>& local,
    const std::optional<SnapRef>& base, const std::optional<json::Value>& remote_body,
    const std::optional<SnapRef>& remote);

}  // namespace mirldb::cloud
