/*
 * Runs ObjectArtifactStore against a bucket held in memory and checks what ends up stored, which
 * client calls were made and which error comes back. A test builds a FakeClient, hands it to a
 * store as a shared pointer and keeps its own copy, so it can set failure switches and look at the
 * recorded calls and objects between store calls. Smaller tests cover key encoding, the
 * chunk-to-buffer reader, part sizes and scratch names without a bucket. Switches must be set
 * after any set-up writes, because the next put or update that fits them consumes or obeys them.
 */
#include "mirldb-cloud-core/src/object_artifact_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "mirldb-cloud-core/src/digest.h"

namespace mirldb::cloud {
namespace {

// A bucket in memory. Parts are counted, and kept only when `keep_parts`.
class FakeClient final : public ObjectClient {
 public:
  // Keyed by the final key, prefix included: a store with prefix "p" puts artifact "a" under
  // "p/a".
  std::map<std::string, std::string> objects;
  // Holds neither put_part nor complete, so an expected list goes from "start" straight to
  // whatever follows the finished upload.
  std::vector<std::string> calls;
  std::vector<std::uint64_t> part_sizes;
  // With this off, complete() would store an empty object, so a test that turns it off has to make
  // the upload fail before it completes.
  bool keep_parts = true;
  bool fail_abort = false;
  // Another writer deletes the object just before a conditional update,
  // which the server then answers as it answers for a missing key.
  bool deleted_before_update = false;
  // The next put is answered with this error, after being applied when
  // `put_lands`.
  std::optional<ClientErrorKind> failed_put_answer;
  bool put_lands = false;

  // The tag is the same for any object and put() never compares it, so a stale tag cannot show up
  // by itself. Tests script a lost race through the switches instead. The body is a copy, so later
  // writes to the bucket do not change a stream already handed out.
  ClientResult<ObjectGet> get(std::string_view key) override {
    calls.push_back("get");
    auto found = objects.find(std::string(key));
    if (found == objects.end()) return base::fail(ClientError{ClientErrorKind::kNotFound, "nf"});
    return ObjectGet{"\"tag\"", {}, std::make_unique<Body>(found->second)};
  }
  ClientResult<void> head(std::string_view key) override {
    calls.push_back("head");
    if (!objects.count(std::string(key))) {
      return base::fail(ClientError{ClientErrorKind::kNotFound, "nf"});
    }
    return {};
  }
  ClientResult<void> put(std::string_view key, std::string_view bytes,
                         const PutMode& mode) override {
    calls.push_back("put");
    // The exchange clears the switch, so one put fails and the following ones behave normally.
    // This comes before the mode checks: a put that lands here overwrites the object even in
    // kCreate mode.
    if (const auto kind = std::exchange(failed_put_answer, std::nullopt)) {
      if (put_lands) objects[std::string(key)] = std::string(bytes);
      return base::fail(ClientError{*kind, "answer lost"});
    }
    // Erases first, so that a later read by the store agrees with the answer it was given.
    if (mode.kind == PutMode::Kind::kUpdate && deleted_before_update) {
      objects.erase(std::string(key));
      return base::fail(ClientError{ClientErrorKind::kNotFound, "nf"});
    }
    if (mode.kind == PutMode::Kind::kCreate && objects.count(std::string(key))) {
      return base::fail(ClientError{ClientErrorKind::kAlreadyExists, "exists"});
    }
    objects[std::string(key)] = std::string(bytes);
    return {};
  }
  ClientResult<std::unique_ptr<MultipartUpload>> start_multipart(std::string_view key) override {
    calls.push_back("start");
    // The upload keeps a reference to this client and must not outlive it. Nothing appears in
    // `objects` until complete().
    return std::unique_ptr<MultipartUpload>(new Upload(*this, std::string(key)));
  }
  ClientResult<void> copy_if_absent(std::string_view, std::string_view) override {
    calls.push_back("copy_if_absent");
    // Any claim by conditional copy is refused as unavailable, which pushes the store onto its
    // fallback of looking and then copying.
    return base::fail(ClientError{ClientErrorKind::kNotImplemented, "no"});
  }
  ClientResult<void> copy(std::string_view from, std::string_view to) override {
    calls.push_back("copy");
    objects[std::string(to)] = objects[std::string(from)];
    return {};
  }
  ClientResult<void> remove(std::string_view key) override {
    calls.push_back("remove");
    // Removing a key that is not there succeeds as well.
    objects.erase(std::string(key));
    return {};
  }

