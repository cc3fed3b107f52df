/*
 * Drives the local store against real scratch directories and judges it twice: by the result or
 * error text a call returns, and by what is left on disk. The fixture tests share a non-durable
 * store setup whose root does not exist at first, so a write has to create it. The fault tests
 * build durable stores of their own: a clean run counts the file steps, then the run is repeated
 * with a different step failing each time. Small reader classes stand in for incoming streams, to
 * show that a stream is left unread or that its failure is passed on.
 */
#include "mirldb-cloud-core/src/local_artifact_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/commit_manifest.h"

namespace mirldb::cloud {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::tree;
using testing::write_file;
namespace fs = std::filesystem;

// Fails the test if the store reads it: existing artifacts are checked
// without consuming the incoming stream.
class UntouchableReader final : public ByteReader {
 public:
  IoResult<std::size_t> read(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "reader was read";
    // ADD_FAILURE records the failure without leaving the function, so an error is still returned
    // to end the caller's read loop.
    return base::fail(IoError::from_errno(EIO));
  }
};

// Two bodies with the same generation but a different `extra` are different JSON values, which
// lets a test provoke a conflict between pointers that both claim generation 4.
json::Value body(std::uint64_t generation, std::string_view extra = "x") {
  return json::Value(json::Object{{"generation", json::Value::from_u64(generation)},
                                  {"index_key", json::Value("k")},
                                  {"extra", json::Value(extra)}});
}

// Searches the whole tree, because a temporary file sits beside its artifact, possibly several
// directories down. A pointer's `.commit.json.tmp` has the same suffix and would be listed too; a
// lock file would not.
std::vector<std::string> hidden_temps(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator's constructor throws on a missing directory, and a write that failed before
  // making the root has left no temporary file either.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

class LocalStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: `root_` is computed from `dir_` and `store_`
  // from `root_`, so the three must stay in this order. Each test gets a fresh fixture and thus an
  // empty directory.
  ScratchDir dir_;
  fs::path root_ = dir_ / "root";
  LocalArtifactStore store_{root_, false};
};

TEST_F(LocalStoreTest, WritesReadsAndCreatesMissingDirectories) {
  const std::string bytes = "generation file";
  const std::string digest = sha256_hex(bytes);
  ASSERT_TRUE(store_.write_bytes_if_absent("k.gen/g1.json.json-delta/d1", bytes, digest));
  EXPECT_EQ(read_file(root_ / "k.gen/g1.json.json-delta/d1"), bytes);
  auto read = store_.read_bytes("k.gen/g1.json.json-delta/d1");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
  auto reader = store_.open_read("k.gen/g1.json.json-delta/d1");
  ASSERT_TRUE(reader);
  auto streamed = read_to_end(**reader);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, bytes);
  struct stat status;
  ASSERT_EQ(::stat((root_ / "k.gen/g1.json.json-delta/d1").c_str(), &status), 0);
  // The mask drops the file type bits of `st_mode` and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(hidden_temps(root_).empty());

  EXPECT_EQ(store_.contains("k.gen/g1.json.json-delta/d1"), StoreResult<bool>(true));
  // A directory counts as contained, so a true answer does not promise that the name can be read
  // as an artifact.
  EXPECT_EQ(store_.contains("k.gen"), StoreResult<bool>(true));
  EXPECT_EQ(store_.contains("k.gen/missing"), StoreResult<bool>(false));
  // Looking up a name below a regular file fails with ENOTDIR rather than ENOENT; the store has to
  // answer false here too, not report an I/O error.
  EXPECT_EQ(store_.contains("k.gen/g1.json.json-delta/d1/under-a-file"),
            StoreResult<bool>(false));

  auto missing = store_.read_bytes("k.gen/g9.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ArtifactStoreErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "artifact \"k.gen/g9.json\" not found");
}

// An artifact is read only as a regular file: a named pipe without a writer
// would hold the read for ever, a directory has no bytes.
TEST_F(LocalStoreTest, OnlyRegularFilesAreRead) {
  fs::create_directories(root_ / "k.gen/dir");
  ASSERT_EQ(::mkfifo((root_ / "k.gen/pipe").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"k.gen/pipe", "not a regular file"},
      {"k.gen/dir", "Is a directory"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto reader = store_.open_read(name);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), ArtifactStoreErrorKind::Io);
    EXPECT_NE(reader.error().to_string().find(text), std::string::npos) << reader.error();
    EXPECT_FALSE(store_.read_bytes(name));
  }
}

