// The S3 client on answers moto never gives: a body cut short, an error
// inside a 200 answer, a 200 without its result, a conditional-write
// conflict, an answer too long to be what was asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/src/interrupt.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/object_artifact_store.h"
#include "mirldb-cloud-core/src/s3_client.h"
#include "mirldb-cloud-core/tests/canned_http_server.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/commit_manifest.h"

namespace mirldb::cloud {
namespace {

using testing::CannedHttpServer;
using testing::CannedReply;

std::unique_ptr<ObjectArtifactStore> store_at(const CannedHttpServer& server,
                                              const std::string& copy_if_absent = "true") {
  auto config = s3_config_from_environment({{"AWS_ENDPOINT", server.endpoint()},
                                            {"AWS_ACCESS_KEY_ID", "k"},
                                            {"AWS_SECRET_ACCESS_KEY", "s"},
                                            {"AWS_S3_COPY_IF_ABSENT", copy_if_absent}},
                                           "b");
  auto client = make_s3_client(*config);
  return std::make_unique<ObjectArtifactStore>("p", *client);
}

std::string error_xml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error>";
}

json::Value generation_3() {
  return json::Value(json::Object{{"generation", json::Value::from_u64(3)}});
}

// The requests that a first swap of the pointer of "idx" to generation 3
// sent to `server`; the swap must succeed.
std::vector<std::string> requests_of_a_first_swap(CannedHttpServer& server) {
  auto store = store_at(server);
  auto swapped = store->compare_and_swap_pointer("idx", std::nullopt, generation_3());
  EXPECT_TRUE(swapped) << (swapped ? std::string() : swapped.error().to_string());
  return server.requests();
}

TEST(S3WireTest, BodyCutShortIsAnOtherErrorWithTheClientText) {
  CannedHttpServer server([](const std::string&, const std::string&) {
    return CannedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"e\"\r\n\r\n0123456789",
                       true};
  });
  auto store = store_at(server);
  auto reader = store->open_read("x");
  ASSERT_TRUE(reader) << reader.error();
  auto bytes = store->read_bytes("x");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), ArtifactStoreErrorKind::Other);
  EXPECT_TRUE(bytes.error().to_string().starts_with("S3 GET of \"p/x\" in bucket \"b\" failed: "))
      << bytes.error();
  EXPECT_NE(bytes.error().to_string().find("90 bytes remaining"), std::string::npos)
      << bytes.error();
}

TEST(S3WireTest, ConditionalConflictOnThePointerIsALostRace) {
  CannedHttpServer server([](const std::string& line, const std::string&) {
    if (line.starts_with("GET")) return CannedHttpServer::reply(404, error_xml("NoSuchKey", "no"));
    return CannedHttpServer::reply(
        409, error_xml("ConditionalRequestConflict", "A conflicting operation occurred"));
  });
  auto store = store_at(server);
  const json::Value body(json::Object{{"generation", json::Value::from_u64(3)}});
  auto swapped = store->compare_and_swap_pointer("idx", std::nullopt, body);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), ArtifactStoreError::pointer_conflict("idx", std::nullopt, std::nullopt));
  // The pointer read again after the refusal: it does not hold this body.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /b/p/idx.commit.json",
                                                         "PUT /b/p/idx.commit.json",
                                                         "GET /b/p/idx.commit.json"}));
}

// Ctrl-C while the bucket applies the pointer put: the put ends unanswered,
// and the read-back of the pointer, which the interrupt lets finish, finds
// the swap done. Stopped too, it left the swap unknown and the sync base
// unrecorded, and the next sync took the store's own commit for another's.
TEST(S3WireTest, APointerPutEndedByAnInterruptIsReadBackFirst) {
  static std::atomic<bool> pressed{false};
  std::mutex mutex;
  std::string held;
  CannedHttpServer server([&](const std::string& line, const std::string& body) {
    if (line.starts_with("PUT")) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        held = body;
      }
      pressed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return CannedHttpServer::reply(200, "", "ETag: \"e\"\r\n");
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (held.empty()) return CannedHttpServer::reply(404, error_xml("NoSuchKey", "no"));
    return CannedHttpServer::reply(200, held, "ETag: \"e\"\r\n");
  });
  struct Uninstall {
    ~Uninstall() {
      base::interrupt::install(nullptr);
      pressed = false;
    }
  } uninstall;
  base::interrupt::install([] { return pressed.load(); });
  EXPECT_EQ(requests_of_a_first_swap(server),
            (std::vector<std::string>{"GET /b/p/idx.commit.json", "PUT /b/p/idx.commit.json",
                                      "GET /b/p/idx.commit.json"}));
  // Past the read-back the interrupt is seen again.
  EXPECT_TRUE(base::interrupt::requested());
}

