// The one process-wide data-parallel worker pool.
//
// Heavy loops (encoding, lookup tables, block scans, row fetches, k-means,
// batch queries) run on this pool and finish before the calling operation
// returns. It is oneTBB's work-stealing scheduler; BLAS is kept single-threaded
// so that it never competes with the pool for cores. A process forked after
// the pool ran loops has no workers: it runs its loops in the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>

namespace base::pool {

// Number of workers that parallel loops may use, including the caller.
std::size_t size();

// Caps the pool at `threads` workers (0 restores the hardware default).
// Meant for start-up, tests and benchmarks: it affects every thread of the process.
void set_size(std::size_t threads);

// Runs body(begin, end) over [0, count) in chunks of about `grain` items.
// Chunks run concurrently; the call returns when all are done.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Whether test(i) holds for every i in [0, count): tested side by side in
// chunks of about `grain`, stopping early once a test fails.
bool all_of(std::size_t count, std::size_t grain, const std::function<bool(std::size_t)>& test);

// The number of runs of `run` items that cover `count` items.
inline std::size_t run_count(std::size_t count, std::size_t run) { return (count + run - 1) / run; }

// Runs body(r, begin, end) for each run r of `run` items over [0, count),
// side by side: unlike parallel_for's chunks, the runs are fixed, so each
// may fill an output of its own that the caller joins in run order.
void for_each_run(std::size_t count, std::size_t run,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

// Runs each of `tasks` once, side by side; returns when all are done.
void side_by_side(std::initializer_list<std::function<void()>> tasks);

// Runs fn() so that, while its parallel loops wait for their chunks, the
// calling thread runs only chunks of those loops. Without it, a wait inside
// one task of an enclosing loop may take up a long sibling task and hold
// fn's result until that task ends.
void isolate(const std::function<void()>& fn);

}  // namespace base::pool