 private:
  struct Body final : ObjectBodyStream {
    explicit Body(std::string bytes) : bytes(std::move(bytes)) {}
    // The whole object is one chunk, followed by the end. An empty object still yields one empty
    // chunk before the end.
    ClientResult<std::optional<std::string>> next_chunk() override {
      if (done) return std::optional<std::string>();
      done = true;
      return std::optional<std::string>(bytes);
    }
    std::string bytes;
    bool done = false;
  };
  struct Upload final : MultipartUpload {
    Upload(FakeClient& client, std::string key) : client(client), key(std::move(key)) {}
    ClientResult<void> put_part(std::string_view bytes) override {
      client.part_sizes.push_back(bytes.size());
      if (client.keep_parts) content += bytes;
      return {};
    }
    ClientResult<void> complete() override {
      client.objects[key] = content;
      return {};
    }
    ClientResult<void> abort() override {
      // Recorded before the failure switch is looked at, so a refused abort still shows in
      // `calls`.
      client.calls.push_back("abort");
      if (client.fail_abort) return base::fail(ClientError{ClientErrorKind::kOther, "abort refused"});
      return {};
    }
    FakeClient& client;
    std::string key;
    std::string content;
  };
};

// Yields `size` zero bytes.
class ZeroReader final : public ByteReader {
 public:
  explicit ZeroReader(std::uint64_t size) : left_(size) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // The minimum is taken in 64 bits before narrowing, so a size above the range of size_t is not
    // cut short. Once nothing is left this gives 0, which readers take as the end.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    std::memset(buffer.data(), 0, n);
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
};

// Slashes at the ends of the prefix and doubled ones inside it collapse, and an empty prefix adds
// no leading slash. A segment that is exactly "." or ".." is escaped, while "..." stays as it is.
// Bytes outside ASCII are escaped one at a time, so the two bytes C3 A9 become %C3%A9.
TEST(ObjectKeyTest, PrefixesAndEncoding) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"backups/db1", "idx.gen/g7.json", "backups/db1/idx.gen/g7.json"},
      {"backups/db1/", "idx.gen/g7.json", "backups/db1/idx.gen/g7.json"},
      {"/backups//db1", "idx.gen/g7.json", "backups/db1/idx.gen/g7.json"},
      {"p///", "x", "p/x"},
      {"", "idx.gen/g7.json", "idx.gen/g7.json"},
      {"///", "idx.gen/g7.json", "idx.gen/g7.json"},
      {"p/", "idx.commit.json", "p/idx.commit.json"},
      {"", "a/./b/../c", "a/%2E/b/%2E%2E/c"},
      {"", ".../x", ".../x"},
      {"", "\"#%*<>?[\\]^`{|}~", "%22%23%25%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {"", std::string("t\x01\x7F\xC3\xA9 +=&$@!'(),;:"), "t%01%7F%C3%A9 +=&$@!'(),;:"},
  };
  for (const auto& [prefix, name, key] : cases) {
    EXPECT_EQ(object_key(prefix, name), key) << prefix << " + " << name;
  }
}

// Hands out a fixed list of chunks and counts the fetches.
class ChunkStream final : public ObjectBodyStream {
 public:
  // `fetches` is held by reference and must outlive the stream. With `fail_at_end` an error takes
  // the place of the end marker once the chunks run out.
  ChunkStream(std::deque<std::string> chunks, int& fetches, bool fail_at_end = false)
      : chunks_(std::move(chunks)), fetches_(fetches), fail_at_end_(fail_at_end) {}
  ClientResult<std::optional<std::string>> next_chunk() override {
    ++fetches_;
    if (chunks_.empty()) {
      if (fail_at_end_) return base::fail(ClientError{ClientErrorKind::kOther, "connection reset"});
      return std::optional<std::string>();
    }
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return std::optional<std::string>(std::move(chunk));
  }

