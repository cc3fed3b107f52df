/*
 * Reaches the CUDA driver, cuBLAS and NVRTC through dlopen and dlsym, so nothing here links
 * against them. Each library has a table of function pointers, filled once on first need and then
 * shared by later calls; a library that could not be used stays unavailable for that platform
 * object. The device methods fetch their table, report a missing library as its own kind of error,
 * and turn nonzero result codes into messages. A context must be retained and current before
 * memory, BLAS or module work. Kernels go from compile to load_module, function and launch, and
 * all stream work uses the null stream.
 */
#include "mirldb-gpu/src/cuda_platform.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "mirldb-gpu/src/availability.h"

namespace mirldb::gpu {

// Our declarations of the few entry points used, by the libraries' C ABI.
// Result codes are plain ints; 0 is success in all three libraries.
namespace {

using CuResult = int;
using CuDevice = int;
using CuContext = void*;
using CuModule = void*;
using CuFunction = void*;
using CuStream = void*;
using CuDevicePtr = unsigned long long;
using BlasStatus = int;
using RtcResult = int;
using RtcProgram = void*;

// These match cuBLAS's operation enum: 0 uses the matrix as stored, 1 transposes it.
constexpr int kBlasOpN = 0;
constexpr int kBlasOpT = 1;

// Fn is deduced from the table field, so the field's declared signature is what later calls use;
// nothing checks it against the library. An absent symbol leaves the target null, which has to be
// tested before use.
template <typename Fn>
void bind(const LoadedLibrary& library, Fn*& target, const char* symbol) {
  target = reinterpret_cast<Fn*>(library.entry(symbol));
}

// The fallback is looked up only when the preferred symbol is absent, and both must share one
// signature.
template <typename Fn>
void bind_first(const LoadedLibrary& library, Fn*& target, const char* symbol,
                const char* fallback) {
  bind(library, target, symbol);
  if (target == nullptr) bind(library, target, fallback);
}

PlatformError failure(std::string message) {
  return PlatformError{PlatformError::Kind::kFailure, std::move(message)};
}

// The symbol text is the label given to the call, so it can lack the _v2 suffix that was actually
// looked up.
PlatformError missing_entry(const LoadedLibrary& library, const char* symbol) {
  return failure(library.name() + " lacks " + symbol);
}

}  // namespace

// A driver table is accepted even when some entries are null. Each use goes through call(), so a
// missing entry fails only the operation that needs it.
struct DriverEntries {
  std::unique_ptr<LoadedLibrary> library;
  CuResult (*init)(unsigned) = nullptr;
  CuResult (*device_get)(CuDevice*, int) = nullptr;
  CuResult (*primary_retain)(CuContext*, CuDevice) = nullptr;
  CuResult (*primary_release)(CuDevice) = nullptr;
  CuResult (*set_current)(CuContext) = nullptr;
  CuResult (*mem_alloc)(CuDevicePtr*, std::size_t) = nullptr;
  CuResult (*mem_free)(CuDevicePtr) = nullptr;
  CuResult (*memset_d8)(CuDevicePtr, unsigned char, std::size_t) = nullptr;
  CuResult (*copy_htod)(CuDevicePtr, const void*, std::size_t) = nullptr;
  CuResult (*copy_dtoh)(void*, CuDevicePtr, std::size_t) = nullptr;
  CuResult (*stream_sync)(CuStream) = nullptr;
  CuResult (*module_load_data)(CuModule*, const void*) = nullptr;
  CuResult (*module_unload)(CuModule) = nullptr;
  CuResult (*module_function)(CuFunction*, CuModule, const char*) = nullptr;
  // The arguments are the function, the grid in x, y and z, the block in x, y and z, shared memory
  // bytes, stream, parameter pointers and extra options.
  CuResult (*launch_kernel)(CuFunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                            unsigned, CuStream, void**, void**) = nullptr;
  CuResult (*error_string)(CuResult, const char**) = nullptr;

  // Falls back to the number when the driver cannot supply text, so code 100 from cuInit would
  // then read "cuInit failed with CUDA error 100".
  PlatformError error(const char* call, CuResult code) const {
    const char* text = nullptr;
    if (error_string == nullptr || error_string(code, &text) != 0 || text == nullptr) {
      return failure(std::string(call) + " failed with CUDA error " + std::to_string(code));
    }
    return failure(std::string(call) + ": " + text);
  }

