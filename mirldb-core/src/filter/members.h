// Helpers shared by every function that walks a filter object.
#pragma once

#include <cstddef>
#include <vector>

#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter {

// The members of a JSON object as an ordered map sees them: ascending byte
// order of the key, and of a repeated key only its last value. Normalised
// filters are already in this form and are returned without sorting.
std::vector<const json::Member*> sorted_members(const json::Object& object);

// Bounds the recursion of the functions that evaluate normalised filters.
// Those filters never nest deeper than kMaxFilterDepth; a filter built by
// other means could, and must then give an error rather than exhaust the
// stack. One guard is held per filter object being evaluated on this thread.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  // False once more than kMaxFilterDepth + 1 filter objects are open.
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Message of the error returned when a NestingGuard is not ok.
inline constexpr const char* kValidatedTooDeep = "validated filter is nested too deeply";

}  // namespace mirldb::filter
