// Process-wide state of the quantized index library.
#pragma once

#include <atomic>
#include <cstdint>

namespace spindrel {

// Count of 32-row scan blocks that masked scans skipped because the mask
// allowed no row in them. Every thread's searches add to it; it is read and
// reset only for benchmarking.
inline std::atomic<std::uint64_t> BLOCKS_SKIPPED_BY_MASK{0};

}  // namespace spindrel
