#include "mirldb-core/src/engine/row_postings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace mirldb::engine {
namespace {

// The slots a posting sets as bits over `rows` rows.
std::set<std::uint32_t> bits_of(const RowPosting& posting, std::size_t rows) {
  std::vector<std::uint64_t> words((rows + 63) / 64, 0);
  posting.set_bits(words);
  std::set<std::uint32_t> out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      out.insert(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
    }
  }
  return out;
}

// A posting grows past the size at which it turns into a bitset and shrinks
// back below the size at which it turns into a list again; at every step it
// holds exactly the slots of a plain set, however it is stored.
TEST(RowPosting, HoldsTheSameSlotsAcrossBothForms) {
  constexpr std::size_t kRows = 4096;
  std::mt19937 rng(7);
  RowPosting posting;
  std::set<std::uint32_t> reference;
  const auto check = [&](int step) {
    ASSERT_EQ(posting.size(), reference.size()) << "step " << step;
    ASSERT_EQ(bits_of(posting, kRows), reference) << "step " << step;
    for (std::uint32_t probe : {0u, 1u, 63u, 64u, 4095u}) {
      ASSERT_EQ(posting.contains(probe), reference.count(probe) != 0) << "step " << step;
    }
  };
  // Up to half of the rows (a bitset by then), then down to a few (a list).
  for (int step = 0; step < 2048; ++step) {
    const auto slot = static_cast<std::uint32_t>(rng() % kRows);
    if (reference.insert(slot).second) posting.insert(slot, kRows);
    if (step % 97 == 0) check(step);
  }
  check(2048);
  std::vector<std::uint32_t> held(reference.begin(), reference.end());
  std::shuffle(held.begin(), held.end(), rng);
  for (std::size_t i = 0; i + 20 < held.size(); ++i) {
    posting.erase(held[i], kRows);
    reference.erase(held[i]);
    if (i % 89 == 0) check(static_cast<int>(i));
  }
  check(-1);
}

// Slots start out sorted from a build; the highest slot is the usual insert
// and erase (appends and the swap-remove of the last row).
TEST(RowPosting, AssignedListTakesInsertsAndErasesAnywhere) {
  constexpr std::size_t kRows = 100;
  RowPosting posting;
  posting.assign({3, 10, 50}, kRows);
  posting.insert(99, kRows);
  posting.insert(0, kRows);
  posting.insert(20, kRows);
  posting.erase(99, kRows);
  posting.erase(10, kRows);
  EXPECT_EQ(bits_of(posting, kRows), (std::set<std::uint32_t>{0, 3, 20, 50}));
  EXPECT_EQ(posting.size(), 4u);
}

}  // namespace
}  // namespace mirldb::engine
