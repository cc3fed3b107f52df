/*
 * Stores the cluster postings of one base as a single checksummed JSON file and reads them back.
 * record_base builds the body, wraps it with its digest, writes the file and then describes the
 * finished file by size and SHA-256 in the block it returns. load goes the other way, from the
 * envelope check to typed fields, and parse_postings stops at the first element of the wrong type.
 * A cluster is known only by its position, so order is kept in both directions. No state is held
 * between calls.
 */
#include "mirldb-core/src/storage/spann_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/src/coding.h"
#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/zstd_json.h"

namespace mirldb::storage::spann_store {

namespace fs = std::filesystem;


namespace {
// Goes into the body, the envelope and the returned block alike; since the body carries it,
// raising it also changes the body's digest.
constexpr std::uint64_t kSchemaVersion = 1;
}  // namespace

CoreResult<json::Value> record_base(const fs::path& path, const LoadedAnn& postings,
                                    bool durable) {
  return record_base(path, postings.algorithm, postings.postings, postings.dim,
                     postings.calibration_fingerprint, durable);
}

CoreResult<json::Value> record_base(const fs::path& path, const std::string& algorithm,
                                    const std::vector<std::vector<std::string>>& postings,
                                    std::uint64_t dim, std::uint64_t calibration_fingerprint,
                                    bool durable) {
  // Ids and clusters are copied in the order given, without sorting or removing duplicates. An
  // empty cluster stays as an empty list: {{"a", "b"}, {}} is stored as two clusters and counted
  // as 2.
  json::Array clusters;
  clusters.reserve(postings.size());
  for (const std::vector<std::string>& cluster : postings) {
    json::Array ids;
    ids.reserve(cluster.size());
    for (const std::string& id : cluster) ids.emplace_back(id);
    clusters.emplace_back(std::move(ids));
  }
  json::Value body(json::object_of(
      json::Member{"algorithm", json::Value(algorithm)},
      json::Member{"calibration_fingerprint", json::Value::from_u64(calibration_fingerprint)},
      json::Member{"dim", json::Value::from_u64(dim)},
      json::Member{"postings", json::Value(std::move(clusters))},
      json::Member{"schema_version", json::Value::from_u64(kSchemaVersion)}));
  const json::Value envelope = checksummed_body_payload(kSchemaVersion, std::move(body));
  RETURN_IF_ERROR(write_bytes_atomic(path, json::py_canonical_json(envelope), durable));
  // Size and digest are taken from the file after the write, so the block describes what is on
  // disk, not the buffer. If either step fails, the new file stays but no block is returned.
  struct stat st {};
  if (const int err = base::file::stat_path(path, st); err != 0) {
    return base::fail(corrupt("spann index base metadata failed: " + base::file::errno_text(err)));
  }
  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(path));
  return json::Value(json::Object{
      {"base", json::Value(json::Object{
                   {"calibration_fingerprint", json::Value::from_u64(calibration_fingerprint)},
                   {"cluster_count", json::Value::from_u64(postings.size())},
                   {"file_bytes", json::Value::from_u64(static_cast<std::uint64_t>(st.st_size))},
                   {"file_name", json::Value(base::file::file_name_utf8(path))},
                   {"sha256", json::Value(std::move(digest))},
               })},
      {"schema_version", json::Value::from_u64(kSchemaVersion)},
  });
}

// An absent member is an error, while an empty array is valid and gives zero clusters.
CoreResult<std::vector<std::vector<std::string>>> parse_postings(const json::Value* postings) {
  if (postings == nullptr || !postings->is_array()) {
    return base::fail(corrupt("spann index postings must be an array of clusters"));
  }
  std::vector<std::vector<std::string>> clusters;
  clusters.reserve(postings->as_array().size());
  for (const json::Value& cluster : postings->as_array()) {
    if (!cluster.is_array()) {
      return base::fail(corrupt("spann index cluster must be an array of chunk ids"));
    }
    std::vector<std::string>& ids = clusters.emplace_back();
    ids.reserve(cluster.as_array().size());
    for (const json::Value& id : cluster.as_array()) {
      if (!id.is_string()) return base::fail(corrupt("spann index chunk id must be a string"));
      ids.push_back(id.as_string());
    }
  }
  return clusters;
}

CoreResult<std::optional<LoadedAnn>> load(const fs::path& path) {
  struct stat st {};
  // A failed stat or a non-regular file gives an empty optional, not an error; a regular file that
  // breaks a check below fails.
  if (base::file::stat_path(path, st) != 0 || !S_ISREG(st.st_mode)) {
    return std::optional<LoadedAnn>();
  }
  ASSIGN_OR_RETURN(json::Value body, read_checksummed_body(path, "spann index"));
  if (!body.is_object()) {
    return base::fail(corrupt("spann index base body must be a JSON object"));
  }
  LoadedAnn ann;
  ann.algorithm = get_str(body, "algorithm").value_or("");
  // Only a negative dim is refused; an absent member or one of another kind leaves the default 0.
  if (const json::Value* dim = body.find("dim"); dim != nullptr) {
    if (dim->kind() == json::Kind::kNegative) {
      return base::fail(corrupt("spann index base has a negative dim"));
    }
    if (dim->kind() == json::Kind::kUnsigned) ann.dim = dim->as_u64();
  }
  // Required, unlike dim: a default of 0 could not be told from a stored fingerprint of 0.
  const std::optional<std::uint64_t> fingerprint = get_u64(body, "calibration_fingerprint");
  if (!fingerprint) {
    return base::fail(corrupt("spann index base is missing calibration_fingerprint"));
  }
  ann.calibration_fingerprint = *fingerprint;
  ASSIGN_OR_RETURN(ann.postings, parse_postings(body.find("postings")));
  return std::optional<LoadedAnn>(std::move(ann));
}

}  // namespace mirldb::storage::spann_store