TEST_F(LocalStoreTest, ExistingArtifactIsNeverReplaced) {
  const std::string bytes = "stored";
  ASSERT_TRUE(store_.write_bytes_if_absent("a", bytes, sha256_hex(bytes)));
  // Inode and modification time are kept from before the repeated writes. A replacement by
  // identical bytes would pass a content check, but it would show up as another inode.
  struct stat before;
  ASSERT_EQ(::stat((root_ / "a").c_str(), &before), 0);

  UntouchableReader untouchable;
  // The size hint of 0 does not fit the six stored bytes, and the call must still succeed: for an
  // existing artifact the digest decides.
  EXPECT_TRUE(store_.write_stream_if_absent("a", untouchable, sha256_hex(bytes), 0));

  const std::string other = sha256_hex(std::string_view("incoming"));
  auto refused = store_.write_stream_if_absent("a", untouchable, other, 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_EQ(refused.error().to_string(),
            "artifact \"a\" already exists with different content (stored " + sha256_hex(bytes) +
                ", incoming " + other + "); refusing to overwrite an immutable artifact");

  // Digests are compared as exact text. The upper-case form stands for the same hash value, yet it
  // must be refused. The cast to unsigned char is needed because toupper is undefined for negative
  // arguments other than EOF.
  std::string upper = sha256_hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store_.write_stream_if_absent("a", untouchable, upper, 0));

  struct stat after;
  ASSERT_EQ(::stat((root_ / "a").c_str(), &after), 0);
  EXPECT_EQ(read_file(root_ / "a"), bytes);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(LocalStoreTest, ChecksumMismatchLeavesNothing) {
  std::string right = sha256_hex(std::string_view("bytes"));
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong = sha256_hex(std::string_view("other"));
  // The second case is the right digest in upper case, so the exact-text rule is shown for new
  // artifacts as well as for existing ones.
  for (const std::string& expected : {wrong, upper}) {
    auto refused = store_.write_bytes_if_absent("k.gen/g1.spim", "bytes", expected);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::Integrity);
    EXPECT_EQ(refused.error().to_string(), "artifact \"k.gen/g1.spim\" failed checksum: expected " +
                                               expected + ", computed " + right);
    // Both rounds use the same name, so a file left by the first would send the second into the
    // collision check, with a different message from the checksum one expected above.
    EXPECT_FALSE(fs::exists(root_ / "k.gen/g1.spim"));
    EXPECT_TRUE(hidden_temps(root_).empty());
  }
}

// Yields one block, then fails.
class FailingReader final : public ByteReader {
 public:
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // The old value of `reads_` is tested: the first call sees 0 and delivers one byte, the second
    // sees 1 and fails. The error therefore arrives in mid-stream, after data has already been
    // handed over.
    if (reads_++ > 0) return base::fail(IoError::from_errno(ECONNRESET));
    buffer[0] = 'x';
    return std::size_t{1};
  }

 private:
  int reads_ = 0;
};

TEST_F(LocalStoreTest, ReaderFailureLeavesNothing) {
  FailingReader reader;
  // The digest and the size fit the single byte delivered, so neither can be the reason for a
  // refusal; only the reader's own error can fail this write.
  auto write = store_.write_stream_if_absent("k.gen/g1.json", reader,
                                             sha256_hex(std::string_view("x")), 1);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), ArtifactStoreErrorKind::Io);
  EXPECT_EQ(write.error().as_io().code, std::errc::connection_reset);
  EXPECT_FALSE(fs::exists(root_ / "k.gen/g1.json"));
  EXPECT_TRUE(hidden_temps(root_).empty());
}

TEST_F(LocalStoreTest, NamesThatEscapeTouchNothing) {
  fs::create_directories(root_);
  fs::create_directories(dir_ / "outside");
  // `link/a` contains no `..` and looks harmless as text, but it resolves to `outside/a`. A check
  // of the name alone would let it through.
  fs::create_directory_symlink(dir_ / "outside", root_ / "link");
  const std::string bytes = "x";
  // `k.gen/../../outside/b` goes down one level and up two, ending beside the root. `/etc/x` is
  // here because joining an absolute path with `/` discards the root on its left.
  for (const std::string name : {"../outside/a", "/etc/x", "link/a", "k.gen/../../outside/b"}) {
    auto write = store_.write_bytes_if_absent(name, bytes, sha256_hex(bytes));
    ASSERT_FALSE(write) << name;
    EXPECT_EQ(write.error().kind(), ArtifactStoreErrorKind::Integrity);
    EXPECT_NE(write.error().to_string().find("escapes store root"), std::string::npos);
    EXPECT_EQ(store_.read_bytes(name).error().kind(), ArtifactStoreErrorKind::Integrity);
    EXPECT_EQ(store_.contains(name).error().kind(), ArtifactStoreErrorKind::Integrity);
  }
  for (const std::string key : {"../k", "link/k"}) {
    EXPECT_EQ(store_.read_pointer(key).error().kind(), ArtifactStoreErrorKind::Integrity);
    EXPECT_EQ(store_.compare_and_swap_pointer(key, std::nullopt, body(1)).error().kind(),
              ArtifactStoreErrorKind::Integrity);
  }
  // An escape through the link or an `outside` name would leave a file in `outside`, and one
  // through `../k` a pointer beside the root, so both places are inspected.
  EXPECT_TRUE(tree(dir_ / "outside").empty());
  EXPECT_FALSE(fs::exists(dir_ / "k.commit.json"));
}

