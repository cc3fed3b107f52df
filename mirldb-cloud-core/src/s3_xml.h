// The XML documents of the S3 protocol that the object store reads and
// writes: error bodies, upload ids, copy results and the part list that
// completes a multipart upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirldb::cloud::s3_xml {

struct ErrorBody {
  std::string code;
  std::string message;
};

// The <Error> document of a failed request (S3 can send one with status 200
// for copies and completions); none when the body is something else.
std::optional<ErrorBody> parse_error(std::string_view body);

// The ETag of the document a completed multipart upload answers with,
// whatever its root is called (servers differ); none when absent.
std::optional<std::string> parse_completed_etag(std::string_view body);

// The UploadId of an InitiateMultipartUploadResult; none when absent.
std::optional<std::string> parse_upload_id(std::string_view body);

// The ETag of a CopyPartResult or CopyObjectResult; none when absent.
std::optional<std::string> parse_copy_etag(std::string_view body);

// The CompleteMultipartUpload request naming each part's ETag in order
// (parts numbered from 1).
std::string render_complete(const std::vector<std::string>& part_etags);

}  // namespace mirldb::cloud::s3_xml
