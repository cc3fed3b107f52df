// The graph module: helpers of the graph's mutations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"

namespace mirldb::graph {

// A new id: `prefix`, then "-" and the wall-clock milliseconds (0 before the
// epoch), "-" and the process id, "-" and a process-wide counter taken before
// its increment, all in lower-case hexadecimal. Unique within a process
// through the counter; the time and process id separate processes.
// Thread-safe.
std::string gen_id(std::string_view prefix);

// The id a write goes under and the row `get(id)` finds stored under it:
// the caller's id, or gen_id(prefix) drawn again while a row holds it. The
// time and process id of a drawn id repeat across runs of a process whose id
// is always the same under a clock that reads before the epoch, and a write
// that names no id must not meet a row it never chose.
template <typename Get>
auto id_for_write(const std::optional<std::string>& given, std::string_view prefix, Get&& get)
    -> GraphResult<std::pair<std::string, typename decltype(get(std::string()))::value_type>> {
  if (given) {
    ASSIGN_OR_RETURN(auto stored, get(*given));
    return std::pair(*given, std::move(stored));
  }
  while (true) {
    std::string id = gen_id(prefix);
    ASSIGN_OR_RETURN(auto stored, get(id));
    if (!stored) return std::pair(std::move(id), std::move(stored));
  }
}

// A copy in which a null becomes an empty object and every object, at every
// level, has its keys once each in ascending byte order, so that two copies
// compare equal with `==` exactly when their contents are equal (an integer
// differs from a floating-point number: 1 is not 1.0).
json::Value canonical_properties(const json::Value& properties);

// The wall clock in whole milliseconds since the epoch; 0 before it.
TimeMs now_ms();

// A caller's vector for the index: exactly `dim` values, all finite.
// InvalidArgument "vector has dimension {} but the index is {}" or
// "vector contains a non-finite value".
GraphResult<void> check_record_vector(const std::vector<float>& vector, std::uint64_t dim);

}  // namespace mirldb::graph
