// The narrow device interface that the scan session is written against: the
// few driver, BLAS and run-time compiler operations it uses. The CUDA
// implementation (cuda_platform.h) loads the libraries at run time; tests bind
// a CPU rendering of the same interface.
//
// Every operation works on device 0's primary context and its default stream;
// copies to the host and `synchronize` wait for that stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/expected.h"

namespace mirldb::gpu {

struct PlatformError {
  enum class Kind : std::uint8_t {
    kDriverMissing,   // the driver library could not be loaded
    kLibraryMissing,  // the BLAS or compiler library (or one of its entries) could not be loaded
    kFailure,         // a call failed; `message` holds the library's text
  };
  Kind kind = Kind::kFailure;
  std::string message;
};

template <typename T>
using PlatformResult = base::Expected<T, PlatformError>;

using DevicePtr = std::uint64_t;
using ContextHandle = void*;
using BlasHandle = void*;
using ModuleHandle = void*;
using FunctionHandle = void*;

struct Dim3 {
  unsigned x = 1;
  unsigned y = 1;
  unsigned z = 1;
  friend bool operator==(const Dim3&, const Dim3&) = default;
};

// PTX and the lowered (linkable) name of each requested name expression.
struct CompiledProgram {
  std::string ptx;
  std::vector<std::string> lowered_names;
};

// Thread-safety: calls for one session come from one thread at a time; the
// implementation makes device 0's primary context current as needed.
class DevicePlatform {
 public:
  virtual ~DevicePlatform() = default;

  // Whether the driver library can be loaded (no driver call is made).
  virtual bool driver_available() = 0;

  // Initialises the driver and retains device 0's primary context, making it
  // current on the calling thread.
  virtual PlatformResult<ContextHandle> retain_primary_context() = 0;
  // REQUIRES: `context` came from retain_primary_context and is released once.
  virtual void release_primary_context(ContextHandle context) = 0;
  // Makes the context current on the calling thread.
  virtual PlatformResult<void> make_current(ContextHandle context) = 0;

  virtual PlatformResult<DevicePtr> allocate(std::size_t bytes) = 0;
  virtual void free(DevicePtr pointer) = 0;
  virtual PlatformResult<void> zero(DevicePtr pointer, std::size_t bytes) = 0;
  virtual PlatformResult<void> copy_to_device(DevicePtr target, const void* source,
                                              std::size_t bytes) = 0;
  virtual PlatformResult<void> copy_to_host(void* target, DevicePtr source,
                                            std::size_t bytes) = 0;
  virtual PlatformResult<void> synchronize() = 0;

  // A BLAS handle bound to the default stream of the current context.
  virtual PlatformResult<BlasHandle> create_blas() = 0;
  virtual void destroy_blas(BlasHandle handle) = 0;
  // Single-precision C = alpha * op(A) * op(B) + beta * C in column-major
  // storage, op being a transpose when its flag is set.
  virtual PlatformResult<void> sgemm(BlasHandle handle, bool transpose_a, bool transpose_b, int m,
                                     int n, int k, float alpha, DevicePtr a, int lda, DevicePtr b,
                                     int ldb, float beta, DevicePtr c, int ldc) = 0;

  // Compiles CUDA source with default options and no program name. A
  // compile error is a kFailure whose message is the compiler's log.
  virtual PlatformResult<CompiledProgram> compile(
      std::string_view source, std::span<const std::string_view> name_expressions) = 0;
  virtual PlatformResult<ModuleHandle> load_module(const std::string& ptx) = 0;
  virtual void unload_module(ModuleHandle module) = 0;
  virtual PlatformResult<FunctionHandle> function(ModuleHandle module, const std::string& name) = 0;
  // Enqueues a kernel on the default stream; `params` points at each
  // parameter's value, in the kernel's parameter order.
  virtual PlatformResult<void> launch(FunctionHandle function, Dim3 grid, Dim3 block,
                                      unsigned shared_bytes, std::span<void*> params) = 0;
};

}  // namespace mirldb::gpu
