// A device-resident copy of one quantized index's rows, answering top-k
// searches with one matrix multiply and run-time compiled selection kernels.
//
// The rows are uploaded dequantized (in the index's rotated space) and baked
// once into the caller's space (R^T y), so queries need no rotation. Every
// device step goes through a DevicePlatform; every failure is an error value
// and no exception leaves these entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/expected.h"
#include "mirldb-gpu/src/platform.h"
#include "mirldb-gpu/src/switches.h"

namespace mirldb::gpu {

struct GpuScanError {
  enum class Kind : std::uint8_t {
    kUnavailable,  // CUDA cannot be used in this process
    kDevice,       // the driver, cuBLAS or NVRTC failed, or a caught exception
    kInvalid,      // inconsistent shapes or ids
  };
  Kind kind = Kind::kDevice;
  std::string message;

  friend bool operator==(const GpuScanError&, const GpuScanError&) = default;
};

template <typename T>
using GpuResult = base::Expected<T, GpuScanError>;

// nq x k scores and stable ids, query-major.
struct TopK {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
};

// One device allocation, freed with its owner.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  DeviceBuffer(DevicePlatform* platform, DevicePtr pointer, std::size_t bytes)
      : platform_(platform), pointer_(pointer), bytes_(bytes) {}
  DeviceBuffer(DeviceBuffer&& other) noexcept { *this = std::move(other); }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
  ~DeviceBuffer() { reset(); }

  void reset();
  DevicePtr get() const { return pointer_; }
  std::size_t bytes() const { return bytes_; }
  explicit operator bool() const { return platform_ != nullptr; }

 private:
  DevicePlatform* platform_ = nullptr;
  DevicePtr pointer_ = 0;
  std::size_t bytes_ = 0;
};

// The device buffers of one (nq, k) search shape, reused by every search of
// that shape. The partial buffers are allocated on the first fused search.
struct GpuScratch {
  DeviceBuffer queries;        // nq x dim floats
  DeviceBuffer scores;         // nq x rows floats
  DeviceBuffer topk_slots;     // nq x k u32
  DeviceBuffer topk_scores;    // nq x k floats
  DeviceBuffer partial_slots;  // nq x num_chunks x k u32
  DeviceBuffer partial_scores;
};

// Orders each query's k (score, slot) pairs for return: score descending
// under IEEE 754 totalOrder (+NaN first, +0 before -0, -NaN last), identical
// scores by stable id ascending. A slot at or past the resident rows gives
// id 0. Cannot fail.
TopK finalize(std::span<const std::uint32_t> slots, std::span<const float> scores, std::size_t nq,
              std::size_t k, std::span<const std::uint64_t> slot_to_id);

// Thread-safety: one caller at a time (the owner holds it exclusively); the
// scratch cache has its own lock.
class GpuScanSession {
 public:
  // Builds a session over `ids` (slot order) and their dequantized rows
  // (rotated space, dim values each) with the index's rotation (dim x dim,
  // row-major). Input checks come before any device work.
  static GpuResult<std::unique_ptr<GpuScanSession>> build(DevicePlatform& platform,
                                                          std::span<const float> rotation,
                                                          std::span<const std::uint64_t> ids,
                                                          std::span<const float> rows,
                                                          std::size_t dim);
  ~GpuScanSession();
  GpuScanSession(const GpuScanSession&) = delete;
  GpuScanSession& operator=(const GpuScanSession&) = delete;

  // The k best rows of each of nq queries (nq x dim values, caller's space),
  // ordered by `finalize`. `fused` picks the two-stage selection (used only
  // for fewer than 65,536 queries).
  // REQUIRES: k <= rows (checked).
  GpuResult<TopK> search(std::span<const float> queries, std::size_t nq, std::size_t k,
                         bool fused = fused_topk_enabled());

  // Rewrites the resident rows of `ids` (each resident, each once) with
  // `rows` (their dequantized rotated-space rows, dim values each), baked
  // with `rotation`. The other rows and the scratch buffers are untouched.
  // After a failure the resident rows may be partly rewritten: drop the session.
  // REQUIRES: ids non-empty.
  GpuResult<void> patch(std::span<const std::uint64_t> ids, std::span<const float> rows,
                        std::span<const float> rotation);

  std::size_t rows() const { return rows_; }
  std::size_t dim() const { return dim_; }
  const std::vector<std::uint64_t>& slot_to_id() const { return slot_to_id_; }
  std::size_t scratch_count() const;

 private:
  explicit GpuScanSession(DevicePlatform& platform) : platform_(platform) {}

  GpuResult<void> build_device(std::span<const float> rotation, std::span<const float> rows);
  GpuResult<void> bake(std::span<const float> rows, std::size_t count,
                       std::span<const float> rotation, const DeviceBuffer& target);
  GpuResult<TopK> search_inner(std::span<const float> queries, std::size_t nq, std::size_t k,
                               bool fused);
  GpuResult<void> patch_inner(std::span<const std::uint64_t> ids, std::span<const float> rows,
                              std::span<const float> rotation);
  GpuResult<DeviceBuffer> zeroed(std::size_t bytes);
  GpuResult<void> launch(FunctionHandle function, Dim3 grid, unsigned shared_bytes,
                         std::span<void*> params);

  DevicePlatform& platform_;
  ContextHandle context_ = nullptr;
  bool context_retained_ = false;
  BlasHandle blas_ = nullptr;
  ModuleHandle module_ = nullptr;
  FunctionHandle topk_argmax_ = nullptr;
  FunctionHandle scatter_rows_ = nullptr;
  FunctionHandle chunk_topk_ = nullptr;
  FunctionHandle merge_topk_ = nullptr;
  DeviceBuffer baked_;
  std::vector<std::uint64_t> slot_to_id_;
  std::unordered_map<std::uint64_t, std::size_t> id_to_slot_;
  std::size_t dim_ = 0;
  std::size_t rows_ = 0;
  mutable std::mutex scratch_mutex_;
  std::map<std::pair<std::size_t, std::size_t>, GpuScratch> scratch_;
};

}  // namespace mirldb::gpu
