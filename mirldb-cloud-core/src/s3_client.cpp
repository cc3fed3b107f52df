#include "mirldb-cloud-core/src/s3_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/error.h"
#include "mirldb-cloud-core/src/http_client.h"
#include "mirldb-cloud-core/src/s3_xml.h"

extern char** environ;

namespace mirldb::cloud {

namespace {

constexpr std::string_view kContentType = "application/octet-stream";
// Error answers are read up to this much; the rest is not needed.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// The answers read whole (an upload id, a completion or copy result) are
// short documents: a longer one is refused rather than held in memory.
constexpr std::size_t kAnswerBodyLimit = 1024 * 1024;

std::string lookup(const std::map<std::string, std::string>& env, const char* name) {
  const auto found = env.find(name);
  return found == env.end() ? std::string() : found->second;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<bool> parse_flag(std::string_view text) {
  const std::string value = lower(text);
  if (value == "true" || value == "1" || value == "yes") return true;
  if (value == "false" || value == "0" || value == "no") return false;
  return std::nullopt;
}

bool plain_bucket_host(std::string_view bucket) {
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

enum class Condition { kNone, kCreate, kUpdate };

// An endpoint as a message quotes it: credentials written into its user
// part or its query are masked.
std::string shown_endpoint(std::string_view endpoint) {
  std::string shown(endpoint);
  const std::size_t scheme_end = shown.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  if (const std::size_t at = shown.rfind('@'); at != std::string::npos && at >= authority) {
    shown.replace(authority, at - authority, "***");
  }
  if (const std::size_t query = shown.find_first_of("?#", authority); query != std::string::npos) {
    shown.replace(query + 1, std::string::npos, "***");
  }
  return quote_text(shown);
}

}  // namespace

std::map<std::string, std::string> aws_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("AWS_")) continue;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  return out;
}

base::Expected<S3Config, std::string> s3_config_from_environment(
    const std::map<std::string, std::string>& env, std::string_view bucket) {
  S3Config config;
  config.bucket = std::string(bucket);

  // These values go into request lines and headers as they are: a line
  // break in one would add header lines of the caller's choosing. The
  // message names the variable only, never its value (a secret).
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID",
                           "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
    if (std::ranges::any_of(lookup(env, name), is_control)) {
      return base::fail(std::string(name) + " holds a control character");
    }
  }
  config.region = lookup(env, "AWS_REGION");
  if (config.region.empty()) config.region = lookup(env, "AWS_DEFAULT_REGION");
  if (config.region.empty()) config.region = "us-east-1";

  const std::string key_id = lookup(env, "AWS_ACCESS_KEY_ID");
  const std::string secret = lookup(env, "AWS_SECRET_ACCESS_KEY");
  if (key_id.empty() != secret.empty()) {
    return base::fail(std::string(key_id.empty() ? "AWS_SECRET_ACCESS_KEY is set without "
                                                   "AWS_ACCESS_KEY_ID"
                                                 : "AWS_ACCESS_KEY_ID is set without "
                                                   "AWS_SECRET_ACCESS_KEY"));
  }
  if (!key_id.empty()) {
    config.credentials = sigv4::Credentials{key_id, secret, std::nullopt};
    const std::string token = lookup(env, "AWS_SESSION_TOKEN");
    if (!token.empty()) config.credentials->session_token = token;
  }

