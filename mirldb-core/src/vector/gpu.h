// The one seam between the native index adapter and the optional device scan.
//
// A device backend keeps a copy of one native index's dequantized rows on the
// device and answers unfiltered top-k scans there. The process's backend runs
// the CUDA scan session of mirldb-gpu through the CUDA libraries, loaded at
// run time; where they cannot be loaded every search runs on the CPU kernels
// of the index library. Tests bind another backend per index (GpuState).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/expected.h"
#include "mirldb-gpu/src/platform.h"
#include "spindrel/src/id_map.h"

namespace mirldb::vector {

// Top-k of a device scan: nq x k scores and stable ids, query-major, each
// query's entries in descending score order.
struct GpuScanHits {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
};

// A device-resident copy of one native index's rows. Used by one thread at a
// time: the adapter holds it in an exclusive cell. No exception leaves it.
class GpuScanSession {
 public:
  virtual ~GpuScanSession() = default;

  // Scans `nq` queries (nq x dim values, unrotated) for their k best rows.
  // Nothing on any device failure; the caller then drops the session and
  // scans on the CPU.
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
  kUnavailable,  // CUDA cannot be used here: never try again on this index
  kFailed,       // the build failed otherwise: try again after the next row change
};

class GpuScanBackend {
 public:
  virtual ~GpuScanBackend() = default;

  // Whether the device runtime can be loaded at all.
  virtual bool runtime_available() = 0;

  // A session over the rows (`ids` in row order, rows dequantized in the
  // rotated space, dim values each) and the rotation (dim x dim, row-major).
  virtual base::Expected<std::unique_ptr<GpuScanSession>, GpuBuildFailure> build(
      std::span<const std::uint64_t> ids, std::span<const float> rows,
      std::span<const float> rotation, std::size_t dim) = 0;
};

// The scan session of mirldb-gpu over a device platform.
class DeviceScanBackend final : public GpuScanBackend {
 public:
  explicit DeviceScanBackend(gpu::DevicePlatform& platform) : platform_(platform) {}
  bool runtime_available() override;
  base::Expected<std::unique_ptr<GpuScanSession>, GpuBuildFailure> build(
      std::span<const std::uint64_t> ids, std::span<const float> rows,
      std::span<const float> rotation, std::size_t dim) override;

 private:
  gpu::DevicePlatform& platform_;
};

// The process's backend: the CUDA libraries, loaded on first use.
GpuScanBackend* gpu_scan_backend();

// Process-wide, computed once: the CUDA driver library can be loaded.
bool cuda_runtime_available();

// Whether the environment allows the device scan: MIRLDB_GPU_DIRECT_SPINDREL
// set to "off" (any ASCII case, Unicode white space around it ignored)
// disables it; unset, not valid UTF-8, or any other value enables it.
// Returns the value last read by `refresh_gpu_scan_switch` (read at the
// first call when it never ran), so a search never reads the environment
// while another thread may be writing it.
bool gpu_scan_enabled();
// Reads the variable afresh. Callers that run searches without the Python
// interpreter lock call it while they still hold the lock, since Python
// writes the environment under that lock.
void refresh_gpu_scan_switch();

// The device state of one native index.
struct GpuState {
  std::unique_ptr<GpuScanSession> session;
  // Set when CUDA cannot be used; never cleared.
  bool gpu_unavailable = false;
  // Set when a session build or a search on it failed; cleared by every row
  // change that drops the session.
  bool gpu_build_failed = false;
  // The backend sessions are built with; null means the process's.
  GpuScanBackend* backend = nullptr;

  // What a row change does to the device copy that it cannot patch.
  void drop_session() {
    session.reset();
    gpu_build_failed = false;
  }
};

// Whether the state's backend can run at all (the CUDA probe for the
// process's backend).
bool gpu_backend_available(const GpuState& state);

// The device scan of `index` (held in `state`), or nothing, in which case
// the caller runs the CPU scan on the same request. Builds the session on
// first use; a failed build sets a flag that keeps later calls off the
// device, and a failed search drops the session and sets `gpu_build_failed`.
// REQUIRES: k <= the index's row count.
std::optional<GpuScanHits> gpu_search(GpuState& state, const spindrel::id_map::IdMapIndex& index,
                                      std::uint64_t dim, std::span<const float> queries,
                                      std::size_t nq, std::size_t k);

// Keeps the device copy in step after rows of `ids` were upserted: appended
// rows drop the session; rows only overwritten are patched in place, and a
// patch that cannot be made drops the session. Without a session, or with
// nothing upserted, nothing changes.
void gpu_after_upsert(GpuState& state, const spindrel::id_map::IdMapIndex& index,
                      std::span<const std::uint64_t> ids, std::size_t appended);

}  // namespace mirldb::vector
