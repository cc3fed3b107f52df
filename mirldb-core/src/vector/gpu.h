// The one seam between the native index adapter and an optional device scan.
//
// A device backend keeps a copy of one native index's dequantized rows on the
// device and answers unfiltered top-k scans there. None is linked into this
// build: `gpu_scan_backend()` returns null, `cuda_runtime_available()` is
// false, and every search runs on the CPU kernels of the index library. A
// device session plugs in by implementing the two interfaces below and
// returning its backend from `gpu_scan_backend()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/expected.h"

namespace mirldb::vector {

// Top-k of a device scan: nq x k scores and stable ids, query-major, each
// query's entries in descending score order.
struct GpuScanHits {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
};

// A device-resident copy of one native index's rows. Used by one thread at a
// time: the adapter holds it in an exclusive cell.
class GpuScanSession {
 public:
  virtual ~GpuScanSession() = default;

  // Scans `nq` queries (nq x dim values, unrotated) for their k best rows.
  // Nothing on any device failure; the caller then scans on the CPU.
  virtual std::optional<GpuScanHits> search(std::span<const float> queries, std::size_t nq,
                                            std::size_t k) = 0;

  // Rewrites the resident rows of `ids` in place with `rows` (dequantized,
  // rotated space, dim values each). Returns the device layer's error text
  // when an id is not resident, two ids share a slot or a size limit is
  // exceeded; the caller then drops the session.
  virtual std::optional<std::string> patch(std::span<const std::uint64_t> ids,
                                           std::span<const float> rows,
                                           std::span<const float> rotation) = 0;
};

enum class GpuBuildFailure : std::uint8_t {
  kUnavailable,  // no device driver library could be loaded: never try again
  kFailed,       // the build failed otherwise: try again after the next row change
};

class GpuScanBackend {
 public:
  virtual ~GpuScanBackend() = default;

  // Whether the device runtime can be used at all; asked once per process.
  virtual bool runtime_available() = 0;

  // A session over the rows (`ids` in row order, rows dequantized in the
  // rotated space, dim values each) and the rotation (dim x dim, row-major).
  virtual base::Expected<std::unique_ptr<GpuScanSession>, GpuBuildFailure> build(
      std::span<const std::uint64_t> ids, std::span<const float> rows,
      std::span<const float> rotation, std::size_t dim) = 0;
};

// The device backend of this build, or null when there is none.
GpuScanBackend* gpu_scan_backend();

// Process-wide, computed once: a backend exists and its runtime is usable.
bool cuda_runtime_available();

// Whether the environment allows the device scan, read at every call:
// MIRLDB_GPU_DIRECT_SPINDREL set to "off" (any ASCII case, white space around
// it ignored) disables it; unset, not valid UTF-8, or any other value enables it.
bool gpu_scan_enabled();

// The device state of one native index.
struct GpuState {
  std::unique_ptr<GpuScanSession> session;
  // Set when no device driver could be loaded; never cleared.
  bool gpu_unavailable = false;
  // Set when a session build failed; cleared by every row change.
  bool gpu_build_failed = false;

  // What a row change does to the device copy that it cannot patch.
  void drop_session() {
    session.reset();
    gpu_build_failed = false;
  }
};

}  // namespace mirldb::vector