// The server closes a kept-alive connection as the next request goes out on
// it (an idle timeout racing the request): the request is sent again, whole,
// on a new connection. A body that could not be sent again failed the put.
TEST(S3WireTest, APutOnAConnectionClosedUnderItIsSentAgain) {
  std::vector<std::string> put_bodies;
  CannedHttpServer server([&put_bodies](const std::string& line, const std::string& body) {
    if (line.starts_with("GET")) return CannedHttpServer::reply(404, error_xml("NoSuchKey", "no"));
    put_bodies.push_back(body);
    if (put_bodies.size() == 1) return CannedReply{"", true};  // closed, unanswered
    return CannedHttpServer::reply(200, "", "ETag: \"e\"\r\n");
  });
  EXPECT_EQ(requests_of_a_first_swap(server),
            (std::vector<std::string>{"GET /b/p/idx.commit.json", "PUT /b/p/idx.commit.json",
                                      "PUT /b/p/idx.commit.json"}));
  ASSERT_EQ(put_bodies.size(), 2u);
  EXPECT_EQ(put_bodies[1], put_bodies[0]);
  EXPECT_EQ(put_bodies[0], *storage::commit_manifest::render_commit_manifest(generation_3()));
}

// A put answered 200 with an error stored nothing: taken as stored, a push
// published a pointer to an artifact the bucket never held.
TEST(S3WireTest, A200PutCarryingAnErrorFails) {
  CannedHttpServer server([](const std::string& line, const std::string&) {
    if (line.starts_with("PUT")) {
      return CannedHttpServer::reply(200, error_xml("InternalError", "We encountered an error"));
    }
    return CannedHttpServer::reply(404, error_xml("NoSuchKey", "no"));
  });
  auto store = store_at(server);
  auto written = store->write_bytes_if_absent("small", "x", sha256_hex("x"));
  auto swapped = store->compare_and_swap_pointer("idx", std::nullopt, generation_3());
  ASSERT_FALSE(written);
  ASSERT_FALSE(swapped);
  for (const std::string& error : {written.error().to_string(), swapped.error().to_string()}) {
    EXPECT_NE(error.find("HTTP 200 InternalError: We encountered an error"), std::string::npos)
        << error;
  }
}

// A 200 completion that holds an error, or no result at all (a server that
// may hold nothing under the key), fails and aborts the upload: taken as
// done, it let a push report an artifact the remote never held.
TEST(S3WireTest, A200CompletionWithoutItsResultFailsAndAborts) {
  const std::pair<std::string, std::string> answers[] = {
      {error_xml("InternalError", "We encountered an error"),
       "failed: InternalError: We encountered an error"},
      {"", "failed: the answer holds no result"},
      {"<Error><Code>InternalError", "failed: the answer holds no result"},
      {"<s3:Error><Code>InternalError</Code></s3:Error>", "failed: the answer holds no result"},
  };
  for (const auto& [answer, text] : answers) {
    SCOPED_TRACE(answer);
    CannedHttpServer server([&answer](const std::string& line, const std::string&) {
      if (line.starts_with("HEAD")) return CannedHttpServer::reply(404, "");
      if (line.ends_with("?uploads=")) {
        return CannedHttpServer::reply(
            200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                 "</InitiateMultipartUploadResult>");
      }
      if (line.starts_with("PUT")) return CannedHttpServer::reply(200, "", "ETag: \"pe\"\r\n");
      if (line.starts_with("POST")) return CannedHttpServer::reply(200, answer);
      return CannedHttpServer::reply(204, "");
    });
    auto store = store_at(server);
    const std::string bytes(kSinglePutLimit + 1, 'x');
    auto written = store->write_bytes_if_absent("big", bytes, sha256_hex(bytes));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ArtifactStoreErrorKind::Other);
    EXPECT_TRUE(written.error().to_string().starts_with(
        "S3 multipart completion of \"p/big.upload-" + sha256_hex(bytes) + "-"))
        << written.error();
    EXPECT_NE(written.error().to_string().find(text), std::string::npos) << written.error();
    const std::vector<std::string> requests = server.requests();
    ASSERT_GE(requests.size(), 6u);
    EXPECT_TRUE(requests.back().starts_with("DELETE /b/p/big.upload-")) << requests.back();
    EXPECT_TRUE(requests.back().ends_with("?uploadId=u1")) << requests.back();
  }
}

