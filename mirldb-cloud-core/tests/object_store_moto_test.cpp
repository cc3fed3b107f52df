// The object store end to end against a moto S3 server on loopback: keys,
// reads, the write paths, the pointer's compare-and-swap (also between
// racing processes), bad input, and a generation exported and pulled back
// through stage and publish.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/src/manifest_transfer.h"
#include "mirldb-cloud-core/src/object_artifact_store.h"
#include "mirldb-cloud-core/src/s3_client.h"
#include "mirldb-cloud-core/src/store_target.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-cloud-core/tests/moto_server.h"
#include "mirldb-core/src/storage/commit_manifest.h"

namespace mirldb::cloud {
namespace {

using json::Value;
using testing::BodyBuilder;
using testing::MotoServer;
using testing::ScratchDir;

// Tests in one process share one server, so a fresh name keeps one test's objects out of another's
// listings. The counter advances per call: process 4711 gets b4711-0, then b4711-1.
std::string unique_bucket() {
  static int counter = 0;
  return "b" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::shared_ptr<ObjectClient> raw_client(const std::string& bucket,
                                         std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = aws_environment();
  // An extra entry replaces the value from the process environment, for this client only. A setenv
  // would also change clients built later.
  for (auto& [k, v] : extra) env[k] = v;
  auto config = s3_config_from_environment(env, bucket);
  EXPECT_TRUE(config) << config.error();
  auto client = make_s3_client(*config);
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// Forwards to a real client and records each call as "op key".
class RecordingClient final : public ObjectClient {
 public:
  explicit RecordingClient(std::shared_ptr<ObjectClient> inner) : inner_(std::move(inner)) {}
  // Upload objects append to this same vector, so parts and completions appear in order among the
  // other calls. Each entry is added before the call is forwarded, so calls that fail are listed
  // too.
  std::vector<std::string> calls;
  // Runs once, just before the next put is forwarded; a test uses it to slip a competing write in
  // at that point.
  std::function<void()> before_put;

  ClientResult<ObjectGet> get(std::string_view key) override {
    calls.push_back("get " + std::string(key));
    return inner_->get(key);
  }
  ClientResult<void> head(std::string_view key) override {
    calls.push_back("head " + std::string(key));
    return inner_->head(key);
  }
  ClientResult<void> put(std::string_view key, std::string_view bytes,
                         const PutMode& mode) override {
    calls.push_back(std::string(mode.kind == PutMode::Kind::kCreate ? "create " : "update ") +
                    std::string(key));
    // The exchange empties the member before the hook runs, so a later put on this client does not
    // run it again.
    if (before_put) std::exchange(before_put, nullptr)();
    return inner_->put(key, bytes, mode);
  }
  ClientResult<std::unique_ptr<MultipartUpload>> start_multipart(std::string_view key) override {
    calls.push_back("start " + std::string(key));
    ASSIGN_OR_RETURN(std::unique_ptr<MultipartUpload> upload, inner_->start_multipart(key));
    // The wrapper keeps a reference to this client's list, so the client must outlive the upload.
    return std::unique_ptr<MultipartUpload>(new Upload(std::move(upload), calls));
  }
  ClientResult<void> copy_if_absent(std::string_view from, std::string_view to) override {
    // Only the destination is recorded. The source is a scratch key whose tail the tests cannot
    // predict, and leaving it out lets them compare this entry exactly.
    calls.push_back("copy_if_absent " + std::string(to));
    return inner_->copy_if_absent(from, to);
  }
  ClientResult<void> copy(std::string_view from, std::string_view to) override {
    calls.push_back("copy " + std::string(to));
    return inner_->copy(from, to);
  }
  ClientResult<void> remove(std::string_view key) override {
    calls.push_back("remove " + std::string(key));
    return inner_->remove(key);
  }

 private:
  // Wraps a multipart upload so that its steps join the owner's call list. Parts are logged by
  // size alone: 8388609 bytes show up as "part 8388608" and "part 1".
  struct Upload final : MultipartUpload {
    Upload(std::unique_ptr<MultipartUpload> inner, std::vector<std::string>& calls)
        : inner(std::move(inner)), calls(calls) {}
    ClientResult<void> put_part(std::string_view bytes) override {
      calls.push_back("part " + std::to_string(bytes.size()));
      return inner->put_part(bytes);
    }
    ClientResult<void> complete() override {
      calls.push_back("complete");
      return inner->complete();
    }
    ClientResult<void> abort() override {
      calls.push_back("abort");
      return inner->abort();
    }
    std::unique_ptr<MultipartUpload> inner;
    std::vector<std::string>& calls;
  };
  std::shared_ptr<ObjectClient> inner_;
};

// Gives each test an empty bucket on the shared server. SetUp also reapplies the server's
// environment, so a test may change the endpoint or addressing style without restoring it for the
// next one.
class ObjectStoreMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro declares the local name server and, when moto is missing, returns from this
    // function with a skip. It therefore has to stand here in SetUp, ahead of any use of the
    // server, and the test body does not run after a skip.
    REQUIRE_MOTO(server);
    server_ = &server;
    bucket_ = unique_bucket();
    ASSERT_TRUE(server.make_bucket(bucket_));
  }

  // Builds the store from a target string and the current process environment, so a changed
  // variable must be set before this call.
  std::unique_ptr<ArtifactStore> open(const std::string& prefix = "p") {
    auto store = artifact_store_from_target("s3://" + bucket_ + "/" + prefix);
    EXPECT_TRUE(store) << store.error();
    return std::move(store).value();
  }

  // A store whose client calls are recorded in `recorder`.
  std::unique_ptr<ObjectArtifactStore> recorded(RecordingClient*& recorder,
                                                std::map<std::string, std::string> extra = {}) {
    // The recorder pointer does not own the client. The shared pointer made here goes to the
    // store, so use the recorder only while the returned store is alive. The prefix is fixed to
    // "p", which is why recorded keys start with "p/".
    auto client = std::make_shared<RecordingClient>(raw_client(bucket_, std::move(extra)));
    recorder = client.get();
    return std::make_unique<ObjectArtifactStore>("p", client);
  }

  // Lists the whole bucket by asking the server directly, not through the store under test. A set
  // makes comparisons independent of listing order and shows unexpected leftovers as well as
  // missing keys.
  std::set<std::string> keys() const {
    auto list = server_->keys(bucket_);
    return {list.begin(), list.end()};
  }

  const MotoServer* server_ = nullptr;
  std::string bucket_;
};

// Builds a pointer body. The generation must stay the first member, because PointerCompareAndSwap
// replaces it by index 0, and it is stored as an unsigned integer, a kind the swap tells apart
// from a float. The writer sets apart bodies of the same generation.
Value body(std::uint64_t generation, std::string_view writer = "w") {
  return Value(json::Object{{"generation", Value::from_u64(generation)},
                            {"index_key", Value("idx")},
                            {"writer", Value(writer)}});
}

TEST_F(ObjectStoreMotoTest, NamesBecomeEncodedKeysAndReadBack) {
  // The doubled and trailing slashes are deliberate: the prefix must reduce to "backups/db1", as
  // the expected keys below show.
  auto store = open("backups//db1/");
  // Each pair is an artifact name and the raw object key expected for it. A percent sign becomes
  // %25, non-ASCII bytes are escaped one by one, so the two bytes of the accented letter give
  // %C3%A9, and a space stays. Dots are escaped only where they form a whole segment: ".." becomes
  // %2E%2E while the dot in "g7.json" is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"idx.gen/g7.json", "backups/db1/idx.gen/g7.json"},
      {"odd/100%.bin", "backups/db1/odd/100%25.bin"},
      {"odd/a b?#[x]~.bin", "backups/db1/odd/a b%3F%23%5Bx%5D%7E.bin"},
      {"odd/./../x", "backups/db1/odd/%2E/%2E%2E/x"},
      {"odd/caf\xC3\xA9", "backups/db1/odd/caf%C3%A9"},
  };
  for (const auto& [name, key] : cases) {
    const std::string bytes = "content of " + name;
    ASSERT_TRUE(store->write_bytes_if_absent(name, bytes, sha256_hex(bytes))) << name;
    auto read = store->read_bytes(name);
    ASSERT_TRUE(read) << name << ": " << read.error();
    EXPECT_EQ(*read, bytes);
    EXPECT_TRUE(*store->contains(name));
    // Reading back through the store would also succeed if encoding were wrong in the same way
    // both times, so the key is looked up in the server's own listing.
    EXPECT_EQ(keys().count(key), 1u) << key;
  }
  EXPECT_FALSE(*store->contains("idx.gen/missing"));
  auto missing = store->open_read("idx.gen/missing");
  ASSERT_FALSE(missing);
  // The error quotes the artifact name the caller gave, without the prefix.
  EXPECT_EQ(missing.error().to_string(), "artifact \"idx.gen/missing\" not found");
  auto no_pointer = store->read_pointer("idx");
  ASSERT_TRUE(no_pointer);
  // A pointer that was never written is a successful read holding no value, unlike a missing
  // artifact, which is an error.
  EXPECT_FALSE(*no_pointer);

