/*
 * Filters a body by policy in one pass over its top-level members; same-named keys nested deeper
 * keep their values.
 */
#include "mirldb-cloud-core/src/transfer_policy.h"

namespace mirldb::cloud {

json::Value redact_body(const TransferPolicy& policy, const json::Value& body) {
  json::Value out = body;
  if (!out.is_object()) return out;
  for (json::Member& member : out.as_object()) {
    // With only include_text set, "sptext" keeps its value and "splex" becomes null.
    if ((member.key == "sptext" && !policy.include_text) ||
        (member.key == "splex" && !policy.include_lexical)) {
      member.value = json::Value(nullptr);
    }
  }
  return out;
}

}  // namespace mirldb::cloud