  // Checks that `entry` is bound and calls it.
  template <typename Fn, typename... Args>
  PlatformResult<void> call(const char* symbol, Fn* entry, Args... args) const {
    if (entry == nullptr) return base::fail(missing_entry(*library, symbol));
    const CuResult code = entry(args...);
    if (code != 0) return base::fail(error(symbol, code));
    return {};
  }
};

// Only status_string may be null in a published table; blas() rejects a library that lacks one of
// the other entries, so callers use those unchecked.
struct BlasEntries {
  std::unique_ptr<LoadedLibrary> library;
  BlasStatus (*create)(void**) = nullptr;
  BlasStatus (*destroy)(void*) = nullptr;
  BlasStatus (*set_stream)(void*, CuStream) = nullptr;
  // The two scalars, alpha and beta, are passed by address, while the matrix pointers carry device
  // addresses that the host must not dereference.
  BlasStatus (*sgemm)(void*, int, int, int, int, int, const float*, const float*, int, const float*,
                      int, const float*, float*, int) = nullptr;
  const char* (*status_string)(BlasStatus) = nullptr;

  PlatformError error(const char* call, BlasStatus code) const {
    const char* text = status_string != nullptr ? status_string(code) : nullptr;
    return failure(std::string(call) + ": " +
                   (text != nullptr ? std::string(text) : "cuBLAS status " + std::to_string(code)));
  }
};

// Published only when complete() holds, which is why compile() and error() call the entries
// without null checks.
struct CompilerEntries {
  std::unique_ptr<LoadedLibrary> library;
  RtcResult (*create)(RtcProgram*, const char*, const char*, int, const char* const*,
                      const char* const*) = nullptr;
  RtcResult (*add_name)(RtcProgram, const char*) = nullptr;
  RtcResult (*compile)(RtcProgram, int, const char* const*) = nullptr;
  RtcResult (*log_size)(RtcProgram, std::size_t*) = nullptr;
  RtcResult (*log)(RtcProgram, char*) = nullptr;
  RtcResult (*ptx_size)(RtcProgram, std::size_t*) = nullptr;
  RtcResult (*ptx)(RtcProgram, char*) = nullptr;
  RtcResult (*lowered_name)(RtcProgram, const char*, const char**) = nullptr;
  RtcResult (*destroy)(RtcProgram*) = nullptr;
  const char* (*error_string)(RtcResult) = nullptr;

  bool complete() const {
    return create && add_name && compile && log_size && log && ptx_size && ptx && lowered_name &&
           destroy && error_string;
  }
  PlatformError error(const char* call, RtcResult code) const {
    const char* text = error_string(code);
    return failure(std::string(call) + ": " + (text != nullptr ? text : std::to_string(code)));
  }
};

// Returns the first name that loads, or null when none does. RTLD_NOW resolves symbols at once, so
// a library with unmet dependencies fails here and the next name gets its turn, rather than
// failing in a later call.
std::unique_ptr<LoadedLibrary> LoadedLibrary::open_first(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle, name));
    }
  }
  return nullptr;
}

LoadedLibrary::~LoadedLibrary() {
  // Libraries stay loaded: a CUDA library may keep threads or handlers that
  // outlive any one user, and unloading buys nothing in a long process.
  (void)handle_;
}

// Gives null when the library does not export the symbol.
void* LoadedLibrary::entry(const char* symbol) const { return dlsym(handle_, symbol); }

// Order is preference: the unversioned name wins, then newer versions before older ones. The
// driver names come from the availability probe's list, so both look for the same files.
CudaPlatform::LibraryNames CudaPlatform::default_names() {
  LibraryNames names;
  for (std::string_view name : driver_library_names()) names.driver.emplace_back(name);
  names.blas = {"libcublas.so", "libcublas.so.13", "libcublas.so.12", "libcublas.so.11"};
  names.compiler = {"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2",
                    "libnvrtc.so.11.1", "libnvrtc.so.11.0"};
  return names;
}

CudaPlatform::CudaPlatform(LibraryNames names) : names_(std::move(names)) {}
CudaPlatform::~CudaPlatform() = default;