// Without copy-if-absent the claim is a plain copy: a 200 without its
// result is no copy either.
TEST(S3WireTest, A200CopyWithoutItsResultFails) {
  CannedHttpServer server([](const std::string& line, const std::string&) {
    if (line.starts_with("HEAD") || line.starts_with("GET")) {
      return CannedHttpServer::reply(404, "");
    }
    if (line.ends_with("?uploads=")) {
      return CannedHttpServer::reply(
          200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
               "</InitiateMultipartUploadResult>");
    }
    if (line.starts_with("POST")) {
      return CannedHttpServer::reply(
          200, "<CompleteMultipartUploadResult><ETag>\"c\"</ETag></CompleteMultipartUploadResult>");
    }
    // The parts, and the copy to the final key.
    if (line.starts_with("PUT")) return CannedHttpServer::reply(200, "", "ETag: \"pe\"\r\n");
    return CannedHttpServer::reply(204, "");
  });
  auto store = store_at(server, "false");
  const std::string bytes(kSinglePutLimit + 1, 'x');
  auto written = store->write_bytes_if_absent("big", bytes, sha256_hex(bytes));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find("the answer holds no result"), std::string::npos)
      << written.error();
  const std::vector<std::string> requests = server.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "PUT /b/p/big"), requests.end());
}

// A server may answer with any number of bytes: the short documents read
// whole stop at a bound, even when what they start with is valid, instead of
// filling memory with whatever follows.
TEST(S3WireTest, AnAnswerLongerThanItsDocumentCanBeIsRefused) {
  const json::Value body(json::Object{{"generation", json::Value::from_u64(3)}});
  const std::string pointer = *storage::commit_manifest::render_commit_manifest(body);
  const std::string started =
      "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>";
  struct Case {
    std::string what;
    std::string answer;  // to the pointer GET or the multipart start
    std::string text;
  };
  const Case cases[] = {
      {"pointer", pointer + std::string(16 << 20, ' '),
       "S3 GET of \"p/idx.commit.json\" failed: the answer is longer than 16777216 bytes"},
      {"multipart start", started + std::string(1 << 20, ' '),
       "S3 multipart start of \"p/big.upload-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CannedHttpServer server([&c](const std::string& line, const std::string&) {
      if (line.starts_with("GET") || line.ends_with("?uploads=")) {
        return CannedHttpServer::reply(200, c.answer);
      }
      if (line.starts_with("HEAD")) return CannedHttpServer::reply(404, "");
      return CannedHttpServer::reply(204, "");
    });
    auto store = store_at(server);
    std::string error;
    if (c.what == "pointer") {
      auto read = store->read_pointer("idx");
      ASSERT_FALSE(read);
      error = read.error().to_string();
    } else {
      const std::string bytes(kSinglePutLimit + 1, 'x');
      auto written = store->write_bytes_if_absent("big", bytes, sha256_hex(bytes));
      ASSERT_FALSE(written);
      error = written.error().to_string();
      EXPECT_NE(error.find("failed: the answer is longer than 1048576 bytes"), std::string::npos)
          << error;
    }
    EXPECT_TRUE(error.starts_with(c.text)) << error;
  }
}

}  // namespace
}  // namespace mirldb::cloud
