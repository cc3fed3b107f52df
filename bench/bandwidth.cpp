// Memory read bandwidth probe for the Python benchmark, loaded through ctypes.
// Each thread XOR-reduces its own slice of a buffer much larger than the last
// level cache; the compiler vectorises the loop to full-width loads, so the
// figure is what the memory system delivers to streaming reads.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::uint64_t xor_slice(const std::uint64_t* p, std::size_t n) {
  std::uint64_t acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] ^= p[i + j];
  }
  for (; i < n; ++i) acc[0] ^= p[i];
  std::uint64_t out = 0;
  for (auto a : acc) out ^= a;
  return out;
}

}  // namespace

extern "C" double read_bandwidth_gbps(std::size_t bytes, int threads, int repeats) {
  const std::size_t words = bytes / sizeof(std::uint64_t);
  std::vector<std::uint64_t> buffer(words);
  for (std::size_t i = 0; i < words; ++i) buffer[i] = i * 0x9E3779B97F4A7C15ull;
  std::vector<std::uint64_t> sinks(static_cast<std::size_t>(threads));
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    const std::size_t per = words / static_cast<std::size_t>(threads);
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        sinks[static_cast<std::size_t>(t)] = xor_slice(buffer.data() + per * t, per);
      });
    }
    for (auto& th : pool) th.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double gbps = static_cast<double>(per * threads * sizeof(std::uint64_t)) / seconds / 1e9;
    if (gbps > best) best = gbps;
  }
  std::uint64_t keep = 0;
  for (auto s : sinks) keep ^= s;
  // Folded into the result so that the reduction cannot be discarded.
  return best + static_cast<double>(keep & 1) * 1e-12;
}
