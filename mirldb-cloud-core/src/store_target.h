// Target strings: how a caller names the far end of a transfer.
//
//   s3://bucket[/prefix]   an object store (prefix stripped of outer "/")
//   anything with "://"    refused (other schemes, S3:// included)
//   ""                     refused: it would name the working directory
//   anything else          a local directory, taken verbatim
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mirldb-cloud-core/src/artifact_store.h"
#include "mirldb-cloud-core/src/error.h"

namespace mirldb::cloud {

struct LocalTarget {
  std::string root;
  friend bool operator==(const LocalTarget&, const LocalTarget&) = default;
};

struct ObjectTarget {
  std::string bucket;
  std::string prefix;
  friend bool operator==(const ObjectTarget&, const ObjectTarget&) = default;
};

using StoreTarget = std::variant<LocalTarget, ObjectTarget>;

// The grammar alone, with no file or network access.
StoreResult<StoreTarget> parse_store_target(std::string_view target);

// Opens the store a target names. An object store's client is configured
// from the "AWS_" environment variables and the target's bucket; nothing is
// sent over the network until the first operation.
StoreResult<std::unique_ptr<ArtifactStore>> artifact_store_from_target(std::string_view target);

}  // namespace mirldb::cloud
