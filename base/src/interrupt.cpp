/*
 * Keeps two process-wide callbacks in atomics and a per-thread deadline set by Settling scopes.
 * requested() looks at the deadline before it calls the check; pause() uses the installed callback
 * or sleeps itself.
 */
#include "base/src/interrupt.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace base::interrupt {

namespace {

std::atomic<Check> installed{nullptr};
std::atomic<Pause> installed_pause{nullptr};
// The end of this thread's innermost Settling scope; the epoch outside any.
thread_local std::chrono::steady_clock::time_point settling_until{};

}  // namespace

void install(Check check) { installed.store(check); }

bool requested() {
  if (settling_until != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() < settling_until) {
    return false;
  }
  // Loaded once, so a concurrent install(nullptr) cannot come between the null test and the call.
  const Check check = installed.load(std::memory_order_acquire);
  return check != nullptr && check();
}

// The inner limit replaces the outer one until the destructor restores it, so scopes must end in
// reverse order.
Settling::Settling(std::chrono::milliseconds limit) : outer_(settling_until) {
  settling_until = std::chrono::steady_clock::now() + limit;
}

Settling::~Settling() { settling_until = outer_; }

void install_pause(Pause pause) { installed_pause.store(pause); }

void pause(std::chrono::nanoseconds interval) {
  if (const Pause installed = installed_pause.load(std::memory_order_acquire)) {
    installed(interval);
    return;
  }
  // The whole interval, resuming after signals.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  // 1.5 s becomes 1 and 500000000: nanosleep rejects a nanosecond part of a full second.
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>((interval - seconds).count())};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace base::interrupt
