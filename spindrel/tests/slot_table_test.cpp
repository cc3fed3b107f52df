#include "spindrel/src/slot_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace spindrel::id_map {
namespace {

// Random inserts, reassignments and removals over a few key sets agree with
// a map at every step. Few distinct keys keep the table small, so probe runs
// collide, wrap past its end and are cut by removals.
TEST(SlotTable, AgreesWithAMapUnderMixedOperations) {
  struct Keys {
    const char* name;
    std::uint64_t first;
    std::uint64_t stride;
  };
  const Keys key_sets[] = {{"small", 0, 1}, {"strided", 1, std::uint64_t{1} << 40},
                           {"top", ~std::uint64_t{0} - 200, 1}};
  for (const Keys& keys : key_sets) {
    std::mt19937_64 rng(7);
    SlotTable table;
    std::unordered_map<std::uint64_t, std::size_t> expected;
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t id = keys.first + (rng() % 200) * keys.stride;
      const std::size_t slot = rng() % 1000;
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(table.insert(id, slot), expected.emplace(id, slot).second) << keys.name;
          break;
        case 1:
          table.assign(id, slot);
          expected[id] = slot;
          break;
        default:
          EXPECT_EQ(table.erase(id), expected.erase(id) == 1) << keys.name;
      }
      ASSERT_EQ(table.size(), expected.size()) << keys.name << " step " << step;
    }
    for (std::uint64_t k = 0; k < 200; ++k) {
      const std::uint64_t id = keys.first + k * keys.stride;
      const auto found = expected.find(id);
      EXPECT_EQ(table.find(id), found == expected.end() ? std::nullopt
                                                         : std::optional<std::size_t>(found->second))
          << keys.name << " id " << id;
    }
  }
}

// Ids that a fixed multiplicative hash sends to one home at every table
// size (multiples of its multiplier's inverse): each insert and removal
// would walk every earlier id.
TEST(SlotTable, IdsCraftedAgainstAFixedHashStillWork) {
  std::uint64_t inverse = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 6; ++i) inverse *= 2 - 0x9E3779B97F4A7C15ull * inverse;
  ASSERT_EQ(inverse * 0x9E3779B97F4A7C15ull, 1u);
  std::vector<std::uint64_t> ids;
  for (std::uint64_t j = 1; j <= 200000; ++j) ids.push_back(j * inverse);
  SlotTable table;
  ASSERT_TRUE(table.insert_in_order(ids));
  for (std::size_t i = 0; i < ids.size(); i += 2) ASSERT_TRUE(table.erase(ids[i]));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(table.find(ids[i]), i % 2 ? std::optional<std::size_t>(i) : std::nullopt) << i;
  }
  SlotTable one_by_one;
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(one_by_one.insert(ids[i], i));
  EXPECT_EQ(one_by_one.size(), ids.size());
}

TEST(SlotTable, InsertInOrderStopsAtTheFirstRepeat) {
  SlotTable table;
  EXPECT_FALSE(table.insert_in_order({5, 0, 9, 0, 7}));
  EXPECT_EQ(table.find(0), std::optional<std::size_t>(1));
  EXPECT_FALSE(table.contains(7));
  SlotTable whole;
  EXPECT_TRUE(whole.insert_in_order({5, 0, 9}));
  EXPECT_EQ(whole.find(9), std::optional<std::size_t>(2));
  EXPECT_EQ(whole.size(), 3u);
}

}  // namespace
}  // namespace spindrel::id_map
