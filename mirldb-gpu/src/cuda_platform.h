// The device interface over the CUDA driver, cuBLAS and NVRTC, each loaded
// with the dynamic loader on first use. The few entry points and codes used
// are declared here by hand; no CUDA header is needed to build or run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirldb-gpu/src/platform.h"

namespace mirldb::gpu {

// A library opened by name, with its entries resolved by the loader.
class LoadedLibrary {
 public:
  // The first of `names` that opens, or nothing.
  static std::unique_ptr<LoadedLibrary> open_first(const std::vector<std::string>& names);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // The entry `symbol`, or null when the library lacks it.
  void* entry(const char* symbol) const;
  const std::string& name() const { return name_; }

 private:
  LoadedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

struct DriverEntries;
struct BlasEntries;
struct CompilerEntries;

// Thread-safety: each library is loaded once, under a once-flag; the calls
// themselves are the libraries' own, which are thread-safe.
class CudaPlatform final : public DevicePlatform {
 public:
  // Where each library is looked for: the dynamic loader's search order over
  // the given file names or paths, first match wins.
  struct LibraryNames {
    std::vector<std::string> driver;
    std::vector<std::string> blas;
    std::vector<std::string> compiler;
  };
  static LibraryNames default_names();

  explicit CudaPlatform(LibraryNames names = default_names());
  ~CudaPlatform() override;

  bool driver_available() override;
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
  const DriverEntries* driver();
  const BlasEntries* blas();
  const CompilerEntries* compiler();

  LibraryNames names_;
  std::once_flag driver_once_;
  std::once_flag blas_once_;
  std::once_flag compiler_once_;
  std::unique_ptr<DriverEntries> driver_;
  std::unique_ptr<BlasEntries> blas_;
  std::unique_ptr<CompilerEntries> compiler_;
};

// The process's CUDA platform with the default library names.
DevicePlatform& cuda_platform();

}  // namespace mirldb::gpu