// Concurrent first callers wait for one attempt. If no driver opens, driver_ stays null and later
// calls do not try again, even if a library has appeared since.
const DriverEntries* CudaPlatform::driver() {
  std::call_once(driver_once_, [&] {
    auto library = LoadedLibrary::open_first(names_.driver);
    if (!library) return;
    auto d = std::make_unique<DriverEntries>();
    bind(*library, d->init, "cuInit");
    bind(*library, d->device_get, "cuDeviceGet");
    bind(*library, d->primary_retain, "cuDevicePrimaryCtxRetain");
    bind_first(*library, d->primary_release, "cuDevicePrimaryCtxRelease_v2",
               "cuDevicePrimaryCtxRelease");
    bind(*library, d->set_current, "cuCtxSetCurrent");
    // The CUDA header maps the plain names to these _v2 symbols by macro. A dlsym lookup bypasses
    // that, so the suffix must be spelled out to get the entries with 64-bit sizes and addresses.
    bind(*library, d->mem_alloc, "cuMemAlloc_v2");
    bind(*library, d->mem_free, "cuMemFree_v2");
    bind(*library, d->memset_d8, "cuMemsetD8_v2");
    bind(*library, d->copy_htod, "cuMemcpyHtoD_v2");
    bind(*library, d->copy_dtoh, "cuMemcpyDtoH_v2");
    bind(*library, d->stream_sync, "cuStreamSynchronize");
    bind(*library, d->module_load_data, "cuModuleLoadData");
    bind(*library, d->module_unload, "cuModuleUnload");
    bind(*library, d->module_function, "cuModuleGetFunction");
    bind(*library, d->launch_kernel, "cuLaunchKernel");
    bind(*library, d->error_string, "cuGetErrorString");
    // The move comes after the last bind because the binds dereference the local pointer.
    d->library = std::move(library);
    driver_ = std::move(d);
  });
  return driver_.get();
}

// Loads cuBLAS on the same once-only terms as the driver, but null here means either that no
// library opened or that the opened one lacked a required entry.
const BlasEntries* CudaPlatform::blas() {
  std::call_once(blas_once_, [&] {
    auto library = LoadedLibrary::open_first(names_.blas);
    if (!library) return;
    auto b = std::make_unique<BlasEntries>();
    bind(*library, b->create, "cublasCreate_v2");
    bind(*library, b->destroy, "cublasDestroy_v2");
    bind(*library, b->set_stream, "cublasSetStream_v2");
    bind(*library, b->sgemm, "cublasSgemm_v2");
    bind(*library, b->status_string, "cublasGetStatusString");
    // Returning early drops the table, and no further library name is tried.
    if (!b->create || !b->destroy || !b->set_stream || !b->sgemm) return;
    b->library = std::move(library);
    blas_ = std::move(b);
  });
  return blas_.get();
}

const CompilerEntries* CudaPlatform::compiler() {
  std::call_once(compiler_once_, [&] {
    auto library = LoadedLibrary::open_first(names_.compiler);
    if (!library) return;
    auto c = std::make_unique<CompilerEntries>();
    bind(*library, c->create, "nvrtcCreateProgram");
    bind(*library, c->add_name, "nvrtcAddNameExpression");
    bind(*library, c->compile, "nvrtcCompileProgram");
    bind(*library, c->log_size, "nvrtcGetProgramLogSize");
    bind(*library, c->log, "nvrtcGetProgramLog");
    bind(*library, c->ptx_size, "nvrtcGetPTXSize");
    bind(*library, c->ptx, "nvrtcGetPTX");
    bind(*library, c->lowered_name, "nvrtcGetLoweredName");
    bind(*library, c->destroy, "nvrtcDestroyProgram");
    bind(*library, c->error_string, "nvrtcGetErrorString");
    // One missing entry makes the whole compiler unavailable, so a compile cannot stop halfway for
    // want of a function.
    if (!c->complete()) return;
    c->library = std::move(library);
    compiler_ = std::move(c);
  });
  return compiler_.get();
}

namespace {

PlatformError driver_missing() {
  return PlatformError{PlatformError::Kind::kDriverMissing, "no CUDA driver library"};
}

// A separate kind lets callers tell an absent library from a failed call. It also covers a library
// that opened but lacked entries.
PlatformError library_missing(const char* what) {
  return PlatformError{PlatformError::Kind::kLibraryMissing, std::string("no usable ") + what};
}

}  // namespace

