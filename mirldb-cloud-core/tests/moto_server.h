// A moto S3 server on 127.0.0.1 at a free port, started once per test
// process on first use and stopped by its pid when the process exits; the
// process environment then points the object-store client at it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/http_client.h"
#include "mirldb-cloud-core/src/sigv4.h"

namespace mirldb::cloud::testing {

// A loopback port nobody listens on (bound, then released).
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

class MotoServer {
 public:
  // The process's server, started on first call; check ok() / why_not().
  static MotoServer& get() {
    static MotoServer server(false);
    return server;
  }

  // A second server that checks access keys against its (empty) IAM users,
  // so every key is refused.
  static MotoServer& get_checking_keys() {
    static MotoServer server(true);
    return server;
  }

  bool ok() const { return pid_ > 0; }
  const std::string& why_not() const { return why_not_; }
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }

  // Points the "AWS_" variables at this server with dummy credentials.
  void apply_environment() const {
    for (const char* name : {"AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_S3_ADDRESSING_STYLE",
                             "AWS_S3_COPY_IF_ABSENT", "AWS_DEFAULT_REGION", "AWS_CA_BUNDLE"}) {
      ::unsetenv(name);
    }
    ::setenv("AWS_ENDPOINT", endpoint_.c_str(), 1);
    ::setenv("AWS_ACCESS_KEY_ID", "testing", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
    ::setenv("AWS_REGION", "us-east-1", 1);
  }

  // A signed request to the server (bucket administration and listings
  // that the store itself never makes).
  HttpResponse request(const std::string& method, const std::string& path,
                       const std::string& query = "", std::string_view body = {}) const {
    sigv4::Request to_sign{method, "127.0.0.1:" + std::to_string(port_), path, query, {}, ""};
    to_sign.payload_sha256 = sha256_of(body);
    HttpRequest request{method, endpoint_ + path + (query.empty() ? "" : "?" + query), {}, body};
    request.headers.emplace_back("host", to_sign.host);
    for (auto& header : sigv4::sign(to_sign, {"testing", "testing", std::nullopt}, "us-east-1",
                                    "s3", std::chrono::system_clock::now())) {
      request.headers.push_back(header);
    }
    auto client = HttpClient::create({});
    auto response = (*client)->send(request);
    if (!response) return HttpResponse{{599, {}}, response.error()};
    return *response;
  }

  bool make_bucket(const std::string& bucket) const {
    return request("PUT", "/" + bucket).head.status == 200;
  }

  // Every key in the bucket.
  std::vector<std::string> keys(const std::string& bucket) const {
    return texts(request("GET", "/" + bucket, "list-type=2").body, "ListBucketResult",
                 "Contents", "Key");
  }

  // The keys of multipart uploads in progress.
  std::vector<std::string> uploads(const std::string& bucket) const {
    return texts(request("GET", "/" + bucket, "uploads=").body, "ListMultipartUploadsResult",
                 "Upload", "Key");
  }

  ~MotoServer() {
    if (pid_ <= 0 || owner_ != ::getpid()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  explicit MotoServer(bool check_keys) {
    owner_ = ::getpid();
    port_ = free_loopback_port();
    if (port_ <= 0) {
      why_not_ = "no free loopback port";
      return;
    }
    const std::string port_text = std::to_string(port_);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (check_keys) ::setenv("INITIAL_NO_AUTH_ACTION_COUNT", "0", 1);
      ::execlp("python3", "python3", "-m", "moto.server", "-H", "127.0.0.1", "-p",
               port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) {
      why_not_ = "fork failed";
      return;
    }
    // Bounded wait for the server to listen.
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        why_not_ = "python3 -m moto.server exited (is moto[server] installed?)";
        return;
      }
      if (accepts_connections(port_)) {
        pid_ = pid;
        endpoint_ = "http://127.0.0.1:" + port_text;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    why_not_ = "moto server did not listen within 15 s";
  }

  static std::string sha256_of(std::string_view body);

  static std::vector<std::string> texts(const std::string& xml, const char* root,
                                        const char* item, const char* field) {
    std::vector<std::string> out;
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size())) return out;
    for (pugi::xml_node node : document.child(root).children(item)) {
      out.emplace_back(node.child(field).text().get());
    }
    return out;
  }

  pid_t pid_ = -1;
  pid_t owner_ = 0;
  int port_ = -1;
  std::string endpoint_;
  std::string why_not_;
};

inline std::string MotoServer::sha256_of(std::string_view body) { return sha256_hex(body); }

}  // namespace mirldb::cloud::testing

// Skips the test, saying why, when moto cannot start.
#define REQUIRE_MOTO(server)                                          \
  auto& server = ::mirldb::cloud::testing::MotoServer::get();         \
  if (!server.ok()) GTEST_SKIP() << "moto unavailable: " << server.why_not(); \
  server.apply_environment()
