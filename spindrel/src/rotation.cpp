#include "spindrel/src/rotation.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "spindrel/src/chacha.h"
#include "spindrel/src/householder_qr.h"
#include "spindrel/src/ziggurat.h"

namespace spindrel::rotation {
namespace {

// The generator seed: four 64-bit words laid out little-endian in order.
// Changing any bit makes every stored index unreadable.
constexpr std::array<std::uint64_t, 4> kSeedWords = {
    0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 0x2545f4914f6cdd1dull};

std::array<std::uint8_t, 32> seed_bytes() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t b = 0; b < 8; ++b) {
      seed[w * 8 + b] = static_cast<std::uint8_t>(kSeedWords[w] >> (8 * b));
    }
  }
  return seed;
}

struct CacheEntry {
  std::once_flag once;
  std::shared_ptr<const std::vector<float>> matrix;
};

}  // namespace

std::vector<double> gaussian_matrix(std::size_t dim) {
  random::ChaCha8 rng(seed_bytes());
  // Samples fill G column by column, which is exactly column-major storage.
  std::vector<double> g(dim * dim);
  for (double& value : g) value = random::standard_normal(rng);
  return g;
}

std::vector<float> make_rotation_matrix(std::size_t dim) {
  linalg::QrFactors qr = linalg::householder_qr(gaussian_matrix(dim), dim);

  std::vector<float> r(dim * dim);
  for (std::size_t j = 0; j < dim; ++j) {
    // Columns whose triangular partner is negative (or NaN) flip, so the
    // result does not depend on the sign convention of the reflectors.
    const bool flip = !(qr.t_diagonal[j] >= 0.0);
    const double* column = qr.q.data() + j * dim;
    for (std::size_t i = 0; i < dim; ++i) {
      double value = flip ? -column[i] : column[i];
      r[i * dim + j] = static_cast<float>(value);
    }
  }
  return r;
}

std::shared_ptr<const std::vector<float>> shared_rotation(std::size_t dim) {
  static std::mutex mutex;
  static std::map<std::size_t, std::shared_ptr<CacheEntry>> cache;
  std::shared_ptr<CacheEntry> entry;
  {
    std::lock_guard lock(mutex);
    auto& slot = cache[dim];
    if (!slot) slot = std::make_shared<CacheEntry>();
    entry = slot;
  }
  std::call_once(entry->once, [&] {
    entry->matrix = std::make_shared<const std::vector<float>>(make_rotation_matrix(dim));
  });
  return entry->matrix;
}

}  // namespace spindrel::rotation