  std::string endpoint = lookup(env, "AWS_ENDPOINT");
  const char* endpoint_variable = "AWS_ENDPOINT";
  if (endpoint.empty()) {
    endpoint = lookup(env, "AWS_ENDPOINT_URL");
    endpoint_variable = "AWS_ENDPOINT_URL";
  }
  const bool custom_endpoint = !endpoint.empty();
  if (!custom_endpoint) endpoint = "https://s3." + config.region + ".amazonaws.com";
  const std::size_t scheme_end = endpoint.find("://");
  if (scheme_end != std::string::npos) config.scheme = lower(endpoint.substr(0, scheme_end));
  std::string rest = scheme_end == std::string::npos ? "" : endpoint.substr(scheme_end + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if ((config.scheme != "http" && config.scheme != "https") || rest.empty() ||
      rest.find_first_of("/?#@ ") != std::string::npos) {
    return base::fail(std::string(endpoint_variable) + " " + shown_endpoint(endpoint) +
                      " is not an http:// or https:// URL of a host");
  }
  if (config.scheme == "http" && rest.ends_with(":80")) rest.resize(rest.size() - 3);
  if (config.scheme == "https" && rest.ends_with(":443")) rest.resize(rest.size() - 4);
  // A host must lead the authority: without one ("http://:80") the request
  // line would start with the bucket, and the client would take the bucket
  // for the host and send it the signed request.
  const std::size_t port = rest.starts_with('[') ? rest.find(']') + 1 : rest.rfind(':');
  const std::string_view host = std::string_view(rest).substr(0, port);
  if (host.empty() || host == "[]" || std::ranges::any_of(rest, is_control)) {
    return base::fail(std::string(endpoint_variable) + " " + shown_endpoint(endpoint) +
                      " is not an http:// or https:// URL of a host");
  }
  config.authority = lower(rest);

  const std::string style = lookup(env, "AWS_S3_ADDRESSING_STYLE");
  if (style.empty()) {
    config.virtual_hosted = !custom_endpoint;
  } else if (style == "path" || style == "virtual") {
    config.virtual_hosted = style == "virtual";
  } else {
    return base::fail("AWS_S3_ADDRESSING_STYLE " + quote_text(style) +
                      " is neither \"path\" nor \"virtual\"");
  }
  if (config.virtual_hosted && !plain_bucket_host(bucket)) {
    return base::fail("bucket " + quote_text(bucket) +
                      " cannot be addressed as a host name; set AWS_S3_ADDRESSING_STYLE=path");
  }

  const std::string copy = lookup(env, "AWS_S3_COPY_IF_ABSENT");
  if (!copy.empty()) {
    const std::optional<bool> flag = parse_flag(copy);
    if (!flag) {
      return base::fail("AWS_S3_COPY_IF_ABSENT " + quote_text(copy) + " is neither true nor false");
    }
    config.copy_if_absent = *flag;
  }
  config.ca_bundle = lookup(env, "AWS_CA_BUNDLE");
  return config;
}

namespace {

class S3Client;

struct Call {
  std::string method;
  std::string_view key;
  std::string query;  // encoded
  HttpHeaders headers;
  std::string_view body;
  Condition condition = Condition::kNone;
  const char* what = "";  // the operation, for messages
};

class S3Upload final : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<S3Client> client, std::string key, std::string upload_id)
      : client_(std::move(client)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

  ClientResult<void> put_part(std::string_view bytes) override;
  ClientResult<void> complete() override { return complete_with(Condition::kNone); }
  ClientResult<void> abort() override;

  // The copy-if-absent path: part 1 copied from `from`.
  ClientResult<void> copy_part(std::string_view from);
  ClientResult<void> complete_with(Condition condition);

 private:
  std::string upload_query() const;

  std::shared_ptr<S3Client> client_;
  std::string key_;
  std::string upload_id_;
  std::vector<std::string> etags_;
};

class S3Client final : public ObjectClient, public std::enable_shared_from_this<S3Client> {
 public:
  S3Client(S3Config config, std::shared_ptr<HttpClient> http)
      : config_(std::move(config)), http_(std::move(http)) {}

  ClientResult<ObjectGet> get(std::string_view key) override;
  ClientResult<void> head(std::string_view key) override;
  ClientResult<void> put(std::string_view key, std::string_view bytes,
                         const PutMode& mode) override;
  ClientResult<std::unique_ptr<MultipartUpload>> start_multipart(std::string_view key) override;
  ClientResult<void> copy_if_absent(std::string_view from, std::string_view to) override;
  ClientResult<void> copy(std::string_view from, std::string_view to) override;
  ClientResult<void> remove(std::string_view key) override;

  // The request, signed, with the whole answer; HTTP failures are errors.
  ClientResult<HttpResponse> run(const Call& call);
  ClientResult<std::unique_ptr<S3Upload>> start(std::string_view key);
  std::string copy_source(std::string_view key) const {
    return "/" + sigv4::uri_encode(config_.bucket, false) + "/" + sigv4::uri_encode(key, true);
  }

 private:
  HttpRequest build(const Call& call) const;
  std::string prefix(const Call& call) const {
    return std::string("S3 ") + call.what + " of " + quote_text(call.key) + " in bucket " +
           quote_text(config_.bucket) + " failed: ";
  }
  ClientError failure(const Call& call, const HttpResponseHead& head,
                      std::string_view body) const;