TEST_F(LocalStoreTest, PointerCompareAndSwap) {
  // A missing pointer is a successful read of an empty optional, unlike a missing artifact, which
  // is a NotFound error.
  auto none = store_.read_pointer("k");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store_.compare_and_swap_pointer("k", std::nullopt, body(4)));
  EXPECT_EQ(read_file(root_ / "k.commit.json"),
            *storage::commit_manifest::render_commit_manifest(body(4)));
  auto read = store_.read_pointer("k");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_TRUE(json_values_equal(**read, body(4)));

  struct Case {
    std::optional<json::Value> expected;
    std::string text;
  };
  // In the third case both sides are at generation 4 and differ only in `extra`. The comparison
  // covers the whole body while the message prints just the generations, hence "expected Some(4),
  // found Some(4)".
  const Case conflicts[] = {
      {std::nullopt,
       "pointer \"k\" compare-and-swap failed: expected generation None, found Some(4)"},
      {body(3),
       "pointer \"k\" compare-and-swap failed: expected generation Some(3), found Some(4)"},
      {body(4, "y"),
       "pointer \"k\" compare-and-swap failed: expected generation Some(4), found Some(4)"},
  };
  for (const Case& c : conflicts) {
    auto refused = store_.compare_and_swap_pointer("k", c.expected, body(9));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::PointerConflict);
    EXPECT_EQ(refused.error().to_string(), c.text);
  }
  // The refused moves all tried to install generation 9; the file must still hold the exact bytes
  // of generation 4.
  EXPECT_EQ(read_file(root_ / "k.commit.json"),
            *storage::commit_manifest::render_commit_manifest(body(4)));

  // Equal as JSON values, whatever the member order.
  auto reordered = json::parse(R"({"extra": "x", "index_key": "k", "generation": 4})");
  ASSERT_TRUE(store_.compare_and_swap_pointer("k", *reordered, body(5)));
  EXPECT_TRUE(json_values_equal(**store_.read_pointer("k"), body(5)));

  // The expected body is the current one, so the swap condition holds and the refusal comes from
  // the new value alone.
  auto not_object = store_.compare_and_swap_pointer("k", body(5), json::Value("text"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().to_string(),
            "CorruptStore: commit manifest body must be a JSON object");
}

TEST_F(LocalStoreTest, TamperedOrMisplacedPointers) {
  ASSERT_TRUE(store_.compare_and_swap_pointer("k", std::nullopt, body(4)));
  std::string text = read_file(root_ / "k.commit.json");
  // Both texts are 15 characters long and differ in one digit. The file stays well-formed JSON,
  // and only the checksum stored with the body can reveal the change.
  text.replace(text.find("\"generation\": 4"), 15, "\"generation\": 5");
  write_file(root_ / "k.commit.json", text);
  // The two calls return different value types; mapping both to int gives one element type, so a
  // single loop can check them.
  for (const auto& result :
       {store_.read_pointer("k").map([](auto&&) { return 0; }),
        store_.compare_and_swap_pointer("k", body(4), body(6)).map([] { return 0; })}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ArtifactStoreErrorKind::Core);
    EXPECT_EQ(result.error().to_string(), "CorruptStore: commit manifest failed body checksum");
  }
  // A move must not overwrite a pointer it cannot verify, so the altered text has to survive the
  // refused swap.
  EXPECT_EQ(read_file(root_ / "k.commit.json"), text);

  // A directory at the pointer's path reads as no pointer, not as an error.
  fs::create_directories(root_ / "d.commit.json");
  auto directory = store_.read_pointer("d");
  ASSERT_TRUE(directory);
  EXPECT_FALSE(directory->has_value());
}