 private:
  std::deque<std::string> chunks_;
  int& fetches_;
  bool fail_at_end_;
};

// With a 4-byte buffer, "abc" gives 3 although there is room for more. The empty chunk is skipped,
// because a count of 0 would read as the end, and "defgh" is split into 4 and 1.
TEST(BlockingReadTest, ReadsNeverSpanChunks) {
  int fetches = 0;
  BlockingRead reader(std::make_unique<ChunkStream>(
      std::deque<std::string>{"abc", "", "defgh"}, fetches));
  std::uint8_t buffer[4];
  // A read into no space returns 0 without touching the stream, so this 0 does not mean the end.
  EXPECT_EQ(*reader.read({buffer, 0}), 0u);
  EXPECT_EQ(fetches, 0);
  std::vector<std::size_t> counts;
  std::string all;
  for (;;) {
    const std::size_t n = *reader.read(buffer);
    counts.push_back(n);
    all.append(reinterpret_cast<char*>(buffer), n);
    if (n == 0) break;
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 4, 1, 0}));
  EXPECT_EQ(all, "abcdefgh");

  BlockingRead failing(std::make_unique<ChunkStream>(std::deque<std::string>{"ab"}, fetches, true));
  EXPECT_EQ(*failing.read(buffer), 2u);
  auto error = failing.read(buffer);
  ASSERT_FALSE(error);
  // The client's message has to survive the trip through the I/O error and back into a store
  // error.
  EXPECT_EQ(ArtifactStoreError::io(error.error()), ArtifactStoreError::other("connection reset"));
}