  S3Config config_;
  std::shared_ptr<HttpClient> http_;
};

HttpRequest S3Client::build(const Call& call) const {
  std::string host = config_.authority;
  std::string path = "/";
  if (config_.virtual_hosted) {
    host = config_.bucket + "." + host;
  } else {
    path += sigv4::uri_encode(config_.bucket, false) + "/";
  }
  path += sigv4::uri_encode(call.key, true);

  sigv4::Request to_sign;
  to_sign.method = call.method;
  to_sign.host = host;
  to_sign.path = path;
  to_sign.query = call.query;
  to_sign.headers = call.headers;
  to_sign.headers.emplace_back("content-type", std::string(kContentType));
  to_sign.payload_sha256 = sha256_hex(call.body);

  HttpRequest request;
  request.method = call.method;
  request.url = config_.scheme + "://" + host + path + (call.query.empty() ? "" : "?" + call.query);
  request.headers = to_sign.headers;
  request.headers.emplace_back("host", host);
  if (config_.credentials) {
    for (auto& header : sigv4::sign(to_sign, *config_.credentials, config_.region, "s3",
                                    std::chrono::system_clock::now())) {
      request.headers.push_back(std::move(header));
    }
  } else {
    request.headers.emplace_back("x-amz-content-sha256", to_sign.payload_sha256);
  }
  request.body = call.body;
  return request;
}

ClientError S3Client::failure(const Call& call, const HttpResponseHead& head,
                              std::string_view body) const {
  const std::optional<s3_xml::ErrorBody> error = s3_xml::parse_error(body);
  std::string text = prefix(call) + "HTTP " + std::to_string(head.status);
  if (error) {
    text += " " + error->code;
    if (!error->message.empty()) text += ": " + error->message;
  }
  ClientErrorKind kind = ClientErrorKind::kOther;
  const std::string code = error ? error->code : "";
  if (head.status == 404 && (code.empty() || code == "NoSuchKey")) {
    kind = ClientErrorKind::kNotFound;
  } else if (head.status == 412 || code == "PreconditionFailed") {
    kind = call.condition == Condition::kCreate ? ClientErrorKind::kAlreadyExists
                                                : ClientErrorKind::kPreconditionFailed;
  } else if (head.status == 409 && code == "ConditionalRequestConflict") {
    kind = ClientErrorKind::kPreconditionFailed;
  } else if (head.status == 501) {
    kind = ClientErrorKind::kNotImplemented;
  }
  return ClientError{kind, std::move(text)};
}

namespace {

// The start of an error answer, which is where it says what went wrong.
std::string error_body(HttpBodyStream& stream) {
  std::string body;
  while (body.size() < kErrorBodyLimit) {
    auto chunk = stream.next_chunk();
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  return body;
}

}  // namespace

ClientResult<HttpResponse> S3Client::run(const Call& call) {
  const HttpRequest request = build(call);
  auto opened = http_->open(request);
  if (!opened) {
    return base::fail(ClientError{ClientErrorKind::kOther, prefix(call) + opened.error()});
  }
  HttpBodyStream& stream = **opened;
  HttpResponse response{stream.head(), {}};
  if (response.head.status < 200 || response.head.status > 299) {
    return base::fail(failure(call, response.head, error_body(stream)));
  }
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) {
      return base::fail(ClientError{ClientErrorKind::kOther, prefix(call) + chunk.error()});
    }
    if (!*chunk) return response;
    if (chunk.value()->size() > kAnswerBodyLimit - response.body.size()) {
      return base::fail(ClientError{
          ClientErrorKind::kOther,
          prefix(call) + "the answer is longer than " + std::to_string(kAnswerBodyLimit) +
              " bytes"});
    }
    response.body += **chunk;
  }
}

class S3BodyStream final : public ObjectBodyStream {
 public:
  S3BodyStream(std::unique_ptr<HttpBodyStream> stream, std::string context)
      : stream_(std::move(stream)), context_(std::move(context)) {}
  ClientResult<std::optional<std::string>> next_chunk() override {
    auto chunk = stream_->next_chunk();
    if (!chunk) return base::fail(ClientError{ClientErrorKind::kOther, context_ + chunk.error()});
    return std::move(chunk).value();
  }

