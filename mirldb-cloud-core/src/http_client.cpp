/*
 * Runs HTTP requests through one libcurl multi handle, with the network work done on the calling
 * thread. open() takes a Transfer from the idle list, sets it up and drives the multi handle until
 * the final response head is in; the returned Stream then drives it further whenever it has no
 * body data to hand out. The curl callbacks run inside those drives and talk to the rest through
 * the fields of Transfer. Client and streams share one State without any locking here, so they
 * must not be used from two threads at once. Dropping a Stream returns its Transfer for reuse.
 */
#include "mirldb-cloud-core/src/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/src/file_io.h"
#include "base/src/interrupt.h"

namespace mirldb::cloud {

namespace {

// Ten seconds to connect; a slow transfer that does connect is bounded by kStallSeconds instead.
constexpr long kConnectTimeoutMs = 10'000;
// A transfer that moves less than one byte a second for this long is dead.
constexpr long kStallSeconds = 120;
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kSendBufferBytes = 1024 * 1024;

// Folds ASCII letters only, independent of the locale: "Content-Length" becomes "content-length",
// and other bytes pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into `text`. Line ends are stripped at the back because curl passes header
// lines with them, so the blank line "\r\n" that ends a head trims to nothing.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The local static makes the first caller run the initialisation and concurrent callers wait for
// it. A failure is remembered too: it is not tried again in this process.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

// The comparison is exact, so `lower_name` must already be in lower case. With duplicate headers
// the first one received wins. The pointer refers into `headers` and dies with it.
const std::string* HttpResponseHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

// One easy handle and what its current transfer has received.
struct Transfer {
  CURL* easy = nullptr;
  // curl keeps a pointer to this list rather than a copy, so it must live until the handle has
  // left the multi handle.
  curl_slist* header_list = nullptr;
  // curl writes here through a raw pointer, one reason a Transfer stays at a fixed heap address
  // while in use.
  char error_text[CURL_ERROR_SIZE] = {};

  std::string_view upload;
  // Stays within 0 and upload.size(); on_read relies on that for its subtraction.
  std::size_t upload_offset = 0;

  HttpResponseHead head;
  // Set by the blank line after a status of 200 or more, not by an interim answer.
  bool head_done = false;
  std::string chunk;         // received, not yet handed out
  // on_write refused data that curl still holds; nothing more arrives until next_chunk() unpauses.
  bool paused = false;
  bool done = false;
  // Meaningful once `done` is set.
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// Shared by the client and its streams, so the multi handle lasts until the last of them is gone.
struct HttpClient::State {
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Transfer>> idle;
  HttpOptions options;

  ~State() {
    // Members would otherwise be destroyed after this body, leaving easy handles to be cleaned up
    // after the multi handle; libcurl wants them gone first.
    idle.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Reuses the transfer returned last, or makes one. Its fields may still hold the previous
  // request's state, which open() resets. Null means curl could not create a handle.
  std::unique_ptr<Transfer> take() {
    if (!idle.empty()) {
      std::unique_ptr<Transfer> transfer = std::move(idle.back());
      idle.pop_back();
      return transfer;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) return nullptr;
    return transfer;
  }

  void give_back(std::unique_ptr<Transfer> transfer) {
    // Detaching comes first: it ends a transfer that is still running, and only then is curl done
    // with the header list freed below.
    curl_multi_remove_handle(multi, transfer->easy);
    if (transfer->header_list != nullptr) {
      curl_slist_free_all(transfer->header_list);
      transfer->header_list = nullptr;
    }
    idle.push_back(std::move(transfer));
  }

  // Runs the multi handle until `ready()` holds or `transfer` is done.
  template <typename Ready>
  void drive(Transfer& transfer, Ready ready) {
    // Both failure exits mark the transfer done with an error result, so callers need to look only
    // at the transfer, not at a return value.
    while (!ready() && !transfer.done) {
      int running = 0;
      const CURLMcode code = curl_multi_perform(multi, &running);
      int left = 0;
      // One perform advances all attached transfers, so a message may belong to another open
      // stream. The private pointer set in open() leads to the right Transfer, whose owner sees
      // the result on its next call.
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* finished = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &finished);
        if (finished != nullptr) {
          finished->done = true;
          finished->result = message->data.result;
        }
      }
      if (code != CURLM_OK) {
        transfer.done = true;
        transfer.result = CURLE_FAILED_INIT;
        std::snprintf(transfer.error_text, sizeof(transfer.error_text), "%s",
                      curl_multi_strerror(code));
        return;
      }
      // Checked again before waiting, or data that just arrived could sit for up to 100 ms.
      if (ready() || transfer.done) return;
      if (base::interrupt::requested()) {
        transfer.done = true;
        transfer.result = CURLE_ABORTED_BY_CALLBACK;
        std::snprintf(transfer.error_text, sizeof(transfer.error_text), "interrupted");
        return;
      }
      // Short enough that an interrupt is seen soon on a silent connection.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }
};

namespace {

// Holds at most one delivery. If the last one has not been taken, returning the pause code makes
// curl keep this data and offer it again after unpausing, so a slow reader slows the download
// instead of growing `chunk`.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->chunk.empty()) {
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->chunk.append(data, bytes);
  return bytes;
}

// curl calls this once for each complete header line, including the status line and the closing
// blank line.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer) starts a new head.
    transfer->head = HttpResponseHead{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the space is at index 8, so the three characters from 9 give 200.
      // The copy supplies the terminating null that strtol needs.
      transfer->head.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(),
                                          nullptr, 10);
    }
    return bytes;
  }
  if (trim(line).empty()) {
    // After a "100 Continue" head the flag stays false, and open() keeps driving until the real
    // answer's head.
    if (transfer->head.status >= 200) transfer->head_done = true;
    return bytes;
  }
  // Splits at the first colon, so "X-Time: 10:20" gives "x-time" and "10:20". A line without a
  // colon is dropped.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->head.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
  }
  return bytes;
}

