/*
 * Serves top-k scans from a device copy of an index's rows and hands the request back to the CPU
 * path by returning nothing. gpu_search builds the session on first use, keeps it in GpuState, and
 * turns refusals, failures and exceptions into an empty result, setting a flag when the device
 * itself failed. gpu_after_upsert then patches that session or drops it, so a later search
 * rebuilds. The environment switch is process-wide and gpu_search does not consult it, so that
 * check rests with the caller.
 */
#include "mirldb-core/src/vector/gpu.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "mirldb-core/src/text/utf8.h"
#include "mirldb-gpu/src/availability.h"
#include "mirldb-gpu/src/cuda_platform.h"
#include "mirldb-gpu/src/session.h"
#include "spindrel/src/lib.h"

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
      // Moves past each character that is not white space, so inner spaces stay. For " off " begin
      // is 1 and end is 4, which leaves the 3 bytes of "off".
      end = pos + decoded.length;
    }
    pos += decoded.length;
  }
  // Empty or all-space text is valid and gives an empty view; is_off rejects it by length, so the
  // scan stays enabled.
  if (!seen_text) return std::string_view();
  return text.substr(begin, end - begin);
}

bool is_off(std::string_view text) {
  if (text.size() != 3) return false;
  static constexpr std::string_view kOff = "off";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = text[i];
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kOff[i]) return false;
  }
  return true;
}

bool read_scan_switch() {
  const char* raw = std::getenv("MIRLDB_GPU_DIRECT_SPINDREL");
  // Must come before the conversion to string_view, which cannot take a null pointer.
  if (raw == nullptr) return true;
  const auto trimmed = trim_valid_utf8(raw);
  if (!trimmed) return true;
  return !is_off(*trimmed);
}

// -1 until the first read; then 0 or 1.
std::atomic<int> scan_switch{-1};

// Adapts the mirldb-gpu session to the interface gpu_search works with, turning its error results
// into optionals.
class DeviceSession final : public GpuScanSession {
 public:
  explicit DeviceSession(std::unique_ptr<gpu::GpuScanSession> session)
      : session_(std::move(session)) {}

  std::optional<GpuScanHits> search(std::span<const float> queries, std::size_t nq,
                                    std::size_t k) override {
    auto found = session_->search(queries, nq, k);
    if (!found) return std::nullopt;  // the error text is never shown
    return GpuScanHits{std::move(found->scores), std::move(found->ids)};
  }

  std::optional<std::string> patch(std::span<const std::uint64_t> ids,
                                   std::span<const float> rows,
                                   std::span<const float> rotation) override {
    auto patched = session_->patch(ids, rows, rotation);
    if (!patched) return std::move(patched.error().message);
    // Nothing means success here, the reverse of search, where nothing means failure.
    return std::nullopt;
  }

 private:
  std::unique_ptr<gpu::GpuScanSession> session_;
};

GpuScanBackend& backend_of(const GpuState& state) {
  return state.backend != nullptr ? *state.backend : *gpu_scan_backend();
}

}  // namespace

bool DeviceScanBackend::runtime_available() { return platform_.driver_available(); }

base::Expected<std::unique_ptr<GpuScanSession>, GpuBuildFailure> DeviceScanBackend::build(
    std::span<const std::uint64_t> ids, std::span<const float> rows,
    std::span<const float> rotation, std::size_t dim) {
  auto built = gpu::GpuScanSession::build(platform_, rotation, ids, rows, dim);
  if (!built) {
    // Only kUnavailable becomes the lasting failure; every other kind maps to kFailed, whose flag
    // drop_session clears.
    return base::fail(built.error().kind == gpu::GpuScanError::Kind::kUnavailable
                          ? GpuBuildFailure::kUnavailable
                          : GpuBuildFailure::kFailed);
  }
  return std::make_unique<DeviceSession>(std::move(built).value());
}

GpuScanBackend* gpu_scan_backend() {
  // Created once, under the thread-safe initialization of a function static, and never deleted, so
  // it stays usable during process exit.
  static DeviceScanBackend* backend = new DeviceScanBackend(gpu::cuda_platform());
  return backend;
}