 private:
  std::unique_ptr<HttpBodyStream> stream_;
  std::string context_;
};

ClientResult<ObjectGet> S3Client::get(std::string_view key) {
  const Call call{"GET", key, "", {}, {}, Condition::kNone, "GET"};
  const HttpRequest request = build(call);
  auto opened = http_->open(request);
  if (!opened) return base::fail(ClientError{ClientErrorKind::kOther, prefix(call) + opened.error()});
  std::unique_ptr<HttpBodyStream> stream = std::move(opened).value();
  const HttpResponseHead head = stream->head();
  if (head.status != 200) return base::fail(failure(call, head, error_body(*stream)));
  ObjectGet out;
  if (const std::string* tag = head.header("etag")) out.e_tag = *tag;
  if (const std::string* version = head.header("x-amz-version-id")) out.version = *version;
  out.body = std::make_unique<S3BodyStream>(std::move(stream), prefix(call));
  return out;
}

ClientResult<void> S3Client::head(std::string_view key) {
  RETURN_IF_ERROR(run(Call{"HEAD", key, "", {}, {}, Condition::kNone, "HEAD"}));
  return {};
}

ClientResult<void> S3Client::put(std::string_view key, std::string_view bytes,
                                 const PutMode& mode) {
  Call call{"PUT", key, "", {}, bytes, Condition::kCreate, "PUT"};
  if (mode.kind == PutMode::Kind::kCreate) {
    call.headers.emplace_back("if-none-match", "*");
  } else {
    call.condition = Condition::kUpdate;
    if (!mode.e_tag) {
      return base::fail(ClientError{ClientErrorKind::kOther,
                                    prefix(call) + "the bucket reported no ETag for the object, "
                                                   "so it cannot be updated conditionally"});
    }
    call.headers.emplace_back("if-match", *mode.e_tag);
  }
  ASSIGN_OR_RETURN(const HttpResponse response, run(call));
  // A 200 that carries an error stored nothing: taken as stored, a push
  // would publish a pointer to an artifact the bucket never held.
  if (s3_xml::parse_error(response.body)) {
    return base::fail(failure(call, response.head, response.body));
  }
  return {};
}

ClientResult<std::unique_ptr<S3Upload>> S3Client::start(std::string_view key) {
  const Call call{"POST", key, "uploads=", {}, {}, Condition::kNone, "multipart start"};
  ASSIGN_OR_RETURN(const HttpResponse response, run(call));
  std::optional<std::string> id = s3_xml::parse_upload_id(response.body);
  if (!id) {
    return base::fail(ClientError{ClientErrorKind::kOther,
                                  prefix(call) + "the answer holds no UploadId"});
  }
  return std::make_unique<S3Upload>(shared_from_this(), std::string(key), std::move(*id));
}

ClientResult<std::unique_ptr<MultipartUpload>> S3Client::start_multipart(std::string_view key) {
  ASSIGN_OR_RETURN(std::unique_ptr<S3Upload> upload, start(key));
  return std::unique_ptr<MultipartUpload>(std::move(upload));
}

std::string S3Upload::upload_query() const {
  return "uploadId=" + sigv4::uri_encode(upload_id_, false);
}

ClientResult<void> S3Upload::put_part(std::string_view bytes) {
  const std::string query =
      "partNumber=" + std::to_string(etags_.size() + 1) + "&" + upload_query();
  const Call call{"PUT", key_, query, {}, bytes, Condition::kNone, "part upload"};
  ASSIGN_OR_RETURN(const HttpResponse response, client_->run(call));
  const std::string* tag = response.head.header("etag");
  if (tag == nullptr) {
    return base::fail(ClientError{ClientErrorKind::kOther,
                                  "S3 part upload of " + quote_text(key_) +
                                      " failed: the answer holds no ETag"});
  }
  etags_.push_back(*tag);
  return {};
}

