// Memory read bandwidth probe for the Python benchmark, loaded through ctypes.
// Each thread XOR-reduces its own slice of a buffer much larger than the last
// level cache; the compiler vectorises the loop to full-width loads, so the
// figure is what the memory system delivers to streaming reads.
// read_buffer_gbps times one thread summing a caller's buffer (already faulted
// in) with explicit full-width vector loads: the reference for a one-thread scan
// of the same bytes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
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

// Sums 64-bit lanes of the whole buffer; four accumulators keep enough loads
// in flight that the adds never limit the rate.
std::uint64_t sum_buffer(const std::uint8_t* p, std::size_t bytes) {
#if defined(__AVX512F__)
  using Reg = __m512i;
  constexpr std::size_t kWidth = 64;
  auto load = [](const std::uint8_t* q) { return _mm512_loadu_si512(q); };
  auto add = [](Reg a, Reg b) { return _mm512_add_epi64(a, b); };
  auto zero = [] { return _mm512_setzero_si512(); };
  auto fold = [](Reg a) { return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(a)); };
#elif defined(__AVX2__)
  using Reg = __m256i;
  constexpr std::size_t kWidth = 32;
  auto load = [](const std::uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  };
  auto add = [](Reg a, Reg b) { return _mm256_add_epi64(a, b); };
  auto zero = [] { return _mm256_setzero_si256(); };
  auto fold = [](Reg a) {
    alignas(32) std::uint64_t w[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), a);
    return w[0] + w[1] + w[2] + w[3];
  };
#else
#error "read_buffer_gbps needs AVX2 or AVX-512"
#endif
  Reg acc[4] = {zero(), zero(), zero(), zero()};
  std::size_t i = 0;
  for (; i + 4 * kWidth <= bytes; i += 4 * kWidth) {
    for (int j = 0; j < 4; ++j) acc[j] = add(acc[j], load(p + i + j * kWidth));
  }
  std::uint64_t out = fold(add(add(acc[0], acc[1]), add(acc[2], acc[3])));
  for (; i < bytes; ++i) out += p[i];
  return out;
}

}  // namespace

extern "C" double read_buffer_gbps(const void* data, std::size_t bytes, int repeats) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  double best = 0;
  std::uint64_t keep = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    keep += sum_buffer(p, bytes);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / seconds / 1e9);
  }
  return best + static_cast<double>(keep & 1) * 1e-12;
}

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
