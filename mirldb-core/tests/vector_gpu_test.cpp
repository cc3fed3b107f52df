#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "mirldb-core/src/vector/gpu.h"

namespace mirldb::vector {
namespace {

// Restores the variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(GpuScanEnabled, OnlyTheWordOffDisablesIt) {
  EnvGuard guard("MIRLDB_GPU_DIRECT_SPINDREL");
  unsetenv("MIRLDB_GPU_DIRECT_SPINDREL");
  EXPECT_TRUE(gpu_scan_enabled());
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {
      {"off", false},
      {"OFF", false},
      {" \tOfF\n ", false},
      {"\u3000off\u00a0", false},
      {"0", true},
      {"false", true},
      {"", true},
      {"of f", true},
      {"offf", true},
      {"\xff"
       "off",
       true},  // not valid UTF-8: treated as unset
  };
  for (const Case& c : cases) {
    setenv("MIRLDB_GPU_DIRECT_SPINDREL", c.value, 1);
    EXPECT_EQ(gpu_scan_enabled(), c.enabled) << '"' << c.value << '"';
  }
}

TEST(GpuSeam, NoDeviceBackendInThisBuild) {
  EXPECT_EQ(gpu_scan_backend(), nullptr);
  EXPECT_FALSE(cuda_runtime_available());
}

}  // namespace
}  // namespace mirldb::vector