// True means the library opened; individual entries may still be missing and no device has been
// looked for.
bool CudaPlatform::driver_available() { return driver() != nullptr; }

// Initialises the driver, retains the primary context of device 0 and makes it current on the
// calling thread. The driver counts retains, so each success needs one matching
// release_primary_context.
PlatformResult<ContextHandle> CudaPlatform::retain_primary_context() {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  // Other driver calls fail until cuInit has run; repeating it on a later retain is harmless.
  RETURN_IF_ERROR(d->call("cuInit", d->init, 0u));
  CuDevice device = 0;
  RETURN_IF_ERROR(d->call("cuDeviceGet", d->device_get, &device, 0));
  CuContext context = nullptr;
  RETURN_IF_ERROR(d->call("cuDevicePrimaryCtxRetain", d->primary_retain, &context, device));
  // Without the release here, a failed switch would leave a retain that the caller, having
  // received no handle, could not give back.
  if (auto current = d->call("cuCtxSetCurrent", d->set_current, context); !current) {
    // Ignored: the retain is undone on a path that already failed.
    (void)d->call("cuDevicePrimaryCtxRelease", d->primary_release, device);
    return base::fail(current.error());
  }
  return context;
}

// The handle is unused because the driver releases a primary context by device, and
// retain_primary_context uses device 0.
void CudaPlatform::release_primary_context(ContextHandle) {
  const DriverEntries* d = driver();
  if (d == nullptr) return;
  // Ignored: nothing can be done about a failed release while tearing down.
  (void)d->call("cuDevicePrimaryCtxRelease", d->primary_release, CuDevice{0});
}

// The current context is per thread, so a thread other than the one that retained it must call
// this before using memory, modules or launches.
PlatformResult<void> CudaPlatform::make_current(ContextHandle context) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  return d->call("cuCtxSetCurrent", d->set_current, static_cast<CuContext>(context));
}

// The memory belongs to the caller until passed to free, and its contents are undefined until
// written.
PlatformResult<DevicePtr> CudaPlatform::allocate(std::size_t bytes) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  CuDevicePtr pointer = 0;
  // A zero-byte request still gets a distinct allocation.
  RETURN_IF_ERROR(d->call("cuMemAlloc", d->mem_alloc, &pointer, bytes == 0 ? 1 : bytes));
  return static_cast<DevicePtr>(pointer);
}

// Zero is accepted and ignored, so an owner can release a pointer it never filled.
void CudaPlatform::free(DevicePtr pointer) {
  const DriverEntries* d = driver();
  if (d == nullptr || pointer == 0) return;
  // Ignored: a failed free while releasing leaves nothing to do.
  (void)d->call("cuMemFree", d->mem_free, static_cast<CuDevicePtr>(pointer));
}

// The driver check comes before the empty shortcut, so even a zero-byte request fails without a
// driver. The copies below keep the same order.
PlatformResult<void> CudaPlatform::zero(DevicePtr pointer, std::size_t bytes) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  if (bytes == 0) return {};
  return d->call("cuMemsetD8", d->memset_d8, static_cast<CuDevicePtr>(pointer),
                 static_cast<unsigned char>(0), bytes);
}

// The source may be reused once this returns, because the driver has read it or staged a copy by
// then.
PlatformResult<void> CudaPlatform::copy_to_device(DevicePtr target, const void* source,
                                                  std::size_t bytes) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  if (bytes == 0) return {};
  return d->call("cuMemcpyHtoD", d->copy_htod, static_cast<CuDevicePtr>(target), source, bytes);
}

// The copy takes its place behind earlier work on the null stream, so results of a preceding
// launch or sgemm are included. A failed copy returns before the final wait.
PlatformResult<void> CudaPlatform::copy_to_host(void* target, DevicePtr source, std::size_t bytes) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  if (bytes == 0) return {};
  RETURN_IF_ERROR(
      d->call("cuMemcpyDtoH", d->copy_dtoh, target, static_cast<CuDevicePtr>(source), bytes));
  return d->call("cuStreamSynchronize", d->stream_sync, static_cast<CuStream>(nullptr));
}

