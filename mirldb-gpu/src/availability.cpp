#include "mirldb-gpu/src/availability.h"

#include <dlfcn.h>

#include <array>
#include <string>

namespace mirldb::gpu {
namespace {

constexpr std::array<std::string_view, 4> kDriverNames = {"libcuda.so.1", "libcuda.so",
                                                          "libnvcuda.so.1", "libnvcuda.so"};

bool probe_driver() {
  for (std::string_view name : kDriverNames) {
    // The handle stays open: the session build loads the same library again
    // and the process keeps it for its whole life anyway.
    if (dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> driver_library_names() { return kDriverNames; }

bool cuda_runtime_available() {
  static const bool available = probe_driver();
  return available;
}

}  // namespace mirldb::gpu
