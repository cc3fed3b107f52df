// Cross-process suites: appenders killed mid-append and several processes
// stamping one log through the locked LSN counter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "mirldb-core/src/storage/lsn.h"
#include "base/src/file_io.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using namespace std::chrono_literals;

// One reservation as a shared-lock appender makes it: under the counter's
// lock, trust the counter when its log length matches the log, otherwise
// rebuild from the log after cutting its torn tail; then append the frame
// stamped with the next LSN and record the new length.
CoreResult<std::uint64_t> reserve_and_append(const fs::path& dir, std::string_view key,
                                             const Value& payload,
                                             std::chrono::milliseconds timeout) {
  const fs::path log = wal::wal_path(dir, key);
  ASSIGN_OR_RETURN(base::file::LockedFile fd,
                   lsn::open_exclusive(lsn::counter_path(dir, key), timeout));
  ASSIGN_OR_RETURN(std::optional<lsn::LsnCounterRecord> counter, lsn::read_counter(fd.get()));
  std::error_code ec;
  std::uint64_t size = fs::file_size(log, ec);
  if (ec) size = 0;
  std::uint64_t last = counter ? counter->last_lsn : 0;
  std::uint64_t valid = size;
  if (!(counter && counter->wal_len && *counter->wal_len != 0 && *counter->wal_len == size)) {
    ASSIGN_OR_RETURN(wal::WalScan scan, wal::read_records_with_valid_len(log));
    RETURN_IF_ERROR(wal::repair_torn_tail(log, scan.valid_len, scan.file_len));
    for (const wal::WalRecord& record : scan.records) {
      if (record.lsn) last = std::max(last, *record.lsn);
    }
    valid = scan.valid_len;
  }
  const std::uint64_t next = last + 1;
  ASSIGN_OR_RETURN(std::uint64_t frame_len,
                   wal::append_record(log, next, "upsert_vectors", payload, false));
  RETURN_IF_ERROR(lsn::write_counter(fd.get(), next, (valid == 0 ? 12 : valid) + frame_len, false));
  return next;
}

// Payload size follows from the LSN so that every record can be checked.
// Frames of megabytes make a kill in the middle of a write likely.
std::size_t fill_size(std::uint64_t lsn) { return 500'000 + (lsn * 7919 * 131) % 2'500'000; }

Value payload_for(std::uint64_t lsn) {
  return Value(json::Object{{"fill", Value(std::string(fill_size(lsn), 'x'))}});
}

// An appender is killed, on odd rounds at a random moment, on even rounds as
// soon as the log grows past its last complete frame (in the middle of a
// write). The log then holds exactly the records the appender completed, in
// order and readable; the frame it was writing is a torn tail, not damage;
// and the next append repairs it and continues the numbering. Each round
// uses its own log.
TEST(WalCrash, KilledAppenderLeavesReadableLog) {
  ScratchDir dir;
  std::mt19937 rng(99);
  int torn_rounds = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::string key = "k";
    key += std::to_string(round);
    const fs::path log = wal::wal_path(dir.path(), key);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (std::uint64_t n = 1;; ++n) {
        auto stamped = reserve_and_append(dir.path(), key, payload_for(n), 5s);
        if (!stamped || *stamped != n) ::_exit(1);
        const std::uint64_t length = fs::file_size(log);
        if (::write(progress[1], &length, sizeof length) != sizeof length) ::_exit(1);
      }
    }
    ::close(progress[1]);
    if (round % 2 == 0) {
      // Wait for one or two complete frames, then for the next write to start.
      std::uint64_t complete = 0;
      for (unsigned frames = 1 + rng() % 2; frames > 0; --frames) {
        ASSERT_EQ(::read(progress[0], &complete, sizeof complete), ssize_t{sizeof complete});
      }
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      std::error_code ec;
      while (fs::file_size(log, ec) <= complete && std::chrono::steady_clock::now() < give_up) {
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    }
    ::kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "appender failed before the kill";

    auto scan = wal::read_records_with_valid_len(log);
    ASSERT_TRUE(scan) << "round " << round << ": " << scan.error();
    for (std::size_t i = 0; i < scan->records.size(); ++i) {
      ASSERT_EQ(scan->records[i].lsn, i + 1);
      ASSERT_EQ(scan->records[i].payload, payload_for(i + 1));
    }
    if (scan->valid_len < scan->file_len) ++torn_rounds;
    const std::uint64_t completed = scan->records.size();

    // The killed process held the counter lock; its death released it.
    auto next = reserve_and_append(dir.path(), key, payload_for(completed + 1), 1s);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, completed + 1);
    auto after = wal::read_records_with_valid_len(log);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->records.size(), completed + 1);
    EXPECT_EQ(after->valid_len, after->file_len);
  }
  std::cout << "[          ] torn tails seen in " << torn_rounds << " of " << kRounds
            << " rounds\n";

  // Damage inside a log is refused, not read as a torn tail.
  const fs::path log = wal::wal_path(dir.path(), "k0");
  std::string image = read_file(log);
  image[12 + 20] = static_cast<char>(image[12 + 20] ^ 1);
  write_file(log, image);
  auto damaged = wal::read_records_with_valid_len(log);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "WAL record failed CRC32 (interior corruption)");
}

// Several processes stamp one log at once: every LSN is handed out once, and
// the log holds them rising in file order.
TEST(LsnCrossProcess, ConcurrentAppendersGetUniqueRisingLsns) {
  ScratchDir dir;
  constexpr int kWriters = 4;
  constexpr int kAppendsEach = 100;
  // The writers start together once the parent closes the pipe.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char byte;
      if (::read(start[0], &byte, 1) != 0) ::_exit(2);
      std::uint64_t previous = 0;
      for (int n = 0; n < kAppendsEach; ++n) {
        const Value payload(json::Object{{"writer", Value::from_u64(writer)},
                                         {"n", Value::from_u64(n)}});
        auto stamped = reserve_and_append(dir.path(), "k", payload, 10s);
        if (!stamped || *stamped <= previous) ::_exit(1);
        previous = *stamped;
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto scan = wal::read_records_with_valid_len(wal::wal_path(dir.path(), "k"));
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->records.size(), std::size_t{kWriters * kAppendsEach});
  EXPECT_EQ(scan->valid_len, scan->file_len);
  std::vector<std::int64_t> last_n(kWriters, -1);
  for (std::size_t i = 0; i < scan->records.size(); ++i) {
    const wal::WalRecord& record = scan->records[i];
    ASSERT_EQ(record.lsn, i + 1);
    const std::uint64_t writer = record.payload.find("writer")->as_u64();
    const auto n = static_cast<std::int64_t>(record.payload.find("n")->as_u64());
    EXPECT_EQ(n, last_n[writer] + 1) << "writer " << writer;
    last_n[writer] = n;
  }
  auto fd = lsn::open_exclusive(lsn::counter_path(dir.path(), "k"), 1s);
  ASSERT_TRUE(fd);
  auto counter = lsn::read_counter(fd->get());
  ASSERT_TRUE(counter && *counter);
  EXPECT_EQ(**counter, (lsn::LsnCounterRecord{kWriters * kAppendsEach, scan->file_len}));
}

}  // namespace
}  // namespace mirldb::storage
