/*
 * Waits for flock locks by polling: a timeout in seconds becomes one fixed steady-clock deadline,
 * and a loop opens the lock file and tries it until that moment. The loop has three outcomes: a
 * lock that owns its descriptor, an empty optional once time is up, or an error for a failed open,
 * a failed flock or an interrupt. Callers turn the empty result into their own timeout message.
 * The store lock takes two such waits in a fixed order, gate first and store lock second, both
 * bounded by the deadline read from the environment.
 */
#include "mirldb-core/src/engine/persistent_lock.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/src/file_io.h"
#include "base/src/interrupt.h"

namespace mirldb::engine {

namespace {

constexpr double kDefaultTimeoutSeconds = 30.0;
// A deadline further away than this (about 31 years) is past what the
// monotonic clock's arithmetic keeps safely: such a wait has no deadline.
constexpr double kLongestTimeoutSeconds = 1e9;
// 25 ms, so one 250 ms gate slice has room for about ten tries at the store lock.
constexpr long kRetryNanoseconds = 25'000'000;
// An exclusive taker holds the gate this long at a time, then lets it go to
// look for an interrupt: that check may take the interpreter lock back,
// which a thread holding it could be keeping while it waits at the gate.
constexpr std::chrono::milliseconds kGateHoldSlice{250};

std::string os_error(int error_number) {
  if (error_number == base::file::kNotRegularFile) return base::file::errno_text(error_number);
  return std::strerror(error_number);
}

CoreError open_failure(const std::filesystem::path& path, int error_number) {
  return CoreError::invalid_argument("could not acquire writer lock " + path.string() + ": " +
                                     os_error(error_number));
}

CoreError interrupted(const std::filesystem::path& path) {
  return CoreError::invalid_argument("interrupted while waiting for the lock " + path.string());
}

PersistentLock::Deadline deadline_after(double timeout_seconds) {
  using Clock = PersistentLock::Deadline::clock;
  // Written as a negated comparison so that NaN, which compares false with everything, falls back
  // to the default along with negative values.
  if (!(timeout_seconds >= 0.0)) timeout_seconds = kDefaultTimeoutSeconds;
  // Infinity leaves here too; converting it to the clock's integer ticks below would be undefined.
  if (timeout_seconds > kLongestTimeoutSeconds) return PersistentLock::Deadline::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
}

void sleep_retry_interval() {
  base::interrupt::pause(std::chrono::nanoseconds(kRetryNanoseconds));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Compares the open descriptor's file with whatever the path names now. Without a descriptor, or
// when fstat fails, the answer is false and not an error.
CoreResult<bool> PersistentLock::held_at(const std::filesystem::path& path) const {
  struct stat held {};
  if (!file_.valid() || ::fstat(file_.get(), &held) != 0) return false;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    // Saved at once, since building the message below may overwrite errno.
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR) return false;
    return base::fail(CoreError::invalid_argument("could not look at the lock file " +
                                                  path.string() + ": " +
                                                  os_error(error_number)));
  }
  // Inode numbers are unique only within one device, so both must match. The open descriptor keeps
  // the held inode from being reused, so a new file at this path cannot pass for the old one.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

CoreResult<PersistentLock> PersistentLock::acquire_lock(const std::filesystem::path& path,
                                                        bool shared,
                                                        std::string_view timeout_message,
                                                        double timeout_seconds) {
  ASSIGN_OR_RETURN(std::optional<PersistentLock> lock,
                   acquire_until(path, shared, deadline_after(timeout_seconds)));
  if (!lock) return base::fail(CoreError::invalid_argument(std::string(timeout_message)));
  return std::move(*lock);
}

CoreResult<std::optional<PersistentLock>> PersistentLock::acquire_until(
    const std::filesystem::path& path, bool shared, Deadline deadline) {
  // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of sleeping in the kernel, where no
  // deadline could end the wait.
  const int operation = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (true) {
    // Never created through a symbolic link, which could point anywhere.
    base::file::LockedFile file;
    // Opened anew on each round, so a lock file replaced during the wait is noticed at the next
    // try instead of waiting on the removed one.
    if (const int err = base::file::LockedFile::open(path, O_RDWR | O_CREAT, file); err != 0) {
      return base::fail(open_failure(path, err));
    }
    int rc;
    do {
      rc = ::flock(file.get(), operation);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return std::optional<PersistentLock>(PersistentLock(std::move(file)));
    // Read before the reset, whose close may change errno.
    const int error_number = errno;
    file.reset();
    if (error_number != EWOULDBLOCK) return base::fail(open_failure(path, error_number));
    // Checked after the attempt, so a timeout of 0 still gets one try.
    if (Deadline::clock::now() >= deadline) return std::optional<PersistentLock>();
    if (base::interrupt::requested()) return base::fail(interrupted(path));
    sleep_retry_interval();
  }
}

// Anything but a complete, non-negative number yields the default: " +2.5 " gives 2.5, while
// "10s", "-1" and an empty value give 30.
double lock_timeout_seconds() {
  const char* raw = std::getenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
  if (raw == nullptr) return kDefaultTimeoutSeconds;
  std::string_view text(raw);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // The decimal grammar allows a leading plus sign; from_chars does not.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return kDefaultTimeoutSeconds;
  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Trailing characters reject the whole value. This also works for an out-of-range number, for
  // which from_chars still reports where the digits end.
  if (end != text.data() + text.size()) return kDefaultTimeoutSeconds;
  if (ec == std::errc::result_out_of_range) {
    // A number past the double's range rounds as strtod rounds it: to
    // infinity (no deadline) or towards zero (one attempt).
    const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    // The "C" locale keeps the decimal point a dot whatever locale the process has set.
    if (c_locale == locale_t{}) return kDefaultTimeoutSeconds;
    value = ::strtod_l(std::string(text).c_str(), nullptr, c_locale);
    ::freelocale(c_locale);
  } else if (ec != std::errc()) {
    return kDefaultTimeoutSeconds;
  }
  // "nan" parses without error, and "-1e999" becomes minus infinity above; both end here.
  if (std::isnan(value) || value < 0.0) return kDefaultTimeoutSeconds;
  return value;
}

CoreResult<PersistentLock> acquire_dir_writer_lock(const std::filesystem::path& dir) {
  return acquire_store_lock_through_gate(dir, /*shared=*/false, kWriterLockTimeoutMessage);
}

CoreResult<PersistentLock> acquire_store_lock_through_gate(const std::filesystem::path& dir,
                                                           bool shared,
                                                           std::string_view timeout_message) {
  using Clock = PersistentLock::Deadline::clock;
  // Computed once for all rounds, so letting go of the gate and queueing again never extends the
  // total wait.
  const PersistentLock::Deadline deadline = deadline_after(lock_timeout_seconds());
  const std::filesystem::path gate_path = dir / kIntentLockFile;
  const std::filesystem::path store_path = dir / kWriterLockFile;
  while (true) {
    ASSIGN_OR_RETURN(std::optional<PersistentLock> gate,
                     PersistentLock::acquire_until(gate_path, shared, deadline));
    if (!gate) return base::fail(CoreError::invalid_argument(std::string(timeout_message)));
    // The gate is released when this returns, with the store lock held.
    const PersistentLock::Deadline slice_end =
        shared ? deadline : std::min(deadline, Clock::now() + kGateHoldSlice);
    ASSIGN_OR_RETURN(std::optional<PersistentLock> store,
                     PersistentLock::acquire_until(store_path, shared, slice_end));
    if (store) return std::move(*store);
    // An empty result may only mean that the slice ran out; the wait as a whole fails only once
    // the overall deadline has passed.
    if (Clock::now() >= deadline) {
      return base::fail(CoreError::invalid_argument(std::string(timeout_message)));
    }
    gate.reset();
    if (base::interrupt::requested()) return base::fail(interrupted(store_path));
  }
}

}  // namespace mirldb::engine