  // Empty content, and a body streamed back in pieces.
  ASSERT_TRUE(store->write_bytes_if_absent("empty", "", sha256_hex("")));
  EXPECT_EQ(*store->read_bytes("empty"), "");
}

TEST_F(ObjectStoreMotoTest, WritePathsByContentSizeAndHint) {
  // The limit is 8388608 bytes, as the expected parts show: content of exactly this size still
  // goes up in one put, and one byte more becomes a multipart upload of 8388608 and 1.
  const std::string exact(kSinglePutLimit, 'a');
  const std::string over(kSinglePutLimit + 1, 'b');
  struct Case {
    std::string name;
    const std::string* bytes;
    std::uint64_t hint;
    std::map<std::string, std::string> env;
    std::vector<std::string> calls;  // "*" ends a prefix match on the scratch key
  };
  const std::string s = "p/";
  // The hint, not the real size, picks the multipart route. With no hint, or one equal to
  // kClaimCeiling, the data goes to a scratch key, is claimed by copy_if_absent and the scratch
  // object is removed. One above the ceiling uploads straight to the final key, though over-direct
  // holds the same 8388609 bytes. With conditional copy switched off, the attempt is still
  // recorded, then a second head checks the name before a plain copy.
  const std::vector<Case> cases = {
      {"exact", &exact, 0, {}, {"create p/exact"}},
      {"over-nohint", &over, 0, {}, {"head p/over-nohint", "start *", "part 8388608", "part 1",
                                     "complete", "copy_if_absent p/over-nohint", "remove *"}},
      {"over-ceiling", &over, kClaimCeiling, {}, {"head p/over-ceiling", "start *",
                                                  "part 8388608", "part 1", "complete",
                                                  "copy_if_absent p/over-ceiling", "remove *"}},
      {"over-direct", &over, kClaimCeiling + 1, {}, {"head p/over-direct",
                                                     "start p/over-direct", "part 8388608",
                                                     "part 1", "complete"}},
      {"fallback", &over, 0, {{"AWS_S3_COPY_IF_ABSENT", "false"}},
       {"head p/fallback", "start *", "part 8388608", "part 1", "complete",
        "copy_if_absent p/fallback", "head p/fallback", "copy p/fallback", "remove *"}},
  };
  for (const Case& c : cases) {
    RecordingClient* recorder = nullptr;
    auto store = recorded(recorder, c.env);
    MemoryReader reader(*c.bytes);
    auto written = store->write_stream_if_absent(c.name, reader, sha256_hex(*c.bytes), c.hint);
    ASSERT_TRUE(written) << c.name << ": " << written.error();
    // The lengths must match before the loop indexes both lists. The check also has to come before
    // the read-back below, which adds calls to the same recorder.
    ASSERT_EQ(recorder->calls.size(), c.calls.size()) << c.name;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      if (c.calls[i].ends_with("*")) {
        const std::string head = c.calls[i].substr(0, c.calls[i].size() - 1);
        // The scratch key is the final key, ".upload-", the 64 hex digits of the content's SHA-256
        // and a free tail. The tail is copied from the recorded call, so any tail matches while
        // the digest must be exact.
        EXPECT_EQ(recorder->calls[i], head + "p/" + c.name + ".upload-" + sha256_hex(*c.bytes) +
                                          recorder->calls[i].substr(
                                              (head + "p/" + c.name + ".upload-").size() + 64))
            << c.name;
        EXPECT_TRUE(recorder->calls[i].starts_with(head + "p/" + c.name + ".upload-"))
            << c.name;
      } else {
        EXPECT_EQ(recorder->calls[i], c.calls[i]) << c.name;
      }
    }
    EXPECT_EQ(*store->read_bytes(c.name), *c.bytes) << c.name;
  }
  // Only the artifacts: every scratch object was deleted after its claim.
  EXPECT_EQ(keys(), (std::set<std::string>{"p/exact", "p/over-nohint", "p/over-ceiling",
                                           "p/over-direct", "p/fallback"}));
  // Unfinished multipart uploads do not appear among the bucket's keys, so they need a listing of
  // their own.
  EXPECT_TRUE(server_->uploads(bucket_).empty());