// Blocks until work queued by launch and sgemm has finished. Errors raised while a kernel runs can
// first show up here, since launching only queues it.
PlatformResult<void> CudaPlatform::synchronize() {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  return d->call("cuStreamSynchronize", d->stream_sync, static_cast<CuStream>(nullptr));
}

// The cuBLAS handle is tied to the context current at creation, so that context must be set first
// and must outlive the handle. The caller gives it back through destroy_blas.
PlatformResult<BlasHandle> CudaPlatform::create_blas() {
  const BlasEntries* b = blas();
  if (b == nullptr) return base::fail(library_missing("cuBLAS library"));
  void* handle = nullptr;
  if (const BlasStatus code = b->create(&handle); code != 0) {
    return base::fail(b->error("cublasCreate", code));
  }
  // Selecting the null stream keeps BLAS work in order with kernels and copies, with no extra
  // synchronisation between them.
  if (const BlasStatus code = b->set_stream(handle, nullptr); code != 0) {
    // Ignored: the handle is discarded on a path that already failed.
    (void)b->destroy(handle);
    return base::fail(b->error("cublasSetStream", code));
  }
  return handle;
}

void CudaPlatform::destroy_blas(BlasHandle handle) {
  const BlasEntries* b = blas();
  if (b == nullptr || handle == nullptr) return;
  // Ignored: nothing can be done about a failed destroy while tearing down.
  (void)b->destroy(handle);
}

// Computes C = alpha * op(A) * op(B) + beta * C on column-major matrices, where op(A) is m by k,
// op(B) is k by n and C is m by n. Leading dimensions count floats, not bytes. With m=2, k=4 and
// transpose_a set, A is stored as 4 by 2, so lda must be at least 4. Success means the work was
// queued, not finished.
PlatformResult<void> CudaPlatform::sgemm(BlasHandle handle, bool transpose_a, bool transpose_b,
                                         int m, int n, int k, float alpha, DevicePtr a, int lda,
                                         DevicePtr b_ptr, int ldb, float beta, DevicePtr c,
                                         int ldc) {
  const BlasEntries* b = blas();
  if (b == nullptr) return base::fail(library_missing("cuBLAS library"));
  // Passing addresses of the local alpha and beta works because a new cuBLAS handle reads scalars
  // from host memory during the call.
  const BlasStatus code =
      b->sgemm(handle, transpose_a ? kBlasOpT : kBlasOpN, transpose_b ? kBlasOpT : kBlasOpN, m, n,
               k, &alpha, reinterpret_cast<const float*>(a), lda,
               reinterpret_cast<const float*>(b_ptr), ldb, &beta, reinterpret_cast<float*>(c), ldc);
  if (code != 0) return base::fail(b->error("cublasSgemm", code));
  return {};
}

