/*
 * Supplies the small helpers that graph writes share: fresh ids, comparable properties, the
 * current time and a check of caller vectors. The id counter is the only state.
 */
#include "mirldb-graph/src/graph.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "mirldb-core/src/json/equal.h"

namespace mirldb::graph {
namespace {

// Shared by every graph in the process.
std::atomic<std::uint64_t> id_counter{0};

// Sixteen digits hold any 64-bit value, and the seventeenth place is for the terminating zero.
void append_hex(std::string& out, std::uint64_t value) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
  out += digits;
}

}  // namespace

// For example, prefix "ep" at 255 ms in process 16 with a counter of 0 gives "ep-ff-10-0".
std::string gen_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Relaxed order is enough: uniqueness needs only that each increment is atomic, and no other
  // data is published through the counter.
  const std::uint64_t count = id_counter.fetch_add(1, std::memory_order_relaxed);
  std::string id(prefix);
  id += '-';
  append_hex(id, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
  id += '-';
  append_hex(id, static_cast<std::uint64_t>(::getpid()));
  id += '-';
  append_hex(id, count);
  return id;
}

json::Value canonical_properties(const json::Value& properties) {
  if (properties.is_null()) return json::Value(json::Object{});
  return json::sorted_copy(properties);
}

TimeMs now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<TimeMs>(ms);
}

// Length is tested first, so a vector with both faults reports its dimension.
GraphResult<void> check_record_vector(const std::vector<float>& vector, std::uint64_t dim) {
  if (vector.size() != dim) {
    return base::fail(GraphError::invalid_argument("vector has dimension " +
                                                   std::to_string(vector.size()) +
                                                   " but the index is " + std::to_string(dim)));
  }
  for (float x : vector) {
    if (!std::isfinite(x)) {
      return base::fail(GraphError::invalid_argument("vector contains a non-finite value"));
    }
  }
  return {};
}

}  // namespace mirldb::graph
