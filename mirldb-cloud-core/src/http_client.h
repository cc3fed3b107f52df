// A blocking HTTP/1.1 client over libcurl for the object store: requests
// run to completion on the calling thread; a response body can be taken in
// chunks as it arrives, so a large download never sits in memory whole.
//
// One client keeps one curl multi handle (its connection cache) and reuses
// its easy handles: sequential calls share one handle and its connection.
// The client uses no proxy and no environment of curl's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/expected.h"

namespace mirldb::cloud {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A transport failure (no HTTP answer): its text.
template <typename T>
using HttpResult = base::Expected<T, std::string>;

struct HttpRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;     // sent as given
  std::string_view body;   // borrowed until the call returns; sent for PUT and POST
};

struct HttpResponseHead {
  long status = 0;
  HttpHeaders headers;  // names in lower case, values trimmed

  const std::string* header(std::string_view lower_name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// The answer to one request, its head known, its body still arriving.
// Dropping it before the end abandons the transfer (and its connection).
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  virtual const HttpResponseHead& head() const = 0;
  // The next piece of the body, or none at its end.
  virtual HttpResult<std::optional<std::string>> next_chunk() = 0;
};

struct HttpOptions {
  std::string ca_bundle;  // file of trusted certificates; empty for the system's
};

class HttpClient {
 public:
  static HttpResult<std::shared_ptr<HttpClient>> create(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole answer in memory, however long: for servers the caller trusts.
  HttpResult<HttpResponse> send(const HttpRequest& request);
  // The answer once its head arrived. Streams may outlive the client.
  // REQUIRES: the request's body outlives the stream.
  HttpResult<std::unique_ptr<HttpBodyStream>> open(const HttpRequest& request);

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mirldb::cloud
