/*
 * Carries the typed binding through SQLite's C interface. Control runs from opening a connection,
 * through preparing a statement on it and binding its parameters, to stepping and reading the
 * columns of the current row, with an optional transaction around the statements. Each wrapper
 * owns or borrows one raw pointer, and a null pointer marks one that was moved from or finished.
 * SQLite's own failures become errors with its code and text, copied at once because the
 * connection's message changes with later calls. What the binding itself refuses, such as a value
 * of the wrong type, gets code 0.
 */
#include "mirldb-graph/src/sqlite.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cstring>
#include <string>

#include "base/src/utf8.h"

namespace mirldb::graph::sqlite {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Code 0 is SQLITE_OK, which no failed call returns, so a refusal can never look like a busy lock
// or a leftover journal to the tests on Error.
Error refusal(std::string message) { return Error{0, std::move(message)}; }

// A fork copies SQLite's process-wide mutexes as they stand: one that another
// thread holds (each allocation takes the memory one) stays held in the child
// for good, and the child's first SQLite call waits forever. They are held
// across the fork, taken outermost first, as SQLite nests them (the first
// random numbers look up the default file system; the page buffers' one is
// taken alone).
std::array<sqlite3_mutex*, 5> fork_mutexes{};

// Runs in the forking thread just before the fork, so that same thread owns the mutexes in the
// parent and, as its only thread, in the child.
void hold_across_fork() {
  for (sqlite3_mutex* mutex : fork_mutexes) sqlite3_mutex_enter(mutex);
}

// Runs on both sides of the fork, and gives the mutexes back innermost first, the reverse of the
// order they were taken in.
void release_after_fork() {
  for (auto it = fork_mutexes.rbegin(); it != fork_mutexes.rend(); ++it) {
    sqlite3_mutex_leave(*it);
  }
}

}  // namespace

void guard_mutexes_across_fork() {
  static const bool guarded = [] {
    // The library must be initialised before its static mutexes can be asked for. The array is
    // filled before the handlers are registered, so a fork never runs them over a half-filled one.
    if (sqlite3_initialize() != SQLITE_OK) return false;
    fork_mutexes = {sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_PRNG),
                    sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN),
                    sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1),
                    sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM),
                    sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_PMEM)};
    return ::pthread_atfork(hold_across_fork, release_after_fork, release_after_fork) == 0;
  }();
  (void)guarded;
}

// The old statement is finalized before the new one is taken over. Without the self test, a
// self-move would keep a pointer that was just finalized.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// A moved-from statement has no connection to ask, so the general text for the code stands in.
// Otherwise the text is the connection's latest, so this must run before any other call on that
// connection.
Error Statement::error_of(int code) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return Error{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

// Gives, for example, "column embedding holds null, expected blob". A column index outside the
// result has no name and is shown as its number. Call it before any converting read, which could
// change the type reported.
Error Statement::type_error(int column, std::string_view expected) const {
  std::string message = "column ";
  const char* name = sqlite3_column_name(stmt_, column);
  message += name != nullptr ? name : std::to_string(column);
  message += " holds ";
  message += type_name(sqlite3_column_type(stmt_, column));
  message += ", expected ";
  message += expected;
  return refusal(std::move(message));
}

// SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the caller's view may end before
// the statement is stepped.
Result<void> Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return base::fail(error_of(rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return base::fail(error_of(rc));
  return {};
}

Result<void> Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return base::fail(error_of(rc));
  return {};
}

Result<void> Statement::bind_blob(int index, const std::vector<std::uint8_t>& value) {
  // SQLite binds a null pointer as NULL; an empty vector may have one.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return base::fail(error_of(rc));
  return {};
}

// The code is taken from this step, and with extended codes on it can be 517 (5 + 2 * 256), which
// busy() still reads as 5.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(error_of(rc));
}

Result<void> Statement::run() {
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return {};
  }
}

// The comparison is exact, case included, and the leftmost column wins when two share a name; a
// join should therefore give its columns distinct aliases.
Result<int> Statement::column_index(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && name == column) return i;
  }
  return base::fail(refusal("no column named " + std::string(name) + " in the result"));
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

// The stored type is tested first because SQLite would otherwise convert: a number would come back
// as its digits.
Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return base::fail(type_error(column, "text"));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after the text, so it counts the bytes of the UTF-8 form just fetched.
  // Using it instead of a terminator keeps any NUL bytes inside the value.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::string();
  const std::string_view bytes(data, static_cast<std::size_t>(size));
  // Text written by another program may be any bytes; ours is UTF-8 only.
  if (base::utf8_error_offset(bytes) != std::string_view::npos) {
    const char* name = sqlite3_column_name(stmt_, column);
    const std::string shown = name != nullptr ? std::string(name) : std::to_string(column);
    return base::fail(refusal("column " + shown + " holds text that is not valid UTF-8"));
  }
  return std::string(bytes);
}

