/*
 * Runs `CountedOrder` beside a `std::map` through random changes and checks that both give the
 * same items and running totals. `assign` loads the starting items, `set` changes one key at a
 * time, and `settle` comes before each round of lookups. `partition_point` then yields places
 * whose `before` sums the counts ahead of them, and `for_each` walks the items between two places.
 */
#include "mirldb-core/src/filter/counted_order.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace mirldb::filter::detail {
namespace {

// Blocks of 8 keys, so that a few hundred changes split and fold many times.
using SmallOrder = CountedOrder<int, std::less<>, 8>;

std::vector<std::pair<int, std::size_t>> items_of(const SmallOrder& order) {
  std::vector<std::pair<int, std::size_t>> out;
  order.for_each(order.begin(), order.end(),
                 [&](const SmallOrder::Item& item) { out.emplace_back(item.key, item.count); });
  return out;
}

// Random counts set, raised and cleared agree with a map: the items in order,
// the documents before every place, and the items between two places.
TEST(FilterCountedOrder, RandomChangesAgreeWithAMap) {
  std::mt19937 rng(5);
  for (const std::size_t initial : {0, 1, 37, 300}) {
    SCOPED_TRACE(initial);
    std::map<int, std::size_t> model;
    std::vector<SmallOrder::Item> items;
    for (std::size_t i = 0; i < initial; ++i) {
      // Keys ascend in steps of 3, up to 897 for 300 items, so later draws from 0 to 999 hit both
      // held keys and gaps.
      const int key = static_cast<int>(3 * i);
      const std::size_t count = 1 + rng() % 5;
      model[key] = count;
      items.push_back({key, count});
    }
    SmallOrder order;
    order.assign(std::move(items));
    // Ready for lookups as assigned.
    std::size_t assigned = 0;
    for (const auto& [k, c] : model) assigned += c;
    ASSERT_TRUE(order.settled());
    ASSERT_EQ(order.end().before, assigned);
    if (!model.empty()) {
      const int last = model.rbegin()->first;
      // The last item's own count stays out of `before`: counts 2, 4, 1 give 6 here and 7 at the
      // end.
      ASSERT_EQ(order.partition_point([&](const auto& item) { return item.key < last; }).before,
                assigned - model.rbegin()->second);
    }

    for (int step = 0; step < 3000; ++step) {
      // Growth, then shrinking, then churn: splits, then folds, then both.
      const int phase = step / 1000;
      const int key = static_cast<int>(rng() % 1000);
      // Clears about one change in ten, then four in five, then half. A cleared key may be absent,
      // which must change nothing.
      const bool clear = phase == 1 ? rng() % 5 != 0 : phase == 0 ? rng() % 10 == 0 : rng() % 2;
      const std::size_t count = clear ? 0 : 1 + rng() % 5;
      order.set(key, count);
      if (count == 0) {
        model.erase(key);
      } else {
        model[key] = count;
      }
      // Up to seven changes pile up before each `settle`, so it has to take in several at once.
      if (step % 7 != 0) continue;
      order.settle();

      ASSERT_EQ(items_of(order), (std::vector<std::pair<int, std::size_t>>(model.begin(),
                                                                           model.end())))
          << "step " << step;
      // Ranges from -1 to 1000, one past the possible keys on either side. The cast comes before
      // the subtraction so that -1 cannot wrap around.
      const int probe = static_cast<int>(rng() % 1002) - 1;
      std::size_t below = 0;
      std::size_t at_or_below = 0;
      for (const auto& [k, c] : model) {
        below += k < probe ? c : 0;
        at_or_below += k <= probe ? c : 0;
      }
      // With keys 3, 6, 9 counted 2, 4, 1, probe 6 gives `before` 2 here and 6 for `upper`; probe
      // 7 gives 6 for both.
      const auto lower = order.partition_point([&](const auto& item) { return item.key < probe; });
      const auto upper = order.partition_point([&](const auto& item) { return item.key <= probe; });
      ASSERT_EQ(lower.before, below) << "step " << step << " probe " << probe;
      ASSERT_EQ(upper.before, at_or_below) << "step " << step << " probe " << probe;
      std::size_t total = 0;
      for (const auto& [k, c] : model) total += c;
      ASSERT_EQ(order.end().before, total);
      std::vector<int> between;
      order.for_each(lower, upper, [&](const SmallOrder::Item& item) { between.push_back(item.key); });
      ASSERT_EQ(between, model.contains(probe) ? std::vector<int>{probe} : std::vector<int>{});
      std::vector<int> above;
      order.for_each(upper, order.end(),
                     [&](const SmallOrder::Item& item) { above.push_back(item.key); });
      std::vector<int> expected_above;
      for (auto it = model.upper_bound(probe); it != model.end(); ++it) {
        expected_above.push_back(it->first);
      }
      ASSERT_EQ(above, expected_above);
    }
  }
}

}  // namespace
}  // namespace mirldb::filter::detail
