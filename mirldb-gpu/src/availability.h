// Whether a CUDA driver can be used by this process.
#pragma once

namespace mirldb::gpu {

// True when the CUDA driver library can be loaded. Computed on first use and
// shared by every caller for the life of the process; concurrent first callers
// wait for the one probe.
bool cuda_runtime_available();

}  // namespace mirldb::gpu
