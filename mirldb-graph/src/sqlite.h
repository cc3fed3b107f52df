// A thin binding of SQLite: connections opened with explicit flags, prepared
// statements with positional parameters and typed column reads by name, and
// deferred transactions that roll back when abandoned. Every failure is an
// `sqlite::Error` value; nothing throws. Values always travel as bound
// parameters: statement text is built only from the caller's constants.
//
// Objects here are not thread-safe; connections are opened without SQLite's
// own mutex and are used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/expected.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirldb::graph::sqlite {

struct Error {
  int code = 0;         // SQLite's extended result code, or 0 for the binding's own refusals
  std::string message;  // SQLite's text or the binding's; the display text
  const std::string& to_string() const { return message; }
  // SQLITE_BUSY, extended or not: another connection holds a lock.
  bool busy() const { return (code & 0xff) == 5; }
  // SQLITE_READONLY_ROLLBACK: a read-only connection met a journal that a
  // writer killed inside a transaction left, which only a writable one can
  // roll back.
  bool journal_needs_writer() const { return code == (8 | (3 << 8)); }
};

template <typename T>
using Result = base::Expected<T, Error>;

// SQLite's open flags, as the callers spell them.
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenUri = 0x00000040;
inline constexpr int kOpenNoMutex = 0x00008000;

// Every connection waits this long for a lock held by another connection.
inline constexpr int kBusyTimeoutMs = 5000;

enum class ColumnType : std::uint8_t { kInteger, kFloat, kText, kBlob, kNull };

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in SQL.
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_optional_int64(int index, std::optional<std::int64_t> value);
  Result<void> bind_null(int index);
  // An empty blob binds as a zero-length blob, never as NULL.
  Result<void> bind_blob(int index, const std::vector<std::uint8_t>& value);

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  Result<void> run();

  // Columns of the current row. Lookups by name fail for a name the result
  // lacks; typed reads fail on a value of another type (NULL included).
  Result<int> column_index(std::string_view name) const;
  ColumnType column_type(int column) const;
  Result<std::string> text(int column) const;
  Result<std::int64_t> int64(int column) const;
  // NULL reads as absent; any other type but an integer fails.
  Result<std::optional<std::int64_t>> optional_int64(int column) const;
  Result<std::vector<std::uint8_t>> blob(int column) const;

  Result<std::string> text(std::string_view name) const;
  Result<std::int64_t> int64(std::string_view name) const;
  Result<std::optional<std::int64_t>> optional_int64(std::string_view name) const;

  // Number of parameters the statement text declares.
  int parameter_count() const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error error_of(int code) const;
  Error type_error(int column, std::string_view expected) const;

  sqlite3_stmt* stmt_;
};

// Holds SQLite's process-wide mutexes across every later fork of the
// process, so that a child never finds one held by a thread it lacks. Once
// per process; any SQLite user in the process (Python's own module shares
// the library) may hold one, so a host calls it before it forks.
void guard_mutexes_across_fork();

class Connection {
 public:
  // Opens `path` with exactly `flags`, then turns on extended result codes
  // and the busy timeout. A path holding a NUL byte is refused, never cut.
  static Result<Connection> open(std::string_view path, int flags);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection; statements must be gone by then.
  ~Connection();

  // Runs statements that take no parameters, one after another.
  Result<void> execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;

  // For tests and diagnostics that need SQLite's own interface.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error(int code) const;

  sqlite3* db_;
};

// A transaction begun with "BEGIN DEFERRED": it takes the write lock at its
// first write. Dropped without `commit`, it rolls back.
class Transaction {
 public:
  // REQUIRES: no transaction is open on `connection`, which outlives this.
  static Result<Transaction> begin_deferred(Connection& connection);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; on failure the transaction is rolled back when dropped.
  Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}

  Connection* connection_;  // null once committed or moved from
};

}  // namespace mirldb::graph::sqlite
