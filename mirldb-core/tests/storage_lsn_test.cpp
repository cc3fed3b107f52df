#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mirldb-core/src/storage/lsn.h"
#include "base/src/coding.h"
#include "base/src/crc32.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage::lsn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using namespace std::chrono_literals;

std::string flip_bit(std::string bytes, std::size_t byte, int bit) {
  bytes[byte] = static_cast<char>(bytes[byte] ^ (1 << bit));
  return bytes;
}

TEST(LsnCounter, VersionTwoLayout) {
  const std::string record = encode_counter(0x0102030405060708ull, 0x1122334455667788ull);
  ASSERT_EQ(record.size(), 28u);
  EXPECT_EQ(record.substr(0, 8), "QZMLSN02");
  EXPECT_EQ(record.substr(8, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(record.substr(16, 8), std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8));
  const std::uint32_t crc = base::crc32_ieee(record.substr(8, 16));
  EXPECT_EQ(base::get_u32_be(record.data() + 24), crc);
}

TEST(LsnCounter, DecodesUsableAndUnusableRecords) {
  const std::string v2 = encode_counter(41, 1234);
  const std::string v1 = std::string("QZMLSN01") + std::string("\0\0\0\0\0\0\0\x09", 8);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<LsnCounterRecord> expected;
  };
  const Case cases[] = {
      {"v2", v2, LsnCounterRecord{41, 1234}},
      {"v2 no length", encode_counter(7, kNoWalLength), LsnCounterRecord{7, std::nullopt}},
      {"v2 zero length is known", encode_counter(7, 0), LsnCounterRecord{7, 0}},
      {"v1", v1, LsnCounterRecord{9, std::nullopt}},
      {"flipped A", flip_bit(v2, 12, 3), std::nullopt},
      {"flipped B", flip_bit(v2, 20, 0), std::nullopt},
      {"flipped CRC", flip_bit(v2, 27, 7), std::nullopt},
      {"v2 plus one byte", v2 + "x", std::nullopt},
      {"v1 plus one byte", v1 + "x", std::nullopt},
      {"v2 magic on v1 size", std::string("QZMLSN02") + v1.substr(8), std::nullopt},
      {"foreign", std::string(28, 'z'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_counter(c.bytes), c.expected) << c.name;
}

TEST(LsnCounter, ReadAndWriteThroughTheFile) {
  ScratchDir dir;
  const fs::path path = dir / "k.lsn";
  // Fresh store: the locked open creates an empty, unusable counter.
  auto fd = open_exclusive(path);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_TRUE(fs::exists(path));
  auto empty = read_counter(fd->get());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  ASSERT_TRUE(write_counter(fd->get(), 5, 100, true));
  EXPECT_EQ(read_file(path), encode_counter(5, 100));
  auto back = read_counter(fd->get());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (LsnCounterRecord{5, 100}));

  // A version 1 record is read, and the next write makes it version 2.
  fd->reset();
  write_file(path, std::string("QZMLSN01") + std::string("\0\0\0\0\0\0\0\x03", 8));
  fd = open_exclusive(path);
  ASSERT_TRUE(fd);
  back = read_counter(fd->get());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (LsnCounterRecord{3, std::nullopt}));
  ASSERT_TRUE(write_counter(fd->get(), 4, kNoWalLength, false));
  EXPECT_EQ(read_file(path), encode_counter(4, kNoWalLength));

  // A 29-byte file opening with a good record is unusable and cut to 28.
  fd->reset();
  write_file(path, encode_counter(8, 12) + "!");
  fd = open_exclusive(path);
  ASSERT_TRUE(fd);
  back = read_counter(fd->get());
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  ASSERT_TRUE(write_counter(fd->get(), 9, 12, false));
  EXPECT_EQ(fs::file_size(path), 28u);
  EXPECT_EQ(read_file(path), encode_counter(9, 12));
}

TEST(LsnLock, GivesUpAtTheDeadlineAndSucceedsOnceReleased) {
  ScratchDir dir;
  const fs::path path = dir / "k.lsn";
  auto holder = open_exclusive(path);
  ASSERT_TRUE(holder);

  const auto start = std::chrono::steady_clock::now();
  auto refused = open_exclusive(path, 80ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CoreErrorCode::CorruptStore);
  EXPECT_EQ(refused.error().message, "LSN counter is locked by another reserver");
  EXPECT_GE(waited, 80ms);

  // The holder lets go while the next attempt is still retrying.
  std::thread release([&] {
    std::this_thread::sleep_for(30ms);
    holder->reset();
  });
  auto taken = open_exclusive(path, 5s);
  release.join();
  EXPECT_TRUE(taken) << taken.error();
}

