#include "spindrel/src/slot_table.h"

#include <bit>
#include <cassert>
#include <chrono>
#include <exception>
#include <random>

namespace spindrel::id_map {

std::uint64_t SlotTable::process_key() {
  static const std::uint64_t key = []() -> std::uint64_t {
    try {
      std::random_device source;
      return (std::uint64_t{source()} << 32) ^ source();
    } catch (const std::exception&) {
      // No random source: the clock still keeps the key from being known.
      return static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }();
  return key;
}

void SlotTable::reserve(std::size_t count) {
  // At most three quarters full, so that probe runs stay short.
  std::size_t capacity = entries_.empty() ? 16 : entries_.size();
  while (capacity / 4 * 3 < count) capacity *= 2;
  if (capacity != entries_.size()) grow_to(capacity);
}

void SlotTable::grow_to(std::size_t capacity) {
  std::vector<Entry> old = std::move(entries_);
  entries_.assign(capacity, Entry{});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (const Entry& entry : old) {
    if (entry.slot != kEmpty) entries_[position(entry.id)] = entry;
  }
}

bool SlotTable::insert(std::uint64_t id, std::size_t slot) {
  assert(slot != kEmpty);
  reserve(used_ + 1);
  Entry& entry = entries_[position(id)];
  if (entry.slot != kEmpty) return false;
  entry = Entry{id, slot};
  ++used_;
  return true;
}

void SlotTable::assign(std::uint64_t id, std::size_t slot) {
  assert(slot != kEmpty);
  reserve(used_ + 1);
  Entry& entry = entries_[position(id)];
  if (entry.slot == kEmpty) ++used_;
  entry = Entry{id, slot};
}

bool SlotTable::erase(std::uint64_t id) {
  if (entries_.empty()) return false;
  std::size_t hole = position(id);
  if (entries_[hole].slot == kEmpty) return false;
  // Backward-shift deletion: later members of the probe run move up so that
  // every lookup still meets its entry before an empty one.
  const std::size_t mask = entries_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; entries_[next].slot != kEmpty;
       next = (next + 1) & mask) {
    const std::size_t at_home = home(entries_[next].id);
    // The entry may fill the hole when its home is not in (hole, next].
    const bool stays =
        hole <= next ? (hole < at_home && at_home <= next) : (hole < at_home || at_home <= next);
    if (stays) continue;
    entries_[hole] = entries_[next];
    hole = next;
  }
  entries_[hole] = Entry{};
  --used_;
  return true;
}

bool SlotTable::insert_in_order(const std::vector<std::uint64_t>& ids) {
  assert(used_ == 0);
  reserve(ids.size());
  // The homes of a loaded file's ids are scattered over a table larger than
  // the caches: each is fetched a few ids ahead of its insertion.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) __builtin_prefetch(&entries_[home(ids[i + kAhead])], 1);
    Entry& entry = entries_[position(ids[i])];
    if (entry.slot != kEmpty) return false;
    entry = Entry{ids[i], i};
    ++used_;
  }
  return true;
}

}  // namespace spindrel::id_map
