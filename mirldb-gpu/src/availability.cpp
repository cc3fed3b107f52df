#include "mirldb-gpu/src/availability.h"

#include <dlfcn.h>

namespace mirldb::gpu {
namespace {

bool probe_driver() {
  void* handle = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) handle = dlopen("libcuda.so", RTLD_NOW | RTLD_LOCAL);
  // The handle stays open: the GPU path loads the same library again and the
  // process keeps it for its whole life anyway.
  return handle != nullptr;
}

}  // namespace

bool cuda_runtime_available() {
  static const bool available = probe_driver();
  return available;
}

}  // namespace mirldb::gpu
