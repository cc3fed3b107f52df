/*
 * Turns two environment variables into process-wide booleans and prints debug lines on standard
 * error. Each switch hands the raw value to a pure rule and keeps the answer in a function-local
 * static, so changing the environment after the first call has no effect. The printing functions
 * consult the debug switch before anything else.
 */
#include "mirldb-gpu/src/switches.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mirldb-gpu/src/text.h"

namespace mirldb::gpu {
namespace {

std::optional<std::string_view> read_env(const char* name) {
  const char* raw = std::getenv(name);
  // Unset stays distinct from empty: an empty value turns debug on but leaves the fused default in
  // place.
  if (raw == nullptr) return std::nullopt;
  return std::string_view(raw);
}

}  // namespace

bool debug_from(std::optional<std::string_view> raw) { return raw.has_value(); }

bool fused_topk_from(std::optional<std::string_view> raw) {
  if (!raw) return true;
  const std::optional<std::string_view> trimmed = trim_unicode_white_space(*raw);
  // Ill-formed UTF-8 and all-blank values count as unset. " OFF " trims to "OFF", lowers to "off"
  // and gives false.
  if (!trimmed || trimmed->empty()) return true;
  const std::string lowered = ascii_lower(*trimmed);
  return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false");
}

bool debug_enabled() {
  static const bool enabled = debug_from(read_env("MIRLDB_GPU_DEBUG"));
  return enabled;
}

bool fused_topk_enabled() {
  static const bool enabled = fused_topk_from(read_env("MIRLDB_GPU_FUSED_TOPK"));
  return enabled;
}

void debug_session_built(std::size_t rows, std::size_t dim) {
  if (!debug_enabled()) return;
  std::fprintf(stderr, "mirldb_gpu: resident GPU session built (rows=%zu, dim=%zu)\n", rows, dim);
}

void debug_scan_engaged(bool fused, std::size_t nq, std::size_t k, std::size_t rows) {
  if (!debug_enabled()) return;
  static std::once_flag engaged;
  // Only the first caller's shape is printed.
  std::call_once(engaged, [&] {
    std::fprintf(stderr, "mirldb_gpu: GPU scan engaged (%s, nq=%zu, k=%zu, rows=%zu)\n",
                 fused ? "fused" : "cublas", nq, k, rows);
  });
}

void debug_patched(std::size_t rows) {
  if (!debug_enabled()) return;
  std::fprintf(stderr, "mirldb_gpu: patched %zu resident row(s) in place\n", rows);
}

}  // namespace mirldb::gpu
