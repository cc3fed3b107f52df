// The scan's device kernels, as CUDA source compiled at run time, and the
// constants that the host side shares with them.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace mirldb::gpu {

inline constexpr unsigned kThreadsPerBlock = 256;
inline constexpr std::size_t kRowsPerChunk = 2048;
// The score of a taken or missing candidate: the lowest finite float.
inline constexpr float kNegSentinel = std::numeric_limits<float>::lowest();
// A slot that names no row; always ranks worst.
inline constexpr std::uint32_t kUintInvalid = 0xffffffffu;
// The fused top-k puts the query count in the grid's second dimension.
inline constexpr std::size_t kFusedQueryLimit = 65536;

// Dynamic shared memory of each launch: candidate scores and slots, and for
// chunk_topk the chunk's scores ahead of them.
inline constexpr unsigned kCandidateSharedBytes = kThreadsPerBlock * (4 + 4);
inline constexpr unsigned kChunkSharedBytes = kRowsPerChunk * 4 + kCandidateSharedBytes;

inline constexpr std::string_view kTopkArgmax = "topk_argmax";
inline constexpr std::string_view kScatterRows = "scatter_rows";
inline constexpr std::string_view kChunkTopk = "chunk_topk";
inline constexpr std::string_view kMergeTopk = "merge_topk";
inline constexpr std::array<std::string_view, 4> kKernelNames = {kTopkArgmax, kScatterRows,
                                                                 kChunkTopk, kMergeTopk};

// The four kernels, compiled with default options.
std::string_view kernel_source();

}  // namespace mirldb::gpu
