#include "mirldb-core/src/vector/gpu.h"

#include <cstdlib>
#include <string_view>

#include "mirldb-core/src/text/utf8.h"

namespace mirldb::vector {
namespace {

// The text without Unicode white space at either end; nothing when the text
// is not well-formed UTF-8.
std::optional<std::string_view> trim_valid_utf8(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_text = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = text::utf8::decode_at(text, pos);
    if (decoded.code_point == text::utf8::kInvalidCodePoint) return std::nullopt;
    if (!text::utf8::is_white_space(decoded.code_point)) {
      if (!seen_text) begin = pos;
      seen_text = true;
      end = pos + decoded.length;
    }
    pos += decoded.length;
  }
  if (!seen_text) return std::string_view();
  return text.substr(begin, end - begin);
}

bool is_off(std::string_view text) {
  if (text.size() != 3) return false;
  static constexpr std::string_view kOff = "off";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kOff[i]) return false;
  }
  return true;
}

}  // namespace

GpuScanBackend* gpu_scan_backend() { return nullptr; }

bool cuda_runtime_available() {
  static const bool available = [] {
    GpuScanBackend* backend = gpu_scan_backend();
    return backend != nullptr && backend->runtime_available();
  }();
  return available;
}

bool gpu_scan_enabled() {
  const char* raw = std::getenv("MIRLDB_GPU_DIRECT_SPINDREL");
  if (raw == nullptr) return true;
  const auto trimmed = trim_valid_utf8(raw);
  if (!trimmed) return true;
  return !is_off(*trimmed);
}

}  // namespace mirldb::vector
