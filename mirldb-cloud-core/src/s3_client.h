// S3Client: the ObjectClient over the S3 REST protocol, signed with our
// SigV4 and carried by our HTTP client, configured from "AWS_" variables.
//
// Wire choices: create-only puts send `If-None-Match: *` and conditional
// updates `If-Match: <etag>` (412 is already-exists for the first,
// precondition-failed for the second; 409 ConditionalRequestConflict is a
// lost race, precondition-failed). A plain copy ignores conditions, so
// copy-if-absent is a one-part multipart copy completed with
// `If-None-Match: *`. A 200 answer carrying <Error> is a failure. Every
// request says `Content-Type: application/octet-stream`. Keys arrive
// encoded already (they may hold a literal "%XX"), so the URL encodes them
// once more.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/expected.h"
#include "mirldb-cloud-core/src/object_client.h"
#include "mirldb-cloud-core/src/sigv4.h"

namespace mirldb::cloud {

struct S3Config {
  std::string bucket;
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] of the endpoint, default port left out
  std::string region;
  std::optional<sigv4::Credentials> credentials;  // none: requests go unsigned
  bool virtual_hosted = false;
  bool copy_if_absent = true;
  std::string ca_bundle;
};

// The process's environment variables whose names begin with "AWS_".
std::map<std::string, std::string> aws_environment();

// The configuration from the recognised "AWS_" variables and the bucket;
// the error is the text a user sees.
base::Expected<S3Config, std::string> s3_config_from_environment(
    const std::map<std::string, std::string>& environment, std::string_view bucket);

base::Expected<std::shared_ptr<ObjectClient>, std::string> make_s3_client(S3Config config);

}  // namespace mirldb::cloud
