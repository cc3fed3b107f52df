#include "mirldb-cloud-core/src/store_target.h"

#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/src/object_artifact_store.h"
#include "mirldb-cloud-core/src/s3_client.h"

namespace mirldb::cloud {

namespace {

constexpr std::string_view kObjectScheme = "s3://";

}  // namespace

StoreResult<StoreTarget> parse_store_target(std::string_view target) {
  if (target.starts_with(kObjectScheme)) {
    const std::string_view rest = target.substr(kObjectScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view bucket = rest.substr(0, slash);
    std::string_view prefix = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (bucket.empty()) {
      return base::fail(ArtifactStoreError::other("s3 target " + quote_text(target) +
                                                  " has no bucket; expected s3://bucket[/prefix]"));
    }
    // A request path of "/../key" or "/./key" is collapsed on its way to
    // the server and would address another bucket.
    if (bucket == "." || bucket == "..") {
      return base::fail(ArtifactStoreError::other(
          "s3 target " + quote_text(target) + " names no bucket; expected s3://bucket[/prefix]"));
    }
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return StoreTarget(ObjectTarget{std::string(bucket), std::string(prefix)});
  }
  if (target.empty()) {
    return base::fail(ArtifactStoreError::other(
        "target is empty; expected a local directory path or s3://bucket/prefix"));
  }
  if (target.find("://") != std::string_view::npos) {
    return base::fail(ArtifactStoreError::other(
        "unsupported target scheme in " + quote_text(target) +
        "; expected a local directory path or s3://bucket/prefix"));
  }
  return StoreTarget(LocalTarget{std::string(target)});
}

StoreResult<std::unique_ptr<ArtifactStore>> artifact_store_from_target(std::string_view target) {
  ASSIGN_OR_RETURN(StoreTarget parsed, parse_store_target(target));
  if (auto* object = std::get_if<ObjectTarget>(&parsed)) {
    auto config = s3_config_from_environment(aws_environment(), object->bucket);
    if (!config) return base::fail(ArtifactStoreError::other(std::move(config).error()));
    auto client = make_s3_client(std::move(config).value());
    if (!client) return base::fail(ArtifactStoreError::other(std::move(client).error()));
    return std::unique_ptr<ArtifactStore>(
        std::make_unique<ObjectArtifactStore>(object->prefix, std::move(client).value()));
  }
  // Flushed: a pull writes a store's own files through this end, and a
  // directory remote is a backup; neither may come back empty after a
  // power cut once the transfer has reported success.
  return std::unique_ptr<ArtifactStore>(
      std::make_unique<LocalArtifactStore>(std::get<LocalTarget>(parsed).root, true));
}

}  // namespace mirldb::cloud
