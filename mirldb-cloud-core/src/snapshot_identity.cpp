#include "mirldb-cloud-core/src/snapshot_identity.h"

#include "mirldb-cloud-core/src/transfer_policy.h"
#include "mirldb-core/src/storage/commit_manifest.h"

namespace mirldb::cloud {

namespace manifest = storage::commit_manifest;

StoreResult<std::string> snapshot_id(const json::Value& body) {
  return from_core(manifest::commit_body_sha256(body));
}

StoreResult<std::string> logical_id(const json::Value& body) {
  return snapshot_id(redact_body(TransferPolicy{}, body));
}

StoreResult<std::string> legacy_redacted_id(const json::Value& body) {
  json::Value redacted = redact_body(TransferPolicy{}, body);
  if (redacted.is_object()) {
    for (std::string_view key : {"sptext", "splex"}) {
      if (redacted.find(key) == nullptr) {
        redacted.as_object().push_back({std::string(key), json::Value(nullptr)});
      }
    }
  }
  return snapshot_id(redacted);
}

StoreResult<std::string> pointer_document(const json::Value& body) {
  return from_core(manifest::render_commit_manifest(body));
}

StoreResult<std::string> identity_from_document(std::string_view document) {
  auto parsed = manifest::parse_commit_manifest(document);
  if (!parsed) {
    return base::fail(ArtifactStoreError::integrity("pointer document failed validation: " +
                                                    parsed.error().to_string()));
  }
  return std::move(parsed->body_sha256);
}

StoreResult<bool> redacted_identity_matches_remote_head(const json::Value& local_body,
                                                        const json::Value& remote_body) {
  ASSIGN_OR_RETURN(const std::string remote, snapshot_id(remote_body));
  ASSIGN_OR_RETURN(const std::string logical, logical_id(local_body));
  if (remote == logical) return true;
  ASSIGN_OR_RETURN(const std::string legacy, legacy_redacted_id(local_body));
  return remote == legacy;
}

StoreResult<bool> redacted_body_matches_remote_head(const json::Value& body,
                                                    const json::Value& remote_body) {
  ASSIGN_OR_RETURN(const std::string snapshot, snapshot_id(body));
  ASSIGN_OR_RETURN(const std::string logical, logical_id(body));
  if (snapshot != logical) return false;
  return redacted_identity_matches_remote_head(body, remote_body);
}

}  // namespace mirldb::cloud