ClientResult<void> S3Upload::copy_part(std::string_view from) {
  const std::string query =
      "partNumber=" + std::to_string(etags_.size() + 1) + "&" + upload_query();
  const Call call{"PUT",          key_, query, {{"x-amz-copy-source", client_->copy_source(from)}},
                  {},             Condition::kNone, "part copy"};
  ASSIGN_OR_RETURN(const HttpResponse response, client_->run(call));
  if (const std::optional<s3_xml::ErrorBody> error = s3_xml::parse_error(response.body)) {
    return base::fail(ClientError{ClientErrorKind::kOther, "S3 part copy of " + quote_text(key_) +
                                                               " failed: " + error->code + ": " +
                                                               error->message});
  }
  std::optional<std::string> tag = s3_xml::parse_copy_etag(response.body);
  if (!tag) {
    return base::fail(ClientError{ClientErrorKind::kOther, "S3 part copy of " + quote_text(key_) +
                                                               " failed: the answer holds no ETag"});
  }
  etags_.push_back(std::move(*tag));
  return {};
}

ClientResult<void> S3Upload::complete_with(Condition condition) {
  const std::string document = s3_xml::render_complete(etags_);
  Call call{"POST", key_, upload_query(), {}, document, condition, "multipart completion"};
  if (condition == Condition::kCreate) call.headers.emplace_back("if-none-match", "*");
  ASSIGN_OR_RETURN(const HttpResponse response, client_->run(call));
  // A completion can fail after its 200 status went out.
  if (const std::optional<s3_xml::ErrorBody> error = s3_xml::parse_error(response.body)) {
    std::string text = "S3 multipart completion of " + quote_text(key_) + " failed: " +
                       error->code + ": " + error->message;
    ClientErrorKind kind = ClientErrorKind::kOther;
    if (error->code == "PreconditionFailed") {
      kind = condition == Condition::kCreate ? ClientErrorKind::kAlreadyExists
                                             : ClientErrorKind::kPreconditionFailed;
    }
    return base::fail(ClientError{kind, std::move(text)});
  }
  // Nor did a 200 without the result: a server that answers so may hold
  // nothing under the key, and the claim it stood for would read as made.
  if (!s3_xml::parse_completed_etag(response.body)) {
    return base::fail(ClientError{ClientErrorKind::kOther,
                                  "S3 multipart completion of " + quote_text(key_) +
                                      " failed: the answer holds no result"});
  }
  return {};
}

ClientResult<void> S3Upload::abort() {
  RETURN_IF_ERROR(client_->run(
      Call{"DELETE", key_, upload_query(), {}, {}, Condition::kNone, "multipart abort"}));
  return {};
}

ClientResult<void> S3Client::copy_if_absent(std::string_view from, std::string_view to) {
  if (!config_.copy_if_absent) {
    return base::fail(ClientError{ClientErrorKind::kNotSupported,
                                  "copy-if-absent is turned off (AWS_S3_COPY_IF_ABSENT)"});
  }
  ASSIGN_OR_RETURN(std::unique_ptr<S3Upload> upload, start(to));
  ClientResult<void> result = upload->copy_part(from);
  if (result) result = upload->complete_with(Condition::kCreate);
  if (!result) {
    if (auto aborted = upload->abort(); !aborted) {
      result.error().text += " (aborting the multipart copy also failed: " +
                             aborted.error().text + ")";
    }
  }
  return result;
}

ClientResult<void> S3Client::copy(std::string_view from, std::string_view to) {
  const Call call{"PUT", to, "", {{"x-amz-copy-source", copy_source(from)}}, {},
                  Condition::kNone, "copy"};
  ASSIGN_OR_RETURN(const HttpResponse response, run(call));
  if (const std::optional<s3_xml::ErrorBody> error = s3_xml::parse_error(response.body)) {
    return base::fail(ClientError{ClientErrorKind::kOther, prefix(call) + error->code + ": " +
                                                               error->message});
  }
  if (!s3_xml::parse_copy_etag(response.body)) {
    return base::fail(
        ClientError{ClientErrorKind::kOther, prefix(call) + "the answer holds no result"});
  }
  return {};
}

ClientResult<void> S3Client::remove(std::string_view key) {
  RETURN_IF_ERROR(run(Call{"DELETE", key, "", {}, {}, Condition::kNone, "DELETE"}));
  return {};
}

}  // namespace

base::Expected<std::shared_ptr<ObjectClient>, std::string> make_s3_client(S3Config config) {
  HttpOptions options;
  options.ca_bundle = config.ca_bundle;
  ASSIGN_OR_RETURN(std::shared_ptr<HttpClient> http, HttpClient::create(std::move(options)));
  return std::shared_ptr<ObjectClient>(std::make_shared<S3Client>(std::move(config), std::move(http)));
}

}  // namespace mirldb::cloud
