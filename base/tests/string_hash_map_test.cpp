/*
 * Tests StringHashMap mostly by running it beside a std::map that serves as the model of correct
 * contents. Random operations, erasure during iteration and bulk builds each end in
 * expect_matches, which compares size, iterated contents and lookups, so an entry that can be
 * iterated but not found still fails. The last test uses string views as keys and checks lookups
 * by equal bytes held elsewhere.
 */
#include "base/src/string_hash_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Map = base::StringHashMap<std::string, int>;

std::map<std::string, int> contents(const Map& map) {
  std::map<std::string, int> out;
  // emplace reports false for a key already copied, so a table that yields one key twice fails
  // here rather than being hidden by the std::map.
  for (const auto& [key, value] : map) EXPECT_TRUE(out.emplace(key, value).second) << key;
  return out;
}

// Every key of the model is found with its value, and nothing else is held.
void expect_matches(const Map& map, const std::map<std::string, int>& model) {
  ASSERT_EQ(map.size(), model.size());
  EXPECT_EQ(contents(map), model);
  for (const auto& [key, value] : model) {
    const auto found = map.find(key);
    ASSERT_NE(found, map.end()) << key;
    EXPECT_EQ(found->second, value) << key;
  }
}

// Keys that share long prefixes (one hash function sees them all), short
// keys and an empty key, drawn from a small pool so that operations often
// hit held keys and erases open holes inside probe runs.
std::string key_of(std::mt19937_64& rng, std::size_t pool) {
  // n alone fixes the key: 3 gives "chunk-3", 4 gives forty x's and "4", 5 gives "f". Single
  // letters repeat in larger pools, as 83 also gives "f".
  const std::size_t n = rng() % pool;
  switch (n % 3) {
    case 0: return "chunk-" + std::to_string(n);
    case 1: return std::string(40, 'x') + std::to_string(n);
    default: return n == 2 ? std::string() : std::string(1, static_cast<char>('a' + n % 26));
  }
}

TEST(StringHashMap, RandomOperationsMatchAnOrderedMap) {
  for (const std::size_t pool : {8u, 200u, 5000u}) {
    SCOPED_TRACE(pool);
    // Seeding with the pool size makes each run repeat the same operations, so a failure can be
    // reproduced.
    std::mt19937_64 rng(pool);
    Map map;
    std::map<std::string, int> model;
    for (int step = 0; step < 20000; ++step) {
      const std::string key = key_of(rng, pool);
      const int value = static_cast<int>(rng() % 1000);
      switch (rng() % 6) {
        case 0: {
          const auto [at, added] = map.insert_or_assign(key, value);
          // The model must be asked before it is updated below, or it would always contain the
          // key.
          EXPECT_EQ(added, !model.contains(key));
          EXPECT_EQ(at->first, key);
          model[key] = value;
          break;
        }
        case 1: {
          const auto [at, added] = map.emplace(key, value);
          EXPECT_EQ(added, model.emplace(key, value).second);
          // emplace leaves a held value alone, so the returned position must show the model's
          // value, which may differ from the one just offered.
          EXPECT_EQ(at->second, model[key]);
          break;
        }
        case 2:
          // A missing key must start from zero, as it does in std::map, or the sums drift apart.
          map[key] += value;
          model[key] += value;
          break;
        case 3:
          EXPECT_EQ(map.erase(key), model.erase(key));
          break;
        case 4: {
          const auto found = map.find(key);
          EXPECT_EQ(found != map.end(), model.contains(key));
          if (found != map.end()) {
            map.erase(found);
            model.erase(key);
          }
          break;
        }
        default:
          EXPECT_EQ(map.contains(key), model.contains(key));
      }
    }
    expect_matches(map, model);
  }
}

TEST(StringHashMap, ErasingWhileIteratingVisitsEveryEntryOnce) {
  Map map;
  for (int i = 0; i < 1000; ++i) map.insert_or_assign("k" + std::to_string(i), i);
  std::map<std::string, int> kept;
  for (auto at = map.begin(); at != map.end();) {
    if (at->second % 3 == 0) {
      // erase returns the next position to visit, so only the other branch advances; a further
      // step here would skip an entry.
      at = map.erase(at);
    } else {
      kept.emplace(at->first, at->second);
      ++at;
    }
  }
  // 0 to 999 holds 334 multiples of three, which leaves 666.
  EXPECT_EQ(kept.size(), 666u);
  expect_matches(map, kept);
}

TEST(StringHashMap, AssignKeepsTheLaterOfRepeatedKeys) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> entries;
    std::map<std::string, int> expected;
  } cases[] = {
      {"empty", {}, {}},
      {"distinct", {{"a", 1}, {"b", 2}, {"", 3}}, {{"a", 1}, {"b", 2}, {"", 3}}},
      {"repeated", {{"a", 1}, {"b", 2}, {"a", 3}, {"a", 4}, {"c", 5}, {"b", 6}},
       {{"a", 4}, {"b", 6}, {"c", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    map.insert_or_assign("stale", 0);  // assign replaces what was held
    map.assign({c.entries.begin(), c.entries.end()});
    expect_matches(map, c.expected);
    // The table still takes inserts and erases after a bulk build.
    map.insert_or_assign("later", 7);
    EXPECT_EQ(map.erase("a"), c.expected.contains("a") ? 1u : 0u);
    auto expected = c.expected;
    expected["later"] = 7;
    expected.erase("a");
    expect_matches(map, expected);
  }
}

TEST(StringHashMap, BulkBuildTakesHashesInAnyOrder) {
  std::vector<std::pair<std::string, int>> entries;
  std::map<std::string, int> model;
  for (int i = 0; i < 100000; ++i) {
    // The first 30000 keys occur twice and the later value must win: "doc-5" comes with 5 and then
    // 70005, and ends as 70005.
    const std::string key = "doc-" + std::to_string(i % 70000);
    entries.emplace_back(key, i);
    model[key] = i;
  }
  Map map;
  std::size_t hashed = 0;
  map.assign(std::move(entries), [&](std::size_t count, const auto& hash_at) {
    // In reverse, as a pool might: the order of hashing must not matter.
    for (std::size_t i = count; i-- > 0;) hash_at(i), ++hashed;
  });
  // Hashes are asked for per entry, repeats included, hence 100000 and not the 70000 distinct
  // keys.
  EXPECT_EQ(hashed, 100000u);
  expect_matches(map, model);
}

TEST(StringHashMap, ViewKeysLookUpByAnyStringOfTheSameBytes) {
  // The map holds views and pointers into these strings, so the vector must outlive it and stay
  // unchanged.
  const std::vector<std::string> owned = {"alpha", "beta", std::string(100, 'g')};
  base::StringHashMap<std::string_view, const std::string*> map;
  for (const std::string& key : owned) map.emplace(key, &key);
  const std::string probe = "beta";
  ASSERT_TRUE(map.contains(probe));
  EXPECT_EQ(map.find(probe)->second, &owned[1]);
  EXPECT_EQ(map.find(probe)->first.data(), owned[1].data());  // the key views the owner
  EXPECT_FALSE(map.contains("bet"));
  EXPECT_EQ(map.erase(std::string(100, 'g')), 1u);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
