// Scan throughput of the quantized search. Build with -DSPINDREL_BUILD_BENCH=ON;
// run build/.../bench/spindrel/spindrel_scan_bench. Bytes processed are the
// blocked codes read per search, so the rate compares with memory bandwidth.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "base/src/cpu.h"
#include "base/src/pool.h"
#include "spindrel/src/pack.h"
#include "spindrel/src/search.h"

namespace {

using spindrel::search::ScanOptions;
using spindrel::search::ScanStrategy;

// Measures search_with_mask over random codes for a grid of sizes, kernel levels, strategies and
// masks. index_for builds a BenchIndex once per shape and keeps it for the whole process, so cases
// of equal shape share it. BM_Search forces the kernel level, fetches the index, prepares queries
// and mask outside the timed loop, then clears the forced level again. Shapes lists the argument
// sets in the order BM_Search reads them.
struct BenchIndex {
  std::size_t dim, bits, n;
  std::vector<std::uint8_t> codes;
  std::vector<float> scales, shift, scale_tq, rotation, centroids;
  spindrel::BlockedCache blocked;

  // The lambdas capture this, so the BenchIndex must stay at its address and outlive the view. The
  // unique_ptr in index_for's cache provides for that.
  spindrel::search::IndexView view() const {
    spindrel::search::IndexView v;
    v.dim = dim;
    v.bit_width = bits;
    v.n_vectors = n;
    v.scales = scales;
    v.tqplus_shift = shift;
    v.tqplus_scale = scale_tq;
    v.rotation = [this] { return std::span<const float>(rotation); };
    v.centroids = [this] { return std::span<const float>(centroids); };
    v.blocked = [this]() -> const spindrel::BlockedCache& { return blocked; };
    return v;
  }
};

const BenchIndex& index_for(std::size_t n, std::size_t dim, std::size_t bits) {
  static std::map<std::tuple<std::size_t, std::size_t, std::size_t>, std::unique_ptr<BenchIndex>> cache;
  auto& slot = cache[{n, dim, bits}];
  if (!slot) {
    slot = std::make_unique<BenchIndex>();
    BenchIndex& x = *slot;
    x.dim = dim;
    x.bits = bits;
    x.n = n;
    std::mt19937_64 rng(42);
    // At 384 dimensions and 4 bits a row takes 192 bytes, so 1 << 20 rows make 192 MiB. The
    // content is random: it serves to measure speed, and the hits mean nothing.
    x.codes.resize(n * bits * dim / 8);
    for (auto& b : x.codes) b = static_cast<std::uint8_t>(rng());
    x.scales.assign(n, 1.0f);
    x.rotation.assign(dim * dim, 0.0f);
    // An identity matrix, which leaves the queries as they were drawn.
    for (std::size_t j = 0; j < dim; ++j) x.rotation[j * dim + j] = 1.0f;
    for (std::size_t c = 0; c < (std::size_t{1} << bits); ++c) x.centroids.push_back(static_cast<float>(c) - 7.5f);
    x.shift.assign(dim, 0.01f);
    x.scale_tq.assign(dim, 1.1f);
    // Must follow the filling of codes, since the blocked layout is made from them.
    x.blocked = spindrel::pack::repack(x.codes, n, bits, dim);
  }
  return *slot;
}

// Args: rows, dim, bits, queries, level (0 portable, 1 avx2, 2 avx512),
// strategy (0 auto, 1 group tasks, 2 tiled groups, 3 split blocks), allowed blocks per 16 (16 = no mask).
void BM_Search(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto dim = static_cast<std::size_t>(state.range(1));
  const auto bits = static_cast<std::size_t>(state.range(2));
  const auto nq = static_cast<std::size_t>(state.range(3));
  const auto level = static_cast<base::cpu::KernelLevel>(state.range(4));
  const ScanOptions options{static_cast<ScanStrategy>(state.range(5))};
  const auto allowed_per_16 = static_cast<std::size_t>(state.range(6));
  // Checked before index_for, so an unsupported level is skipped without building a large index.
  if (!base::cpu::force_level(level)) {
    state.SkipWithError("kernel level not supported here");
    return;
  }
  const BenchIndex& index = index_for(n, dim, bits);
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> queries(nq * dim);
  for (auto& v : queries) v = normal(rng);
  std::vector<std::uint8_t> mask;
  std::optional<std::span<const std::uint8_t>> mask_view;
  if (allowed_per_16 < 16) {
    mask.assign(n, 0);
    // Works in runs of 32 rows, so a block is allowed or barred as a whole. With 2 per 16, rows 0
    // to 63 of every 512 pass.
    for (std::size_t r = 0; r < n; ++r) mask[r] = (r / 32) % 16 < allowed_per_16;
    // With 16 per 16 the optional stays empty, so the search gets no mask at all instead of one
    // that allows every row.
    mask_view = std::span<const std::uint8_t>(mask);
  }
  const spindrel::search::IndexView view = index.view();
  for (auto _ : state) {
    auto result = spindrel::search::search_with_mask(view, queries, 10, mask_view, options);
    benchmark::DoNotOptimize(result);
  }
  // The forced level outlasts this call, so it is cleared before the next case runs.
  base::cpu::force_level(std::nullopt);
  // Rounds up to groups of four queries, each counted as one pass over the codes: 1 and 4 queries
  // both count one pass, 64 count 16.
  const double groups = static_cast<double>((nq + 3) / 4);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * groups *
                                                    static_cast<double>(index.blocked.data.size())));
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * nq), benchmark::Counter::kIsRate);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int level : {1, 2}) {
    for (int nq : {1, 4, 16, 64, 256}) {
      b->Args({1 << 20, 384, 4, nq, level, 0, 16});
    }
    b->Args({1 << 20, 384, 4, 1, level, 1, 16});   // one task, one core
    b->Args({1 << 20, 384, 4, 64, level, 1, 16});  // a task per group
    b->Args({1 << 20, 384, 4, 64, level, 2, 16});
    b->Args({1 << 20, 384, 4, 64, level, 3, 16});
    b->Args({1 << 20, 384, 4, 256, level, 2, 16});
    b->Args({1 << 20, 384, 4, 256, level, 3, 16});
    b->Args({1 << 20, 384, 2, 1, level, 0, 16});
    b->Args({1 << 20, 384, 4, 1, level, 0, 2});  // mask allows 1 block in 8
    // 8192 rows of 192 bytes are 1.5 MiB of codes; the 1 << 16 rows of the next case are 12 MiB.
    b->Args({1 << 13, 384, 4, 4, level, 1, 16});  // cache-resident, one core
    b->Args({1 << 16, 384, 4, 4, level, 1, 16});  // one core
  }
  // The portable kernel runs only this small shape, which matches the cache-resident case above
  // for a direct comparison.
  b->Args({1 << 13, 384, 4, 4, 0, 1, 16});
}

// Wall time is used because work done on pool threads would not show in the main thread's CPU
// time.
BENCHMARK(BM_Search)->Apply(Shapes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