  // Writing again: identical content succeeds without writing, other
  // content is refused, on both paths.
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, const std::string*>>{{"exact", &exact},
                                                              {"over-nohint", &over}}) {
    RecordingClient* recorder = nullptr;
    auto store = recorded(recorder);
    ASSERT_TRUE(store->write_bytes_if_absent(name, *bytes, sha256_hex(*bytes)));
    // The same length keeps the second write on the same path as the first and means that size
    // alone cannot reveal the difference.
    const std::string other = std::string(bytes->size(), 'z');
    auto refused = store->write_bytes_if_absent(name, other, sha256_hex(other));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "artifact \"" + name +
                  "\" already exists with different content; refusing to overwrite an "
                  "immutable artifact");
    // No upload may start and no copy of either kind may run, since "copy" also matches
    // copy_if_absent. A create is let through because the small path may attempt one and be
    // refused.
    for (const std::string& call : recorder->calls) {
      EXPECT_FALSE(call.starts_with("start") || call.starts_with("copy")) << call;
    }
    EXPECT_EQ(*store->read_bytes(name), *bytes);
  }
}

TEST_F(ObjectStoreMotoTest, WrongDigestLeavesNothingBehind) {
  const std::string small = "small";
  const std::string large(kSinglePutLimit + 5, 'c');
  const std::string wrong = sha256_hex("something else");
  // Hint 0 sends the large content through a scratch key, and a hint above the ceiling sends it
  // straight to the final key. The name "a" serves all four rounds, which works only because each
  // failed write leaves nothing there.
  for (std::uint64_t hint : {std::uint64_t{0}, kClaimCeiling + 1}) {
    for (const std::string* bytes : {&small, &large}) {
      RecordingClient* recorder = nullptr;
      auto store = recorded(recorder);
      MemoryReader reader(*bytes);
      auto written = store->write_stream_if_absent("a", reader, wrong, hint);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().to_string(), "artifact \"a\" failed checksum: expected " + wrong +
                                                 ", computed " + sha256_hex(*bytes));
      // Small content is hashed before any request, so a mismatch makes no client call. Large
      // content has already sent parts by the time the digest is known, so the upload must end in
      // abort; completing it on the direct route would expose the bad bytes under the final name.
      if (bytes == &small) {
        EXPECT_TRUE(recorder->calls.empty());
      } else {
        EXPECT_EQ(recorder->calls.back(), "abort");
      }
    }
  }
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(server_->uploads(bucket_).empty());
}

