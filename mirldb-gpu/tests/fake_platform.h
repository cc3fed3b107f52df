// A CPU rendering of the device interface: host memory stands in for device
// memory, sgemm is a plain column-major loop, and each kernel launch runs a
// CPU rendering of that kernel block by block. It records every launch and
// can make any operation fail (or throw) on its n-th call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirldb-gpu/src/platform.h"

namespace mirldb::gpu::testing {

struct RecordedLaunch {
  std::string kernel;
  Dim3 grid;
  Dim3 block;
  unsigned shared_bytes = 0;
};

class FakePlatform final : public DevicePlatform {
 public:
  enum class Fault : std::uint8_t { kError, kMissing, kThrow };

  // Makes the `nth` (1-based) call of `operation` fail from now on, counting
  // calls from now.
  void fail_on(const std::string& operation, int nth, Fault fault = Fault::kError);

  bool available = true;
  std::vector<RecordedLaunch> launches;
  std::map<std::string, int> calls;
  int live_contexts = 0;
  int live_blas = 0;
  int live_modules = 0;
  std::size_t live_allocations() const { return memory_.size(); }
  // When set, compile fails with this log, as a real compiler would.
  std::string compile_error;

  bool driver_available() override { return available; }
  PlatformResult<ContextHandle> retain_primary_context() override;
  void release_primary_context(ContextHandle context) override;
  PlatformResult<void> make_current(ContextHandle context) override;
  PlatformResult<DevicePtr> allocate(std::size_t bytes) override;
  void free(DevicePtr pointer) override;
  PlatformResult<void> zero(DevicePtr pointer, std::size_t bytes) override;
  PlatformResult<void> copy_to_device(DevicePtr target, const void* source,
                                      std::size_t bytes) override;
  PlatformResult<void> copy_to_host(void* target, DevicePtr source, std::size_t bytes) override;
  PlatformResult<void> synchronize() override;
  PlatformResult<BlasHandle> create_blas() override;
  void destroy_blas(BlasHandle handle) override;
  PlatformResult<void> sgemm(BlasHandle handle, bool transpose_a, bool transpose_b, int m, int n,
                             int k, float alpha, DevicePtr a, int lda, DevicePtr b, int ldb,
                             float beta, DevicePtr c, int ldc) override;
  PlatformResult<CompiledProgram> compile(
      std::string_view source, std::span<const std::string_view> name_expressions) override;
  PlatformResult<ModuleHandle> load_module(const std::string& ptx) override;
  void unload_module(ModuleHandle module) override;
  PlatformResult<FunctionHandle> function(ModuleHandle module, const std::string& name) override;
  PlatformResult<void> launch(FunctionHandle function, Dim3 grid, Dim3 block,
                              unsigned shared_bytes, std::span<void*> params) override;

 private:
  struct Injected {
    int remaining;
    Fault fault;
  };
  // Counts the call and applies an injected fault, if due.
  PlatformResult<void> enter(const std::string& operation);
  // Checks that [pointer, pointer + bytes) lies inside one allocation.
  void check_range(DevicePtr pointer, std::size_t bytes) const;

  std::map<std::string, Injected> faults_;
  std::map<DevicePtr, std::unique_ptr<std::uint8_t[]>> memory_;
  std::map<DevicePtr, std::size_t> sizes_;
  std::vector<std::string> kernels_;
};

// The CPU renderings of the kernels, on host arrays, as the device runs them.
void render_topk_argmax(float* scores, int n, int k, std::uint32_t* topk_slots,
                        float* topk_scores, unsigned nq);
void render_chunk_topk(const float* scores, int n, int k, int chunk_rows, int num_chunks,
                       std::uint32_t* partial_slots, float* partial_scores, unsigned nq);
void render_merge_topk(std::uint32_t* partial_slots, float* partial_scores, int k, int num_chunks,
                       std::uint32_t* topk_slots, float* topk_scores, unsigned nq);

}  // namespace mirldb::gpu::testing