// The lock holds across processes: while a child keeps it the parent's
// attempts time out, and the parent gets it once the child lets go.
TEST(LsnLock, ExcludesOtherProcesses) {
  ScratchDir dir;
  const fs::path path = dir / "k.lsn";
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto fd = open_exclusive(path, 1s);
    char ok = fd ? 'y' : 'n';
    if (::write(locked[1], &ok, 1) != 1) ::_exit(2);
    char go;
    if (::read(release[0], &go, 1) != 1) ::_exit(2);
    ::_exit(fd ? 0 : 1);  // exiting closes the descriptor and drops the lock
  }
  char ok = 0;
  ASSERT_EQ(::read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto refused = open_exclusive(path, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "LSN counter is locked by another reserver");
  ASSERT_EQ(::write(release[1], "g", 1), 1);
  auto taken = open_exclusive(path, 10s);
  EXPECT_TRUE(taken) << taken.error();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

TEST(LsnLock, WithLockCreatesTheDirectoryAndReleases) {
  ScratchDir dir;
  const fs::path store = dir / "nested/store";
  auto result = with_lock(
      store, "k",
      [&](int fd) -> CoreResult<int> {
        // Held here: another open of the counter cannot take it.
        auto other = open_exclusive(counter_path(store, "k"), 0ms);
        EXPECT_FALSE(other);
        RETURN_IF_ERROR(write_counter(fd, 17, 12, false));
        return 17;
      },
      1s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 17);
  EXPECT_EQ(read_file(store / "k.lsn"), encode_counter(17, 12));
  // Released on return, also when the action fails.
  auto failed = with_lock(
      store, "k", [](int) -> CoreResult<void> { return base::fail(storage::corrupt("boom")); }, 1s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "boom");
  EXPECT_TRUE(open_exclusive(counter_path(store, "k"), 0ms));

  // A file where the directory should be stops before the action runs.
  write_file(dir / "blocked", "x");
  bool ran = false;
  auto blocked = with_lock(
      dir / "blocked/store", "k", [&](int) -> CoreResult<void> {
        ran = true;
        return {};
      }, 1s);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(ran);
  EXPECT_EQ(blocked.error().message.rfind("LSN counter directory could not be created: ", 0), 0u);
}

TEST(LsnReseed, RebuildsTheCounterFromLogFloorAndStoredValue) {
  ScratchDir dir;
  const fs::path store = dir / "store";
  const fs::path counter = store / "k.lsn";
  const json::Value empty{json::Object{}};

  // Fresh store: the floor alone, no log.
  auto fresh = reseed_from_log(store, "k", 4, false, 1s);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, (LsnCounterRecord{4, 0}));
  EXPECT_EQ(read_file(counter), encode_counter(4, 0));

  // Stamps above the stored value raise it; the torn tail is cut off and
  // the recorded length is the valid one.
  const fs::path log = wal::wal_path(store, "k");
  ASSERT_TRUE(wal::append_record(log, 10, "upsert_vectors", empty, false));
  ASSERT_TRUE(wal::append_record(log, 12, "delete_documents", empty, false));
  const std::uint64_t sound = fs::file_size(log);
  write_file(log, read_file(log) + "\0\0\0");
  auto raised = reseed_from_log(store, "k", 4, false, 1s);
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(*raised, (LsnCounterRecord{12, sound}));
  EXPECT_EQ(fs::file_size(log), sound);

  // Over an empty log the larger of stored value and floor stays.
  ASSERT_TRUE(wal::truncate(log, false));
  auto kept = reseed_from_log(store, "k", 3, false, 1s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (LsnCounterRecord{12, 0}));
  auto floor_wins = reseed_from_log(store, "k", 20, false, 1s);
  ASSERT_TRUE(floor_wins);
  EXPECT_EQ(floor_wins->last_lsn, 20u);

  // An operation only the Python engine replays refuses the reseed and
  // leaves the counter as it was.
  const std::string before = read_file(counter);
  ASSERT_TRUE(wal::append_record(log, 30, "python_only_op", empty, false));
  auto refused = reseed_from_log(store, "k", 0, false, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            storage::invalid("the store's WAL has records only the Python engine can replay; open it "
                          "with a writer to recover before appending"));
  EXPECT_EQ(read_file(counter), before);
}

}  // namespace
}  // namespace mirldb::storage::lsn