TEST_F(ObjectStoreMotoTest, PointerCompareAndSwap) {
  auto store = open("p/");
  // An empty expected value means that no pointer may exist yet. The same call repeated below must
  // therefore fail and report the generation 4 it found.
  ASSERT_TRUE(store->compare_and_swap_pointer("idx", std::nullopt, body(4)));
  EXPECT_EQ(keys(), (std::set<std::string>{"p/idx.commit.json"}));
  auto again = store->compare_and_swap_pointer("idx", std::nullopt, body(4));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "pointer \"idx\" compare-and-swap failed: expected generation None, found Some(4)");

  // Key order does not matter; the number's kind does.
  const Value reordered(json::Object{{"writer", Value("w")},
                                     {"index_key", Value("idx")},
                                     {"generation", Value::from_u64(4)}});
  ASSERT_TRUE(store->compare_and_swap_pointer("idx", reordered, body(5)));
  EXPECT_TRUE(json_values_equal(**store->read_pointer("idx"), body(5)));
  Value as_float = body(5);
  // Relies on body() placing the generation first. The value is still five, but as a float instead
  // of an unsigned integer.
  as_float.as_object()[0].value = Value(5.0);
  auto kind = store->compare_and_swap_pointer("idx", as_float, body(6));
  ASSERT_FALSE(kind);
  // The float is not accepted as a generation number, so the conflict shows the expected side as
  // None even though 5.0 was passed.
  EXPECT_EQ(kind.error().to_string(),
            "pointer \"idx\" compare-and-swap failed: expected generation None, found Some(5)");

  // The stored object is exactly the local commit manifest's bytes.
  auto client = raw_client(bucket_);
  auto got = client->get("p/idx.commit.json");
  ASSERT_TRUE(got);
  std::string stored;
  while (auto chunk = *got->body->next_chunk()) stored += *chunk;
  EXPECT_EQ(stored, *storage::commit_manifest::render_commit_manifest(body(5)));

  // A tampered pointer fails reads and swaps, and is left as it was.
  std::string tampered = stored;
  // Swaps three characters for three, so the JSON stays well formed and only the checksum stops
  // matching. The search includes both quotes and so cannot hit the key "writer".
  tampered.replace(tampered.find("\"w\""), 3, "\"x\"");
  // The update is conditional on the tag from the earlier get, which still matches because nothing
  // has written since.
  ASSERT_TRUE(client->put("p/idx.commit.json", tampered, PutMode::update(got->e_tag, {})));
  for (int i = 0; i < 2; ++i) {
    // The swap has to fail in the same way as the read: it must verify the stored pointer before
    // comparing it, even though the expected body is the one that was there before.
    const auto error = i == 0 ? store->read_pointer("idx").error()
                              : store->compare_and_swap_pointer("idx", body(5), body(6)).error();
    EXPECT_EQ(error.kind(), ArtifactStoreErrorKind::Core);
    EXPECT_NE(error.to_string().find("commit manifest failed body checksum"), std::string::npos)
        << error;
  }
  auto after = client->get("p/idx.commit.json");
  std::string left;
  while (auto chunk = *after->body->next_chunk()) left += *chunk;
  EXPECT_EQ(left, tampered);
}

