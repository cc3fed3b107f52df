// The graph module: helpers of the graph's mutations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// gen_id(prefix), drawn again while `held(id)` says a stored row has the id:
// the time and process id repeat across runs of a process whose id is
// always the same under a clock that reads before the epoch, and a write
// that names no id must not meet one it never chose.
template <typename Held>
GraphResult<std::string> unused_id(std::string_view prefix, Held&& held) {
  while (true) {
    std::string id = gen_id(prefix);
    ASSIGN_OR_RETURN(const bool taken, held(id));
    if (!taken) return id;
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