// Each file step of a durable write fails in turn: the call reports it and
// leaves no temporary file; the artifact is either absent or complete (a
// failed directory flush comes after the move); a retry then succeeds.
TEST(LocalStoreFaultTest, EveryArtifactWriteStepFailsCleanly) {
  const std::string bytes(3 << 20, 'b');
  const std::string digest = sha256_hex(bytes);
  std::uint64_t steps = 0;
  {
    ScratchDir dir;
    LocalArtifactStore store(dir / "root", true);
    // The injector is not handed to the store; it acts on the file layer while it is in scope.
    // Built without a plan, it is used here just to count steps.
    base::file::FaultInjector counter;
    ASSERT_TRUE(store.write_bytes_if_absent("k.gen/g1.spim", bytes, digest));
    steps = counter.steps();
  }
  // Guards the loop below: with a count of 0 it would run no round and the test would pass without
  // checking anything.
  ASSERT_GE(steps, 5u);
  int failures = 0;
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    ScratchDir dir;
    LocalArtifactStore store(dir / "root", true);
    const fs::path final_path = dir / "root/k.gen/g1.spim";
    {
      // The inner scope ends the injector before the retry, which therefore runs without faults on
      // whatever the failed attempt left behind.
      base::file::FaultInjector injector(base::file::FaultPlan(nth, EIO));
      auto write = store.write_bytes_if_absent("k.gen/g1.spim", bytes, digest);
      ASSERT_TRUE(injector.fired()) << nth;
      if (!write) {
        ++failures;
        EXPECT_EQ(write.error().kind(), ArtifactStoreErrorKind::Io) << nth;
      }
      EXPECT_TRUE(hidden_temps(dir.path()).empty()) << nth;
      if (fs::exists(final_path)) {
        EXPECT_EQ(read_file(final_path), bytes) << nth;
      }
    }
    ASSERT_TRUE(store.write_bytes_if_absent("k.gen/g1.spim", bytes, digest)) << nth;
    EXPECT_EQ(read_file(final_path), bytes);
  }
  // Only the opening existence query may fail without failing the write.
  EXPECT_GE(failures, static_cast<int>(steps) - 1);

  // The no-replace move itself.
  ScratchDir dir;
  LocalArtifactStore store(dir / "root", true);
  // No fault plan reaches the move, so it is failed separately. The temporary file is complete by
  // then and must still be removed.
  store.set_move_fault_for_testing(EXDEV);
  auto moved = store.write_bytes_if_absent("a", bytes, digest);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ArtifactStoreErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "root/a"));
  EXPECT_TRUE(hidden_temps(dir.path()).empty());
}

// Each file step of a pointer move fails in turn: the pointer stays valid,
// old or new, and a retry against what it holds succeeds.
TEST(LocalStoreFaultTest, EveryPointerStepFailsCleanly) {
  std::uint64_t steps = 0;
  {
    ScratchDir dir;
    LocalArtifactStore store(dir / "root", true);
    // Generation 1 is stored before counting starts, so the count covers the move from 1 to 2 and
    // not the work of setting up a new root.
    ASSERT_TRUE(store.compare_and_swap_pointer("k", std::nullopt, body(1)));
    base::file::FaultInjector counter;
    ASSERT_TRUE(store.compare_and_swap_pointer("k", body(1), body(2)));
    steps = counter.steps();
  }
  ASSERT_GE(steps, 3u);
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    ScratchDir dir;
    LocalArtifactStore store(dir / "root", true);
    ASSERT_TRUE(store.compare_and_swap_pointer("k", std::nullopt, body(1)));
    {
      base::file::FaultInjector injector(base::file::FaultPlan(nth, EIO));
      auto moved = store.compare_and_swap_pointer("k", body(1), body(2));
      if (!moved) {
        // A conflict would tell the caller that the pointer held something other than `body(1)`,
        // which is untrue here; the error must be of another kind.
        EXPECT_NE(moved.error().kind(), ArtifactStoreErrorKind::PointerConflict) << nth;
      }
    }
    auto held = store.read_pointer("k");
    ASSERT_TRUE(held && held->has_value()) << nth;
    const std::uint64_t generation = *body_generation(**held);
    ASSERT_TRUE(generation == 1 || generation == 2) << nth;
    // A step that fails after the replacement leaves generation 2 in place. Retrying against
    // `body(1)` would then be a real conflict, so the retry is made only while generation 1 is
    // held.
    if (generation == 1) {
      ASSERT_TRUE(store.compare_and_swap_pointer("k", body(1), body(2))) << nth;
    }
    EXPECT_TRUE(json_values_equal(**store.read_pointer("k"), body(2)));
  }
}

}  // namespace
}  // namespace mirldb::cloud