// Plays a lost race in one thread. The winner writes from the hook, after the loser has read the
// pointer and before its put reaches the server. The fresh case defeats a create, the moved case
// an update.
TEST_F(ObjectStoreMotoTest, LoserBetweenReadAndPutReportsWhatItRead) {
  for (bool first : {true, false}) {
    const std::string key = first ? "fresh" : "moved";
    auto winner = open();
    std::optional<Value> head;
    if (!first) {
      head = body(1);
      ASSERT_TRUE(winner->compare_and_swap_pointer(key, std::nullopt, *head));
    }
    RecordingClient* recorder = nullptr;
    auto loser = recorded(recorder);
    recorder->before_put = [&] {
      // A failed ASSERT here leaves only the lambda; the loser's put still goes ahead.
      ASSERT_TRUE(winner->compare_and_swap_pointer(key, head, body(7, "winner")));
    };
    auto lost = loser->compare_and_swap_pointer(key, head, body(2, "loser"));
    ASSERT_FALSE(lost);
    // The conflict carries the generation the loser read, None or 1, and not the winner's 7. The
    // loser does not read again after its put is refused.
    EXPECT_EQ(lost.error(), ArtifactStoreError::pointer_conflict(
                                key, first ? std::nullopt : std::optional<std::uint64_t>(1),
                                first ? std::nullopt : std::optional<std::uint64_t>(1)));
    EXPECT_TRUE(json_values_equal(**winner->read_pointer(key), body(7, "winner")));
  }
}

