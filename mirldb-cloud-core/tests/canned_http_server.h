// A loopback HTTP/1.1 server answering each request with what a handler
// returns, for wire cases moto cannot produce (truncated bodies, errors
// inside 200 answers, conflict codes). One thread, one connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirldb::cloud::testing {

// The bytes go to the socket unchanged, so a handler can announce a Content-Length larger than the
// body it supplies and so script a truncated answer.
struct CannedReply {
  std::string bytes;       // the whole answer as sent
  // Needed with a truncated body: the client sees the connection end early instead of waiting for
  // the missing bytes. When false, the connection stays open for another request.
  bool close_after = false;
};

// The handler runs on the server thread, so state it shares with the test body needs its own
// synchronization.
class CannedHttpServer {
 public:
  // `handler` gets "METHOD target" and the request body.
  explicit CannedHttpServer(std::function<CannedReply(const std::string&, const std::string&)> handler)
      : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reads the choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started in the body, not the initializer list, because serve() uses mutex_ and requests_,
    // which are declared after thread_ and so constructed later.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() {
    // On Linux the shutdown below wakes a thread blocked in accept, which then fails and ends
    // serve().
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Also waits for a connection still being served, so clients must drop their keep-alive
    // connections before the server is destroyed.
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Each line in `extra_headers` must end with its own CRLF, as in "ETag: x\r\n", because the
  // blank line that ends the head follows directly.
  static CannedReply reply(int status, std::string body, std::string extra_headers = "") {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body,
            false};
  }

 private:
  void serve() {
    while (!stop_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // Lives as long as the connection: bytes received past the end of one request are kept as
      // the start of the next.
      std::string buffer;
      char block[65536];
      bool open = true;
      while (open) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(connection, block, sizeof(block), 0);
          if (n <= 0) {
            open = false;
            break;
          }
          buffer.append(block, n);
        }
        if (!open) break;
        const std::string head = buffer.substr(0, head_end);
        std::size_t body_length = 0;
        // Only these two spellings are recognized; a request with neither is taken to have no
        // body.
        for (std::string name : {"Content-Length: ", "content-length: "}) {
          const std::size_t at = head.find(name);
          if (at != std::string::npos) body_length = std::stoull(head.substr(at + name.size()));
        }
        // The 4 counts the blank line's CRLFCRLF. With head_end 100 and a 20-byte body, the
        // request is complete at 124 bytes.
        while (buffer.size() < head_end + 4 + body_length) {
          const ssize_t n = ::recv(connection, block, sizeof(block), 0);
          if (n <= 0) {
            open = false;
            break;
          }
          buffer.append(block, n);
        }
        if (!open) break;
        // "GET /b/k HTTP/1.1" is recorded as "GET /b/k".
        const std::string line = head.substr(0, head.find(" HTTP/"));
        const std::string body = buffer.substr(head_end + 4, body_length);
        buffer.erase(0, head_end + 4 + body_length);
        {
          // Recorded before the answer is sent, so a client holding its answer finds the request
          // in requests(). The lock ends before the handler runs, so the handler may call
          // requests() itself.
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(line);
        }
        const CannedReply answer = handler_(line, body);
        ::send(connection, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
        if (answer.close_after) open = false;
      }
      ::close(connection);
    }
  }

  std::function<CannedReply(const std::string&, const std::string&)> handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace mirldb::cloud::testing
