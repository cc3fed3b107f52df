// What a transfer may carry beyond the index itself: the document-text store
// ("sptext") and the lexical store ("splex") travel only when opted in.
#pragma once

#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

struct TransferPolicy {
  bool include_text = false;
  bool include_lexical = false;
};

// A copy of the body whose "sptext" / "splex" members are null unless opted
// in; a missing member is not added, a non-object body passes unchanged.
json::Value redact_body(const TransferPolicy& policy, const json::Value& body);

}  // namespace mirldb::cloud