bool cuda_runtime_available() { return gpu::cuda_runtime_available(); }

bool gpu_scan_enabled() {
  int value = scan_switch.load(std::memory_order_acquire);
  if (value < 0) {
    // The refresh stores 0 or 1, so the second load cannot see -1.
    refresh_gpu_scan_switch();
    value = scan_switch.load(std::memory_order_acquire);
  }
  return value == 1;
}

void refresh_gpu_scan_switch() {
  scan_switch.store(read_scan_switch() ? 1 : 0, std::memory_order_release);
}

bool gpu_backend_available(const GpuState& state) {
  if (state.backend == nullptr) return cuda_runtime_available();
  return state.backend->runtime_available();
}

std::optional<GpuScanHits> gpu_search(GpuState& state, const spindrel::id_map::IdMapIndex& index,
                                      std::uint64_t dim, std::span<const float> queries,
                                      std::size_t nq, std::size_t k) {
  // Both flags are tested first, so a failed device costs later searches no row gathering or build
  // attempt.
  if (state.gpu_unavailable || state.gpu_build_failed) return std::nullopt;
  // A query the library refuses is refused whatever the hardware: it goes to
  // the CPU path, which says why. The device would rank such a query's
  // overflowing (or null) scores.
  if (!spindrel::check_values(queries, static_cast<std::size_t>(dim))) return std::nullopt;
  if (!state.session) {
    try {
      const std::optional<std::vector<float>> rotation =
          index.dim().has_value() ? index.rotation_matrix() : std::nullopt;
      if (!rotation) {
        state.gpu_build_failed = true;  // no committed dimension: "rotation unavailable"
        return std::nullopt;
      }
      // Copies out every row of the index, so the first search after a drop pays for the whole
      // transfer.
      const auto [ids, rows] = index.reconstruct_all();
      auto built = backend_of(state).build(ids, rows, *rotation, dim);
      if (!built) {
        if (built.error() == GpuBuildFailure::kUnavailable) {
          state.gpu_unavailable = true;
        } else {
          state.gpu_build_failed = true;
        }
        return std::nullopt;
      }
      state.session = std::move(built).value();
    } catch (...) {
      // An exception while gathering or building counts as a library that
      // cannot be loaded.
      state.gpu_unavailable = true;
      return std::nullopt;
    }
  }
  std::optional<GpuScanHits> hits;
  try {
    hits = state.session->search(queries, nq, k);
  } catch (...) {
    hits.reset();
  }
  // A result of the wrong size counts as a failure: with nq = 2 and k = 10 both arrays must hold
  // exactly 20 entries, or the query-major layout would not hold.
  if (!hits || hits->scores.size() != nq * k || hits->ids.size() != nq * k) {
    // Not drop_session, which would clear gpu_build_failed; the flag has to stay set so that the
    // next search does not rebuild at once.
    state.session.reset();
    state.gpu_build_failed = true;
    return std::nullopt;
  }
  return hits;
}

void gpu_after_upsert(GpuState& state, const spindrel::id_map::IdMapIndex& index,
                      std::span<const std::uint64_t> ids, std::size_t appended) {
  // Tested before the session check, so an append also clears gpu_build_failed when no session
  // exists and the next search may build again.
  if (appended > 0) {
    state.drop_session();
    return;
  }
  if (!state.session || ids.empty()) return;
  bool patched = false;
  try {
    const std::optional<std::vector<float>> rotation = index.rotation_matrix();
    auto rows = index.reconstruct_rows(ids);
    // patch returns an error text on failure, so an empty result means the rows were rewritten. A
    // missing rotation or missing rows stops the chain before the device is touched.
    patched = rotation && rows && !state.session->patch(ids, *rows, *rotation).has_value();
  } catch (...) {
    patched = false;
  }
  // A copy that missed an update would score old rows, so it is discarded rather than kept.
  if (!patched) state.drop_session();
}

}  // namespace mirldb::vector
