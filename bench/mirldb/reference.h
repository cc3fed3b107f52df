// References of the Google Benchmark programs: work timed in the same run,
// and counters that print a benchmark's rate against it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace mirldb::bench {

// Wall seconds of `work`, the median of five runs.
template <typename Work>
double median_seconds(Work&& work) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// A counter that prints how many times faster than `reference_seconds` one
// iteration ran (the benchmark must time real time). Google Benchmark shows
// it with the "/s" of the rate it is computed as.
inline benchmark::Counter times_faster_than(double reference_seconds) {
  return benchmark::Counter(reference_seconds, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace mirldb::bench
