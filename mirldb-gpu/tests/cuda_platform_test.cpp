/*
 * Exercises the CUDA platform layer on machines that may have no GPU. One test compiles the real
 * kernels with an NVRTC library found through Python, one points every library name at a file that
 * does not exist, and one pair checks a driver that loads but finds no device. That pair works
 * across processes: the outer test starts this same binary again with a changed library path, and
 * the inner test reports back through its exit code.
 */
#include "mirldb-gpu/src/cuda_platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>

#include "mirldb-gpu/src/availability.h"
#include "mirldb-gpu/src/kernels.h"
#include "mirldb-gpu/src/session.h"
#include "mirldb-gpu/tests/child_process.h"

namespace mirldb::gpu {
namespace {

// The NVRTC library of the `nvidia-cuda-nvrtc` wheel installed for the
// build's Python, or empty.
std::string wheel_nvrtc() {
  // Prints at most one path, the first in sorted order. Without the package the script exits
  // quietly, and its errors are discarded, so each kind of failure ends as an empty string.
  const std::string command = std::string(SPINDREL_PYTHON) +
                              " -c \"import glob, os\n"
                              "try:\n import nvidia\n"
                              "except ImportError:\n raise SystemExit(0)\n"
                              "for root in nvidia.__path__:\n"
                              " for p in sorted(glob.glob(os.path.join(root, '*', 'lib', "
                              "'libnvrtc.so*'))):\n"
                              "  print(p); raise SystemExit(0)\" 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

CudaPlatform::LibraryNames with_compiler(std::string path) {
  CudaPlatform::LibraryNames names = CudaPlatform::default_names();
  // Replaces only the compiler candidates; the driver and BLAS names keep their defaults.
  names.compiler = {std::move(path)};
  return names;
}

TEST(CudaPlatform, NvrtcCompilesTheKernelsAndResolvesTheirNames) {
  const std::string library = wheel_nvrtc();
  if (library.empty()) {
    GTEST_SKIP() << "the nvidia-cuda-nvrtc wheel is not installed for " << SPINDREL_PYTHON
                 << " (scripts/install-deps installs it), so the kernels cannot be compiled here";
  }
  // NVRTC opens its builtins library from its own directory; under a
  // sanitizer's dlopen interceptor that lookup fails, so load it first.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(library).parent_path())) {
    if (entry.path().filename().string().starts_with("libnvrtc-builtins.so")) {
      // The handle is never closed, so the library stays loaded for the compile below.
      dlopen(entry.path().c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
  }
  CudaPlatform platform(with_compiler(library));
  auto compiled = platform.compile(kernel_source(), kKernelNames);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  ASSERT_EQ(compiled->lowered_names.size(), kKernelNames.size());
  for (std::size_t i = 0; i < kKernelNames.size(); ++i) {
    // Lowered names must equal the plain ones, which holds only for kernels without C++ name
    // mangling.
    EXPECT_EQ(compiled->lowered_names[i], kKernelNames[i]);
    // The leading ".entry " and the closing "(" force a whole-name match, so a kernel whose name
    // merely starts the same way does not count.
    EXPECT_NE(compiled->ptx.find(".entry " + std::string(kKernelNames[i]) + "("),
              std::string::npos)
        << kKernelNames[i];
  }

  // A compile error comes back as the compiler's log.
  const std::string_view broken = "extern \"C\" __global__ void k(float* x) { x[0] = y; }";
  const std::string_view name[] = {"k"};
  auto failed = platform.compile(broken, name);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, PlatformError::Kind::kFailure);
  EXPECT_NE(failed.error().message.find("\"y\" is undefined"), std::string::npos)
      << failed.error().message;
}

TEST(CudaPlatform, MissingLibrariesAreReportedAsMissing) {
  CudaPlatform::LibraryNames names;
  names.driver = {"libmirldb-no-such-driver.so"};
  names.blas = {"libmirldb-no-such-blas.so"};
  names.compiler = {"libmirldb-no-such-nvrtc.so"};
  CudaPlatform platform(names);
  EXPECT_FALSE(platform.driver_available());
  EXPECT_EQ(platform.retain_primary_context().error().kind, PlatformError::Kind::kDriverMissing);
  EXPECT_EQ(platform.create_blas().error().kind, PlatformError::Kind::kLibraryMissing);
  // Even an empty source with no names must report the missing library.
  EXPECT_EQ(platform.compile("", {}).error().kind, PlatformError::Kind::kLibraryMissing);
  std::vector<std::uint64_t> ids = {1};
  // The shapes agree (a 1 x 1 rotation, one id, one row of one value), so the input checks pass
  // and the missing driver is what gets reported.
  auto built =
      GpuScanSession::build(platform, std::vector<float>{1}, ids, std::vector<float>{1}, 1);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(),
            (GpuScanError{GpuScanError::Kind::kUnavailable, "no CUDA driver library"}));
}

// With the stand-in driver on the library path: the probe is true and the
// build fails on cuInit as a device error.
TEST(FakeDriverChild, ProbeTrueBuildFails) {
  // In an ordinary run of the whole binary this test skips, since the library path has not been
  // prepared.
  if (!testing::in_child()) GTEST_SKIP() << "runs in a child process";
  ASSERT_TRUE(cuda_runtime_available());
  // Ids 0 to 299 with 300 one-value rows and a 1 x 1 rotation are consistent, so the failure comes
  // from the driver and not from kInvalid.
  std::vector<std::uint64_t> ids(300);
  std::iota(ids.begin(), ids.end(), 0);
  auto built = GpuScanSession::build(cuda_platform(), std::vector<float>{1}, ids,
                                     std::vector<float>(300, 1.0f), 1);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), (GpuScanError{GpuScanError::Kind::kDevice,
                                         "cuInit: no CUDA-capable device is detected"}));
  // Reached only if no assertion returned early. A recorded failure makes the macro do nothing,
  // and gtest then exits with its own code.
  MIRLDB_GPU_FINISH_CHILD();
}

TEST(CudaPlatform, AStandInDriverWithoutDeviceMakesTheBuildFailNotUnavailable) {
  // The dynamic loader reads LD_LIBRARY_PATH at program start, so it has to be set before the
  // exec; setting it in this process would not change later lookups.
  const testing::ChildResult child = testing::run_test_in_child(
      "FakeDriverChild.ProbeTrueBuildFails", {{"LD_LIBRARY_PATH", SPINDREL_FAKE_DRIVER_DIR}});
  // Comparing with 42 instead of 0 also catches a child that skipped its test.
  EXPECT_EQ(child.exit_code, testing::kChildPassed) << child.stderr_text;
  EXPECT_EQ(child.stderr_text, "");  // errors are never printed
}

}  // namespace
}  // namespace mirldb::gpu
