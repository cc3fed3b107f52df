// ANN posting sidecar: which chunks belong to which coarse cluster, for one
// committed base generation, so a reopened index can adopt the clusters
// instead of running k-means again. No delta segments; no centres.
//
// File `g<N>.spann`: canonical JSON of the envelope
//   {"body": {"algorithm": <text, never interpreted>,
//             "calibration_fingerprint": <u64 of the quantized index>,
//             "dim": <vector dimension>,
//             "postings": [[chunk id, ...], ...],   one list per cluster
//             "schema_version": 1},
//    "body_sha256": <hex SHA-256 of the body's canonical JSON>,
//    "schema_version": 1}
// A file is valid when the envelope checks and the body has a non-negative
// integer fingerprint and postings that are lists of strings. The same input
// always gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage {

// ANN postings as stored: chunk ids per cluster, in cluster order.
struct LoadedAnn {
  std::string algorithm;
  std::vector<std::vector<std::string>> postings;
  std::uint64_t dim = 0;
  std::uint64_t calibration_fingerprint = 0;

  std::size_t cluster_count() const { return postings.size(); }

  friend bool operator==(const LoadedAnn&, const LoadedAnn&) = default;
};

}  // namespace mirldb::storage

namespace mirldb::storage::spann_store {

using LoadedAnn = storage::LoadedAnn;

// Writes the sidecar and returns the block the commit body pins as "spann":
// {"base": {"calibration_fingerprint", "cluster_count", "file_bytes",
// "file_name", "sha256"}, "schema_version": 1}.
CoreResult<json::Value> record_base(const std::filesystem::path& path, const LoadedAnn& postings,
                                    bool durable);
CoreResult<json::Value> record_base(const std::filesystem::path& path,
                                    const std::string& algorithm,
                                    const std::vector<std::vector<std::string>>& postings,
                                    std::uint64_t dim, std::uint64_t calibration_fingerprint,
                                    bool durable);

// The postings, or nothing when no regular file lies at `path`.
CoreResult<std::optional<LoadedAnn>> load(const std::filesystem::path& path);

// A body's "postings" member (null when absent) as lists of chunk ids.
CoreResult<std::vector<std::vector<std::string>>> parse_postings(const json::Value* postings);

}  // namespace mirldb::storage::spann_store