// Turns source text into PTX plus one lowered name per expression, in the order given. NVRTC
// requires expressions to be added before compiling, and lowered names can be read only after
// compiling and before the program is destroyed.
PlatformResult<CompiledProgram> CudaPlatform::compile(
    std::string_view source, std::span<const std::string_view> name_expressions) {
  const CompilerEntries* c = compiler();
  if (c == nullptr) return base::fail(library_missing("NVRTC library"));
  // A string_view need not end in NUL, which the C interface relies on.
  const std::string text(source);
  RtcProgram program = nullptr;
  if (const RtcResult code = c->create(&program, text.c_str(), nullptr, 0, nullptr, nullptr);
      code != 0) {
    return base::fail(c->error("nvrtcCreateProgram", code));
  }
  // The program is destroyed on every path out.
  struct ProgramGuard {
    // The guard is set up only after creation succeeds, so a failed create has nothing to destroy.
    // It keeps the program's address because nvrtcDestroyProgram takes a pointer to the handle.
    const CompilerEntries* c;
    RtcProgram* program;
    ~ProgramGuard() { (void)c->destroy(program); }
  } guard{c, &program};

  // The copies provide terminated strings and stay alive for the later lookup, which must use the
  // same text that was registered.
  std::vector<std::string> names(name_expressions.begin(), name_expressions.end());
  for (const std::string& name : names) {
    if (const RtcResult code = c->add_name(program, name.c_str()); code != 0) {
      return base::fail(c->error("nvrtcAddNameExpression", code));
    }
  }
  // On failure the compiler's log becomes the message, since it says more than the status code.
  // The status text is used only when the log is empty or cannot be read.
  if (const RtcResult code = c->compile(program, 0, nullptr); code != 0) {
    std::size_t size = 0;
    std::string log;
    if (c->log_size(program, &size) == 0 && size > 0) {
      // The reported size includes the terminating NUL, so a log of "error" plus newline and NUL
      // is trimmed below to "error".
      log.resize(size);
      if (c->log(program, log.data()) != 0) log.clear();
      while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    }
    return base::fail(failure(log.empty() ? c->error("nvrtcCompileProgram", code).message : log));
  }
  CompiledProgram out;
  std::size_t size = 0;
  if (const RtcResult code = c->ptx_size(program, &size); code != 0) {
    return base::fail(c->error("nvrtcGetPTXSize", code));
  }
  out.ptx.resize(size);
  if (const RtcResult code = c->ptx(program, out.ptx.data()); code != 0) {
    return base::fail(c->error("nvrtcGetPTX", code));
  }
  // The size counts the terminating NUL; the module loader wants it present
  // after the text, which std::string keeps.
  while (!out.ptx.empty() && out.ptx.back() == '\0') out.ptx.pop_back();
  // The lowered text is owned by the program, so it is copied before the guard runs. A null result
  // becomes an empty string, which keeps positions in step with the expressions.
  for (const std::string& name : names) {
    const char* lowered = nullptr;
    if (const RtcResult code = c->lowered_name(program, name.c_str(), &lowered); code != 0) {
      return base::fail(c->error("nvrtcGetLoweredName", code));
    }
    out.lowered_names.emplace_back(lowered != nullptr ? lowered : "");
  }
  return out;
}

// cuModuleLoadData receives no length and finds the end of the PTX by its NUL, hence c_str(). The
// module is loaded into the current context.
PlatformResult<ModuleHandle> CudaPlatform::load_module(const std::string& ptx) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  CuModule module = nullptr;
  RETURN_IF_ERROR(d->call("cuModuleLoadData", d->module_load_data, &module,
                          static_cast<const void*>(ptx.c_str())));
  return static_cast<ModuleHandle>(module);
}

// Function handles taken from the module are invalid afterwards, so queued launches should be
// finished first.
void CudaPlatform::unload_module(ModuleHandle module) {
  const DriverEntries* d = driver();
  if (d == nullptr || module == nullptr) return;
  // Ignored: nothing can be done about a failed unload while tearing down.
  (void)d->call("cuModuleUnload", d->module_unload, static_cast<CuModule>(module));
}

// The lookup needs the name as it appears in the PTX, so a C++ kernel is found by its entry in
// lowered_names, not by its source expression. The handle has no release of its own; it lives as
// long as the module.
PlatformResult<FunctionHandle> CudaPlatform::function(ModuleHandle module,
                                                      const std::string& name) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  CuFunction function = nullptr;
  RETURN_IF_ERROR(d->call("cuModuleGetFunction", d->module_function, &function,
                          static_cast<CuModule>(module), name.c_str()));
  return static_cast<FunctionHandle>(function);
}

// The grid counts blocks and the block counts threads: grid.x of 4 with block.x of 256 runs 1024
// threads along x. Each params element points to one argument, in kernel order. The driver copies
// the values during the call, so they may go out of scope on return, but device buffers must live
// until the kernel finishes.
PlatformResult<void> CudaPlatform::launch(FunctionHandle function, Dim3 grid, Dim3 block,
                                          unsigned shared_bytes, std::span<void*> params) {
  const DriverEntries* d = driver();
  if (d == nullptr) return base::fail(driver_missing());
  return d->call("cuLaunchKernel", d->launch_kernel, static_cast<CuFunction>(function), grid.x,
                 grid.y, grid.z, block.x, block.y, block.z, shared_bytes,
                 static_cast<CuStream>(nullptr), params.data(), static_cast<void**>(nullptr));
}

// The local static is constructed once, even with concurrent first callers, so they share the same
// library tables.
DevicePlatform& cuda_platform() {
  // Never destroyed: sessions held by static objects may outlive it.
  static CudaPlatform* platform = new CudaPlatform();
  return *platform;
}

}  // namespace mirldb::gpu