// Without the test SQLite would turn NULL into 0 and the text "12" into 12, hiding a wrong column
// or a damaged row.
Result<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return base::fail(type_error(column, "integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return base::fail(type_error(column, "integer or null"));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::vector<std::uint8_t>> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) {
    return base::fail(type_error(column, "blob"));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite hands out a null pointer for a zero-length blob, so an empty blob reads back as an
  // empty vector.
  if (data == nullptr || size <= 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + size);
}

// The reads by name search the columns at every call, then leave the type test to the read by
// index.
Result<std::string> Statement::text(std::string_view name) const {
  ASSIGN_OR_RETURN(const int column, column_index(name));
  return text(column);
}

Result<std::int64_t> Statement::int64(std::string_view name) const {
  ASSIGN_OR_RETURN(const int column, column_index(name));
  return int64(column);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(std::string_view name) const {
  ASSIGN_OR_RETURN(const int column, column_index(name));
  return optional_int64(column);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<Connection> Connection::open(std::string_view path, int flags) {
  guard_mutexes_across_fork();
  if (path.find('\0') != std::string_view::npos) {
    return base::fail(refusal("database path contains a NUL byte"));
  }
  // A path names a file, never a URI: one beginning with "file:" would be
  // read as a URI, which can name a file elsewhere or a database in memory.
  std::string owned(path);
  if (owned.starts_with("file:")) owned.insert(0, "./");
  // An empty path opens a temporary database and ":memory:" one in memory, so neither may leave a
  // file of that name behind.
  if ((flags & kOpenCreate) != 0 && !owned.empty() && owned != ":memory:") {
    // SQLite would create the file 0644 whatever the umask; it gets mode 0666
    // before the umask like every other file of a store, and SQLite's log
    // files take the database file's mode. An entry already there is left
    // alone (O_EXCL), and any failure is SQLite's to report.
    const int fd = ::open(owned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Closed before SQLite opens the file: closing any descriptor of a file drops the POSIX locks
    // the process holds on it.
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(owned.c_str(), &db, flags, nullptr);
  // SQLite usually returns a handle even when the open fails. Owning it before the test closes it
  // on every return below, after the error text has been copied from it.
  Connection connection(db);
  if (rc != SQLITE_OK) {
    if (db == nullptr) return base::fail(Error{rc, sqlite3_errstr(rc)});
    return base::fail(connection.last_error(rc));
  }
  // Later codes then carry their detail in the higher bits. A read-only connection that meets a
  // leftover journal gets 776 (8 + 3 * 256), which journal_needs_writer() compares whole; a plain
  // 8 would not match.
  sqlite3_extended_result_codes(db, 1);
  const int timeout_rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (timeout_rc != SQLITE_OK) return base::fail(connection.last_error(timeout_rc));
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

// Prefers the connection's extended code, which says more when the call returned only the primary
// one, as a failed open does. The given code serves when the connection records no error.
Error Connection::last_error(int code) const {
  return Error{sqlite3_extended_errcode(db_) != SQLITE_OK ? sqlite3_extended_errcode(db_) : code,
               sqlite3_errmsg(db_)};
}

// The copy supplies the terminating NUL that sqlite3_exec needs. It stops at the first statement
// that fails, and outside a transaction the earlier ones stay in effect.
Result<void> Connection::execute(std::string_view sql) {
  const std::string owned(sql);
  const int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::fail(last_error(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::fail(last_error(rc));
  }
  Statement statement(stmt);
  // Empty text or a lone comment compiles without error to no statement at all.
  if (stmt == nullptr) return base::fail(refusal("statement text holds no statement"));
  // One statement per call: trailing text would be silently ignored.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    // The tail starts after the first statement's semicolon: "SELECT 1; " passes, "SELECT 1;
    // SELECT 2" is refused at the second S, and so is a comment after the semicolon.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return base::fail(refusal("statement text holds more than one statement"));
    }
  }
  return statement;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off exactly while a transaction is open. SQLite can turn it back on by itself when
// a serious error, such as a full disk, makes it roll back.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The object exists only once BEGIN has succeeded, so a BEGIN refused inside an open transaction
// does not roll that outer one back.
Result<Transaction> Transaction::begin_deferred(Connection& connection) {
  RETURN_IF_ERROR(connection.execute("BEGIN DEFERRED"));
  return Transaction(&connection);
}

// Does nothing after a commit or a move, or when SQLite has already rolled back, where a second
// ROLLBACK would only fail.
Transaction::~Transaction() {
  if (connection_ == nullptr || !connection_->in_transaction()) return;
  // A failed rollback leaves nothing to do here: SQLite rolls back what it
  // cannot finish when the connection closes.
  (void)connection_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  assert(connection_ != nullptr && "commit on a finished transaction");
  RETURN_IF_ERROR(connection_->execute("COMMIT"));
  // Cleared only on success. After a failed COMMIT, a busy one for instance, the pointer stays, so
  // the caller may commit again or let the destructor roll back.
  connection_ = nullptr;
  return {};
}

}  // namespace mirldb::graph::sqlite