// Returns what fits: a 10-byte body read into 4-byte buffers goes out as 4, 4 and 2. Zero means
// the end of the body.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, transfer->upload.size() - transfer->upload_offset);
  std::memcpy(buffer, transfer->upload.data() + transfer->upload_offset, n);
  transfer->upload_offset += n;
  return n;
}

// A request sent on a kept-alive connection that the server closed under
// it is sent again on a new one: curl rewinds the body first.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  // The sign is tested before the cast, which would turn a negative offset into a huge one. An
  // offset equal to the size is valid and leaves nothing to read.
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > transfer->upload.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  transfer->upload_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Prefers the detailed text left by curl or drive() and falls back to the generic text for the
// result code.
std::string failure_text(const Transfer& transfer) {
  std::string text = transfer.error_text[0] != '\0' ? transfer.error_text
                                                    : curl_easy_strerror(transfer.result);
  return text;
}

class Stream final : public HttpBodyStream {
 public:
  Stream(std::shared_ptr<HttpClient::State> state, std::unique_ptr<Transfer> transfer)
      : state_(std::move(state)), transfer_(std::move(transfer)) {}
  // Works at any point of the body, since give_back() detaches a transfer that is still running.
  ~Stream() override { state_->give_back(std::move(transfer_)); }

  const HttpResponseHead& head() const override { return transfer_->head; }

  HttpResult<std::optional<std::string>> next_chunk() override {
    Transfer& t = *transfer_;
    if (t.chunk.empty() && !t.done) {
      if (t.paused) {
        // Cleared before the call, because on_write may run inside it and pause again; clearing
        // afterwards would lose that and stall the stream.
        t.paused = false;
        // Unpausing may deliver the held data at once.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      state_->drive(t, [&] { return !t.chunk.empty(); });
    }
    // Data goes out before any error: a body cut off midway yields its last received piece first
    // and the failure on the following call.
    if (!t.chunk.empty()) {
      std::string out;
      // Leaves `chunk` empty, the condition under which on_write accepts more.
      out.swap(t.chunk);
      return std::optional<std::string>(std::move(out));
    }
    if (t.result != CURLE_OK) return base::fail(failure_text(t));
    return std::optional<std::string>();
  }

 private:
  std::shared_ptr<HttpClient::State> state_;
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace

HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
  if (!global_init()) return base::fail(std::string("failed to initialise libcurl"));
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // The client's sockets must not become a host's closed standard streams.
  base::file::occupy_standard_streams();
  state->multi = curl_multi_init();
  if (state->multi == nullptr) return base::fail(std::string("failed to create a curl handle"));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(state)));
}

HttpClient::~HttpClient() = default;

HttpResult<std::unique_ptr<HttpBodyStream>> HttpClient::open(const HttpRequest& request) {
  std::unique_ptr<Transfer> transfer = state_->take();
  if (transfer == nullptr) return base::fail(std::string("failed to create a curl handle"));
  base::file::occupy_standard_streams();
  Transfer& t = *transfer;
  CURL* easy = t.easy;
  // Drops the previous request's options, so a GET after a HEAD does not inherit NOBODY. Live
  // connections are kept.
  curl_easy_reset(easy);
  t.error_text[0] = '\0';
  t.upload = request.body;
  t.upload_offset = 0;
  t.head = HttpResponseHead{};
  t.head_done = false;
  t.chunk.clear();
  t.paused = false;
  t.done = false;
  t.result = CURLE_OK;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
  // A URL with any other scheme, such as file, fails instead of being fetched.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!state_->options.ca_bundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, state_->options.ca_bundle.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

  if (request.method == "HEAD") {
    // Without this curl would wait for the body that a HEAD answer's Content-Length announces but
    // does not send.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    // A known size lets curl send Content-Length rather than a chunked body.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // Upload mode alone would send PUT; this puts POST on the request line where asked.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    // Methods such as DELETE go out without a body; request.body is ignored here.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // No "Expect: 100-continue" round trip, and nothing curl would add itself
  // beyond Host, Accept and Content-Length.
  t.header_list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    t.header_list = curl_slist_append(t.header_list, (name + ": " + value).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);

  curl_multi_add_handle(state_->multi, easy);
  // The same network read may already have brought body data; it waits in `chunk` for the first
  // next_chunk().
  state_->drive(t, [&] { return t.head_done; });
  // A transfer that fails after its head still yields a stream, and next_chunk() reports the
  // failure. "no answer" covers one that ended without error and without a final head.
  if (!t.head_done) {
    std::string text = t.result != CURLE_OK ? failure_text(t) : "no answer";
    state_->give_back(std::move(transfer));
    return base::fail(std::move(text));
  }
  return std::unique_ptr<HttpBodyStream>(new Stream(state_, std::move(transfer)));
}

// Any HTTP status counts as success here, a 404 included; errors are transport failures. A failure
// midway discards the part of the body already collected.
HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) {
  ASSIGN_OR_RETURN(std::unique_ptr<HttpBodyStream> stream, open(request));
  HttpResponse response;
  response.head = stream->head();
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<std::string> chunk, stream->next_chunk());
    if (!chunk) break;
    response.body += *chunk;
  }
  return response;
}

}  // namespace mirldb::cloud
