// Request signing for S3-compatible stores (signature version 4, header
// form, as S3 computes it: the path is taken as sent, not normalized or
// encoded again).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirldb::cloud::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The payload hash that tells the store the body is not signed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Request {
  std::string method;
  std::string host;        // as sent in the Host header (port only when not default)
  std::string path;        // already percent-encoded, starting with "/"
  std::string query;       // already percent-encoded "a=b&c=" form, or empty
  Headers headers;         // every header to sign besides host and the x-amz-* below
  std::string payload_sha256;  // lower-case hex, or kUnsignedPayload
};

// RFC 3986 percent-encoding: every byte but A-Z a-z 0-9 - . _ ~ (and "/"
// when `keep_slash`) as "%" and two upper-case hex digits.
std::string uri_encode(std::string_view text, bool keep_slash);

// "YYYYMMDDTHHMMSSZ" of the time, in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

// The canonical request, exposed so a mismatch with another signer can be
// shown line by line.
std::string canonical_request(const Request& request, const Headers& signed_headers);

// The headers to add to the request: x-amz-date, x-amz-content-sha256,
// x-amz-security-token (with a session token) and authorization. Headers
// already in `request.headers` keep their own values.
Headers sign(const Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point time);

}  // namespace mirldb::cloud::sigv4