TEST_F(ObjectStoreMotoTest, RacingProcessesOneWins) {
  constexpr int kWriters = 6;
  for (bool seeded : {false, true}) {
    const std::string key = seeded ? "seeded" : "fresh";
    std::optional<Value> head;
    if (seeded) {
      head = body(1);
      ASSERT_TRUE(open()->compare_and_swap_pointer(key, std::nullopt, *head));
    }
    // The pipe is a starting gate. Children block reading it until every write end is closed, so
    // each child must close its own copy or its read would never end. The parent closes its copy
    // after the last fork, which releases them together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
      const pid_t pid = ::fork();
      // The child reports only through its exit code and leaves by _exit, so it runs none of the
      // parent's test code or static destructors. Code 0 is a win, 1 a conflict with plausible
      // generations, 2 another kind of error, 3 a store that could not be built and 4 a conflict
      // with wrong generations.
      if (pid == 0) {
        ::alarm(60);
        ::close(gate[1]);
        char go;
        (void)::read(gate[0], &go, 1);
        // Built after the fork, so each process has its own store and client instead of sharing
        // one with its siblings.
        auto store = artifact_store_from_target("s3://" + bucket_ + "/p");
        if (!store) ::_exit(3);
        // The child's index as writer makes the six bodies differ, so a loser cannot pass for the
        // winner by carrying equal content.
        auto result = (*store)->compare_and_swap_pointer(key, head, body(2, std::to_string(i)));
        if (result) ::_exit(0);
        if (result.error().kind() != ArtifactStoreErrorKind::PointerConflict) ::_exit(2);
        const auto& conflict = result.error().as_pointer_conflict();
        const auto expected = seeded ? std::optional<std::uint64_t>(1) : std::nullopt;
        // It read either the old head or the winner's.
        const bool sane = conflict.expected_generation == expected &&
                          (conflict.found_generation == expected ||
                           conflict.found_generation == std::optional<std::uint64_t>(2));
        ::_exit(sane ? 1 : 4);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int wins = 0;
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // False when a signal ended the child, as the 60-second alarm does to one that hangs.
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      EXPECT_TRUE(code == 0 || code == 1) << "child exit " << code;
      wins += code == 0;
    }
    // Exactly one: zero would mean that the writers blocked each other, two or more that one
    // overwrote another's pointer.
    EXPECT_EQ(wins, 1) << key;
    auto final_body = open()->read_pointer(key);
    ASSERT_TRUE(final_body && *final_body);
    EXPECT_EQ(body_generation(**final_body), 2u);
  }
}

TEST_F(ObjectStoreMotoTest, BadTargetsAndEndpoints) {
  // A bucket that does not exist.
  auto missing = artifact_store_from_target("s3://no-such-bucket-here/p");
  // Building a store sends no request, so a missing bucket shows up only at the first operation.
  ASSERT_TRUE(missing);
  auto read = (*missing)->read_pointer("idx");
  ASSERT_FALSE(read);
  // A missing bucket must not look like a missing pointer, which would be a success without a
  // value and would invite a first publish.
  EXPECT_EQ(read.error().kind(), ArtifactStoreErrorKind::Other);
  EXPECT_NE(read.error().to_string().find("NoSuchBucket"), std::string::npos) << read.error();
  auto write = (*missing)->write_bytes_if_absent("a", "x", sha256_hex("x"));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().to_string().find("NoSuchBucket"), std::string::npos) << write.error();

  // An endpoint where nothing listens.
  ::setenv("AWS_ENDPOINT", ("http://127.0.0.1:" + std::to_string(testing::free_loopback_port()))
                               .c_str(), 1);
  auto closed = artifact_store_from_target("s3://" + bucket_ + "/p");
  ASSERT_TRUE(closed);
  // The contains call matters here: an unreachable server has to give an error, not the answer
  // false.
  for (auto error : {(*closed)->contains("a").error(), (*closed)->read_pointer("idx").error(),
                     (*closed)->write_bytes_if_absent("a", "x", sha256_hex("x")).error()}) {
    EXPECT_EQ(error.kind(), ArtifactStoreErrorKind::Other);
    EXPECT_NE(error.to_string().find("127.0.0.1"), std::string::npos) << error;
  }

  // Configuration refused before any request.
  const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
      {{{"AWS_ACCESS_KEY_ID", "k"}}, "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"},
      {{{"AWS_ENDPOINT", "ftp://127.0.0.1"}},
       "AWS_ENDPOINT \"ftp://127.0.0.1\" is not an http:// or https:// URL of a host"},
      {{{"AWS_S3_ADDRESSING_STYLE", "sideways"}},
       "AWS_S3_ADDRESSING_STYLE \"sideways\" is neither \"path\" nor \"virtual\""},
  };
  for (const auto& [env, text] : refused) {
    // The map is passed in directly, so these cases do not depend on the process environment.
    auto config = s3_config_from_environment(env, "b");
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), text);
  }
  // Brings back the working endpoint, so the bad addressing style set next is the only thing
  // wrong. This time the error must come out of building the store, with the same text as above.
  server_->apply_environment();
  ::setenv("AWS_S3_ADDRESSING_STYLE", "sideways", 1);
  auto bad = artifact_store_from_target("s3://b/p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ArtifactStoreError::other(
                             "AWS_S3_ADDRESSING_STYLE \"sideways\" is neither \"path\" nor "
                             "\"virtual\""));
}

