#include "base/src/pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace base::pool {
namespace {

std::mutex control_mutex;
std::unique_ptr<tbb::global_control> control;

// A process forked after the scheduler started has none of its workers but
// keeps their places: a loop there can wait forever for a worker that is
// gone (a Python program's multiprocessing children are such processes).
// Such a child runs its loops in the calling thread.
std::atomic<bool> scheduler_started = false;
std::atomic<bool> forked_after_start = false;

const bool fork_watch = [] {
  ::pthread_atfork(nullptr, nullptr, [] {
    if (scheduler_started.load(std::memory_order_relaxed)) {
      forked_after_start.store(true, std::memory_order_relaxed);
    }
  });
  return true;
}();

// Whether loops may go to the scheduler; marks it started when they may.
bool scheduler_usable() {
  if (forked_after_start.load(std::memory_order_relaxed)) return false;
  scheduler_started.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

std::size_t size() {
  if (forked_after_start.load(std::memory_order_relaxed)) return 1;
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

void set_size(std::size_t threads) {
  std::lock_guard lock(control_mutex);
  control.reset();
  if (threads > 0) {
    control = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, threads);
  }
}

void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (count <= grain || !scheduler_usable()) {
    body(0, count);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

bool all_of(std::size_t count, std::size_t grain, const std::function<bool(std::size_t)>& test) {
  std::atomic<bool> holds = true;
  parallel_for(count, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && holds.load(std::memory_order_relaxed); ++i) {
      if (!test(i)) holds.store(false, std::memory_order_relaxed);
    }
  });
  return holds;
}

void for_each_run(std::size_t count, std::size_t run,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  parallel_for(run_count(count, run), 1, [&](std::size_t first, std::size_t past) {
    for (std::size_t r = first; r < past; ++r) {
      body(r, r * run, std::min(count, (r + 1) * run));
    }
  });
}

void side_by_side(std::initializer_list<std::function<void()>> tasks) {
  const std::function<void()>* const first = tasks.begin();
  parallel_for(tasks.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) first[i]();
  });
}

void isolate(const std::function<void()>& fn) {
  if (!scheduler_usable()) {
    fn();
    return;
  }
  tbb::this_task_arena::isolate(fn);
}

}  // namespace base::pool
