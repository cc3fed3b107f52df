// Whether a CUDA driver can be used by this process.
#pragma once

#include <span>
#include <string_view>

namespace mirldb::gpu {

// The file names tried, in order, when the driver library is loaded.
std::span<const std::string_view> driver_library_names();

// True when the CUDA driver library can be loaded. Nothing else is checked:
// no device is opened and no driver call is made, so a library without a
// usable device still gives true (the session build then fails). Computed on
// first use and shared by every caller for the life of the process;
// concurrent first callers wait for the one probe.
bool cuda_runtime_available();

}  // namespace mirldb::gpu
