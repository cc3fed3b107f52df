/*
 * Reads the generation from a commit body and compares bodies by value.
 */
#include "mirldb-cloud-core/src/artifact_store.h"

#include "mirldb-core/src/json/equal.h"

namespace mirldb::cloud {

using json::Kind;
using json::Value;

std::optional<std::uint64_t> body_generation(const Value& body) {
  const Value* generation = body.find("generation");
  // The kind is tested first, so as_u64 is only called on an unsigned number.
  if (generation == nullptr || generation->kind() != Kind::kUnsigned) return std::nullopt;
  return generation->as_u64();
}

bool json_values_equal(const Value& a, const Value& b) { return json::deep_equal(a, b); }

}  // namespace mirldb::cloud