TEST_F(ObjectStoreMotoTest, UnknownAccessKeyIsRefused) {
  auto& checking = MotoServer::get_checking_keys();
  // SetUp checked only the ordinary server; this one is a separate process and can fail to start
  // by itself.
  if (!checking.ok()) GTEST_SKIP() << "moto unavailable: " << checking.why_not();
  ::setenv("AWS_ENDPOINT", checking.endpoint().c_str(), 1);
  // The bucket was created on the other server and does not exist on this one. The expected 403
  // shows that the key is refused before the bucket is looked up.
  auto store = artifact_store_from_target("s3://" + bucket_ + "/p");
  ASSERT_TRUE(store);
  for (auto error : {(*store)->read_pointer("idx").error(),
                     (*store)->write_bytes_if_absent("a", "x", sha256_hex("x")).error(),
                     (*store)->compare_and_swap_pointer("idx", std::nullopt, body(1)).error()}) {
    EXPECT_EQ(error.kind(), ArtifactStoreErrorKind::Other);
    EXPECT_NE(error.to_string().find("HTTP 403 InvalidAccessKeyId"), std::string::npos) << error;
  }
}

TEST_F(ObjectStoreMotoTest, GenerationExportsAndPullsBack) {
  ScratchDir dir;
  BodyBuilder builder("idx", 3, 1);
  // The second store is 100 bytes over the single-put limit, so the export covers the multipart
  // route as well as small puts.
  builder.store("json", "state bytes", {"delta one", "delta two"})
      .store("spvf", std::string(kSinglePutLimit + 100, 'v'));
  builder.write_files(dir / "src");
  LocalArtifactStore local(dir / "src", false);
  auto remote = open("team/db");

  auto pushed = export_generation_pinned(local, *remote, "idx", TransferPolicy{}, builder.body(),
                                         std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_TRUE(pushed->pointer_published);
  // Read from the server instead of reusing the builder's body; it then serves as the expected
  // pointer for the second push and as the body to pull.
  const std::optional<Value> head = *remote->read_pointer("idx");
  ASSERT_TRUE(head);
  EXPECT_TRUE(json_values_equal(*head, builder.body()));
  for (const auto& [name, bytes] : builder.files()) {
    // Names are compared unencoded, so this holds only while the builder's file names contain
    // nothing that the store escapes.
    EXPECT_EQ(keys().count("team/db/" + name), 1u) << name;
  }

  // Pushing the same generation again writes nothing and keeps the pointer.
  auto again = export_generation_pinned(local, *remote, "idx", TransferPolicy{}, builder.body(),
                                        head);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->pointer_published);

  // Back into an empty directory: the same files, the same pointer.
  LocalArtifactStore pulled(dir / "dst", false);
  // The same function runs in the other direction, with the remote store as source. The empty
  // expected pointer matches the new directory.
  auto back = export_generation_pinned(*remote, pulled, "idx", TransferPolicy{}, *head,
                                       std::nullopt);
  ASSERT_TRUE(back) << back.error();
  auto tree = testing::tree(dir / "dst");
  // Checks each built file by content; additional files in the directory would not be reported.
  for (const auto& [name, bytes] : builder.files()) EXPECT_EQ(tree[name], bytes) << name;
  EXPECT_TRUE(json_values_equal(**pulled.read_pointer("idx"), builder.body()));
}

}  // namespace
}  // namespace mirldb::cloud
