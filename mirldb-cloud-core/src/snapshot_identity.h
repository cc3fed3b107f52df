// Identities by which commit bodies are compared across stores, all the
// SHA-256 of a body's canonical JSON:
//
//   snapshot id          the body unchanged
//   logical id           the body with "sptext" and "splex" nulled where present
//   legacy redacted id   the body with "sptext" and "splex" null, added when missing
//
// and the pointer document: the commit-manifest envelope of a body.
#pragma once

#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

StoreResult<std::string> snapshot_id(const json::Value& body);
StoreResult<std::string> logical_id(const json::Value& body);
StoreResult<std::string> legacy_redacted_id(const json::Value& body);

// The envelope bytes exactly as a local commit manifest holds them.
StoreResult<std::string> pointer_document(const json::Value& body);

// The body_sha256 (snapshot id) of a fully validated pointer document;
// Integrity "pointer document failed validation: {}" otherwise.
StoreResult<std::string> identity_from_document(std::string_view document);

// The remote head's snapshot id equals the local body's logical id, or else
// its legacy redacted id.
StoreResult<bool> redacted_identity_matches_remote_head(const json::Value& local_body,
                                                        const json::Value& remote_body);

// The body is fully redacted (snapshot id == logical id) and the identity
// test above holds.
StoreResult<bool> redacted_body_matches_remote_head(const json::Value& body,
                                                    const json::Value& remote_body);

}  // namespace mirldb::cloud
