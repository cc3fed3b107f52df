/*
 * Exercises the SQLite wrapper from the caller's side: opening a connection, scoping a
 * transaction, preparing a statement, then binding, stepping and reading typed columns. Each call
 * gives back a value or an error, and several error messages are compared word for word. Every
 * test but the path one works on a fresh in-memory database, so they share no rows; the path test
 * needs a real directory to see whether a file appears. The fork test judges its child by the exit
 * status.
 */
#include "mirldb-graph/src/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "topology_test_support.h"

namespace mirldb::graph::sqlite {
namespace {

Connection memory() {
  auto conn = Connection::open(":memory:", kOpenReadWrite | kOpenCreate | kOpenNoMutex);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// Another thread holds one of SQLite's process-wide mutexes as the process
// forks: the fork waits for it instead of copying it held, which left the
// child's first connection waiting forever.
TEST(SqliteBinding, ForkedChildOpensWhateverMutexAThreadHeld) {
  guard_mutexes_across_fork();
  for (const int id : {SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN,
                       SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_MEM,
                       SQLITE_MUTEX_STATIC_PMEM}) {
    SCOPED_TRACE(id);
    // For a static id SQLite hands out its one shared mutex, the same that its own code locks, so
    // holding it here stands for a thread busy inside the library. Static mutexes are not freed.
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(id);
    std::atomic<bool> held = false;
    std::thread holder([&] {
      // The flag is set after the lock is taken and the main thread waits for it, so the fork
      // falls within the 200 ms of the hold.
      sqlite3_mutex_enter(mutex);
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      sqlite3_mutex_leave(mutex);
    });
    while (!held) std::this_thread::yield();
    const pid_t child = ::fork();
    // A stuck child is ended by the alarm, which shows as a signal and fails the check below
    // instead of hanging the run. randomblob makes the child use the random generator, whose mutex
    // is among those held.
    if (child == 0) {
      ::alarm(20);
      Connection conn = memory();
      const bool written = conn.execute("CREATE TABLE t (v BLOB); "
                                        "INSERT INTO t VALUES (randomblob(99999))")
                               .has_value();
      ::_exit(written ? 0 : 1);
    }
    holder.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(SqliteBinding, PathWithNulIsRefusedNotCut) {
  graph::testing::TempDir dir;
  const std::string cut = (dir.path() / "db").string();
  // The length 7 is spelled out because the literal would otherwise end at its leading NUL.
  auto conn = Connection::open(cut + std::string("\0.extra", 7), kOpenReadWrite | kOpenCreate);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "database path contains a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(cut));
}

TEST(SqliteBinding, DroppedTransactionRollsBackCommittedOneStays) {
  Connection conn = memory();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (v INTEGER)").has_value());
  {
    auto txn = Transaction::begin_deferred(conn);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)").has_value());
  }
  EXPECT_FALSE(conn.in_transaction());
  {
    auto txn = Transaction::begin_deferred(conn);
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto stmt = conn.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(stmt->step().value());
  // The first row went with its dropped transaction, so the one value left is 2.
  EXPECT_EQ(*stmt->text(0), "2");
}

// Reads do not convert: the integer 1 is refused as text, and 2.5 as an integer. NULL is an error
// for int64 but an empty value for optional_int64.
TEST(SqliteBinding, TypedReadsRefuseOtherTypes) {
  Connection conn = memory();
  auto stmt = conn.prepare("SELECT 1 AS i, 'x' AS s, NULL AS n, x'' AS b, 2.5 AS r");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(*stmt->int64("i"), 1);
  EXPECT_EQ(*stmt->text("s"), "x");
  EXPECT_EQ(*stmt->optional_int64("n"), std::nullopt);
  EXPECT_TRUE(stmt->blob(3)->empty());
  EXPECT_FALSE(stmt->text("i").has_value());
  EXPECT_FALSE(stmt->int64("s").has_value());
  EXPECT_FALSE(stmt->int64("n").has_value());
  EXPECT_FALSE(stmt->optional_int64("r").has_value());
  EXPECT_EQ(stmt->text("n").error().message, "column n holds null, expected text");
  EXPECT_EQ(stmt->int64("missing").error().message, "no column named missing in the result");
}

TEST(SqliteBinding, EmptyBlobBindsAsBlobAndParametersAreNeverSpliced) {
  Connection conn = memory();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (b BLOB NOT NULL, s TEXT)").has_value());
  auto insert = conn.prepare("INSERT INTO t VALUES (?, ?)");
  // SQLite takes a null data pointer as SQL NULL, which the NOT NULL column would refuse, so an
  // empty blob must be bound as a blob of length 0. Parameters count from 1, columns from 0.
  ASSERT_TRUE(insert->bind_blob(1, {}).has_value());
  ASSERT_TRUE(insert->bind_text(2, "x'); DROP TABLE t; --").has_value());
  ASSERT_TRUE(insert->run().has_value());
  auto select = conn.prepare("SELECT typeof(b), length(b), s FROM t");
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(*select->text(0), "blob");
  EXPECT_EQ(*select->int64(1), 0);
  EXPECT_EQ(*select->text(2), "x'); DROP TABLE t; --");
}

TEST(SqliteBinding, PrepareTakesOneStatement) {
  Connection conn = memory();
  // Blanks after the closing semicolon do not count as a second statement.
  EXPECT_TRUE(conn.prepare("SELECT 1;  ").has_value());
  auto two = conn.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "statement text holds more than one statement");
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

}  // namespace
}  // namespace mirldb::graph::sqlite