// The rows fit the hint divided by 9000, rounded down and then up to a multiple of 8,388,608, with
// that as the minimum. 75,497,480,999 / 9000 rounds down to 8,388,608 and stays there; one byte
// more gives 8,388,609 and moves up to 16,777,216.
TEST(MultipartTest, PartSizesAndScratchNames) {
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {
      {0, 8'388'608},
      {1, 8'388'608},
      {5'368'709'120, 8'388'608},
      {75'497'480'999, 8'388'608},
      {75'497'481'000, 16'777'216},
      {107'374'182'400, 16'777'216},
      {1'099'511'627'776, 125'829'120},
  };
  for (const auto& [hint, size] : sizes) EXPECT_EQ(multipart_part_size(hint), size) << hint;

  const std::string sha(64, 'a');
  EXPECT_EQ(scratch_name("vf3.spvf", sha, 4711, 123, 0),
            "vf3.spvf.upload-" + sha + "-4711-123-0");
  const std::string first = next_scratch_name("x", sha);
  const std::string second = next_scratch_name("x", sha);
  // The counter is the last field, so the search runs from the end; the artifact name could hold
  // dashes of its own. Comparing two counters keeps the check independent of where the count
  // starts.
  const auto counter = [](const std::string& name) {
    return std::stoull(name.substr(name.rfind('-') + 1));
  };
  EXPECT_EQ(counter(second), counter(first) + 1);
  EXPECT_TRUE(first.starts_with("x.upload-" + sha + "-" + std::to_string(::getpid()) + "-"));
}

// A pointer deleted between its read and the conditional update lost the
// race as much as one replaced: the swap is a conflict, not a missing object.
TEST(ObjectStorePointerTest, APointerDeletedBeforeTheUpdateIsAConflict) {
  const auto body = [](std::uint64_t generation) {
    return json::Value(json::Object{{"generation", json::Value::from_u64(generation)},
                                    {"index_key", json::Value("k")}});
  };
  auto client = std::make_shared<FakeClient>();
  ObjectArtifactStore store("p", client);
  ASSERT_TRUE(store.compare_and_swap_pointer("k", std::nullopt, body(1)));
  // Set after the first swap has created the pointer. The second swap then reads generation 1,
  // finds it as expected and gets as far as the conditional put, which deletes the object.
  client->deleted_before_update = true;
  auto swapped = store.compare_and_swap_pointer("k", body(1), body(2));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind(), ArtifactStoreErrorKind::PointerConflict) << swapped.error();
  // The store must not recreate the pointer after losing the race.
  EXPECT_FALSE(client->objects.contains("p/k.commit.json"));
}

// The bucket answers a pointer put with an error, having applied it or not:
// a lost answer (a 500 or a dropped connection after the write), or a copy
// sent again on a new connection and refused as no longer matching.
TEST(ObjectStorePointerTest, ASwapIsWhatThePointerHoldsAfterAFailedAnswer) {
  const auto body = [](std::uint64_t generation) {
    return json::Value(json::Object{{"generation", json::Value::from_u64(generation)},
                                    {"index_key", json::Value("k")}});
  };
  struct Case {
    ClientErrorKind answer;
    bool lands;
    std::optional<ArtifactStoreErrorKind> error;  // none: swapped
  };
  // The same answer appears with both outcomes, so the error kind alone cannot decide the result;
  // what the bucket holds afterwards does. If the new body is there the swap succeeded, otherwise
  // the answer picks between Other and PointerConflict.
  const Case cases[] = {
      {ClientErrorKind::kOther, true, std::nullopt},
      {ClientErrorKind::kPreconditionFailed, true, std::nullopt},
      {ClientErrorKind::kOther, false, ArtifactStoreErrorKind::Other},
      {ClientErrorKind::kPreconditionFailed, false, ArtifactStoreErrorKind::PointerConflict},
  };
  for (const Case& c : cases) {
    // The first swap creates the pointer with kCreate, the other replaces generation 1 with
    // kUpdate; both must recover in the same way.
    for (const bool first : {true, false}) {
      auto client = std::make_shared<FakeClient>();
      ObjectArtifactStore store("p", client);
      if (!first) {
        ASSERT_TRUE(store.compare_and_swap_pointer("k", std::nullopt, body(1)));
      }
      // Has to follow the set-up swap above, which would otherwise use up the failing answer.
      client->failed_put_answer = c.answer;
      client->put_lands = c.lands;
      const auto expected = first ? std::nullopt : std::optional<json::Value>(body(1));
      auto swapped = store.compare_and_swap_pointer("k", expected, body(2));
      SCOPED_TRACE(testing::Message() << "lands " << c.lands << " first " << first);
      EXPECT_EQ(swapped.has_value(), !c.error.has_value());
      if (c.error && !swapped) {
        EXPECT_EQ(swapped.error().kind(), *c.error) << swapped.error();
      }
      const auto held = store.read_pointer("k");
      ASSERT_TRUE(held.has_value());
      // Generation 2 when the put landed; otherwise the state from before the swap, which is no
      // pointer at all or generation 1.
      EXPECT_EQ(held->has_value() ? body_generation(**held) : std::nullopt,
                c.lands ? std::optional<std::uint64_t>(2)
                        : (first ? std::nullopt : std::optional<std::uint64_t>(1)));
    }
  }
}

TEST(ObjectStoreWriteTest, ClaimFallsBackToCheckThenCopy) {
  auto client = std::make_shared<FakeClient>();
  ObjectArtifactStore store("p", client);
  const std::string bytes(kSinglePutLimit + 3, 'q');
  ASSERT_TRUE(store.write_bytes_if_absent("a", bytes, sha256_hex(bytes)));
  // The content is over the single-put limit, so it goes to a scratch key first. The conditional
  // copy is refused, a second head confirms that the final key is still free, and a plain copy and
  // the removal of the scratch object finish the claim.
  EXPECT_EQ(client->calls, (std::vector<std::string>{"head", "start", "copy_if_absent", "head",
                                                     "copy", "remove"}));
  // Checked before the lookup below, since operator[] would add a missing key and change the
  // count.
  EXPECT_EQ(client->objects.size(), 1u);
  EXPECT_EQ(client->objects["p/a"], bytes);
}

TEST(ObjectStoreWriteTest, FailedAbortIsReportedWithTheCause) {
  auto client = std::make_shared<FakeClient>();
  client->fail_abort = true;
  ObjectArtifactStore store("", client);
  const std::string bytes(kSinglePutLimit + 1, 'q');
  const std::string wrong(64, '0');
  auto written = store.write_bytes_if_absent("a", bytes, wrong);
  ASSERT_FALSE(written);
  // The checksum mismatch stays the main error and the abort's failure is appended to it, so
  // neither is lost.
  EXPECT_EQ(written.error(),
            ArtifactStoreError::other(
                "artifact \"a\" failed checksum: expected " + wrong + ", computed " +
                sha256_hex(bytes) +
                " (aborting the multipart upload also failed, which can leave stored parts "
                "behind: abort refused)"));
  EXPECT_TRUE(client->objects.empty());
}

// The size hint comes from a manifest, unchecked: a lying one shapes the
// parts but the memory taken follows the bytes the source holds (a hint of
// 2^64 - 1 asked for a part of 2 PB).
TEST(ObjectStoreWriteTest, ALyingSizeHintTakesNoMoreMemoryThanTheBytes) {
  // By the size table a hint of 2^40 means parts of 125,829,120 bytes. The source ends long before
  // that, so one short part carries everything.
  for (const std::uint64_t hint : {std::uint64_t{1} << 40, UINT64_MAX}) {
    SCOPED_TRACE(hint);
    auto client = std::make_shared<FakeClient>();
    ObjectArtifactStore store("", client);
    const std::string bytes(kSinglePutLimit + 5, 'h');
    MemoryReader reader(bytes);
    ASSERT_TRUE(store.write_stream_if_absent("a", reader, sha256_hex(bytes), hint));
    EXPECT_EQ(client->part_sizes, (std::vector<std::size_t>{bytes.size()}));
    EXPECT_EQ(client->objects["a"], bytes);
  }
}

// The claim ceiling, at full size: parts are counted, not kept.
TEST(ObjectStoreWriteTest, ScratchUploadsStopAtTheClaimCeiling) {
  // 5,368,709,120 bytes in parts of 8,388,608 make exactly 640 parts. With one byte more the
  // upload is given up before a 641st part is sent, hence the same count in both branches.
  for (std::uint64_t size : {kClaimCeiling, kClaimCeiling + 1}) {
    auto client = std::make_shared<FakeClient>();
    client->keep_parts = false;
    ObjectArtifactStore store("", client);
    ZeroReader reader(size);
    // A digest that cannot match makes the run at the ceiling fail too, so it ends in an abort and
    // never completes with the uncollected content.
    const std::string wrong(64, '0');
    auto written = store.write_stream_if_absent("big", reader, wrong, 0);
    ASSERT_FALSE(written);
    if (size == kClaimCeiling) {
      // Exactly at the ceiling the whole content went up; only the digest differs.
      EXPECT_EQ(written.error().kind(), ArtifactStoreErrorKind::Integrity) << written.error();
      EXPECT_EQ(client->part_sizes.size(), 640u);
    } else {
      EXPECT_EQ(written.error(),
                ArtifactStoreError::other(
                    "artifact \"big\" exceeds the 5368709120-byte conditional-claim ceiling but "
                    "was written without a size hint; pass the artifact's size so the upload "
                    "can target the final key directly"));
      EXPECT_EQ(client->part_sizes.size(), 640u);
    }
    EXPECT_EQ(client->calls.back(), "abort");
    EXPECT_TRUE(client->objects.empty());
  }
}

TEST(ObjectStoreWriteTest, EmptyContentIsOnePut) {
  auto client = std::make_shared<FakeClient>();
  ObjectArtifactStore store("p", client);
  ASSERT_TRUE(store.write_bytes_if_absent("e", "", sha256_hex("")));
  EXPECT_EQ(client->calls, (std::vector<std::string>{"put"}));
  // at() throws when the key is missing, whereas operator[] would insert an empty string and let
  // the check pass.
  EXPECT_EQ(client->objects.at("p/e"), "");
}

}  // namespace
}  // namespace mirldb::cloud
