// The GPU scan's process-wide switches and its debug lines on standard error.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace mirldb::gpu {

// MIRLDB_GPU_DEBUG: present with any value (empty or not valid UTF-8
// included) turns debug lines on. Read once per process.
bool debug_enabled();

// MIRLDB_GPU_FUSED_TOPK: the two-stage top-k unless the value, trimmed of
// Unicode white space and ASCII-lower-cased, is "0", "no", "off" or "false".
// Read once per process.
bool fused_topk_enabled();

// The pure rules behind the two switches, for a raw environment value
// (nothing when the variable is unset).
bool debug_from(std::optional<std::string_view> raw);
bool fused_topk_from(std::optional<std::string_view> raw);

// Debug lines; each writes nothing while debug is off.
void debug_session_built(std::size_t rows, std::size_t dim);
// At most once per process, whatever the number of callers or threads.
void debug_scan_engaged(bool fused, std::size_t nq, std::size_t k, std::size_t rows);
void debug_patched(std::size_t rows);

}  // namespace mirldb::gpu
