// A hash map keyed by strings, or by views of strings kept elsewhere, held as
// one dense array of entries and one table of entry numbers (open addressing,
// linear probing), so that a million keys cost two arrays instead of a
// million heap nodes, and a bulk build is a few passes over arrays.
//
// Unlike std::unordered_map, an insert may move every entry, and an erase
// moves the last entry into the erased one's place: iterators, pointers and
// references are valid only until the next insert or erase. Iteration order
// is unspecified.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Thread-safety: const members may run concurrently; mutations need
// exclusive access.
template <typename Key, typename T>
class StringHashMap {
  static_assert(std::is_same_v<Key, std::string> || std::is_same_v<Key, std::string_view>);

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.data(); }
  iterator end() { return entries_.data() + entries_.size(); }
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }

  // Room for `count` keys without growing.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    if (slots_for(count) > slots_.size()) rebuild_slots(slots_for(count));
  }
  void clear() {
    entries_.clear();
    slots_.clear();
  }

  iterator find(std::string_view key) { return entry_at(locate(key, hash_of(key)).slot); }
  const_iterator find(std::string_view key) const {
    return const_cast<StringHashMap*>(this)->find(key);
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Adds (key, value) when the key is not held; the bool says whether it was added.
  template <typename K, typename V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return put(std::forward<K>(key), std::forward<V>(value), /*assign=*/false);
  }
  // Adds (key, value), or gives the held key `value`.
  template <typename K, typename V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    return put(std::forward<K>(key), std::forward<V>(value), /*assign=*/true);
  }
  // The key's value, added as T() when the key is not held.
  template <typename K>
  T& operator[](K&& key) {
    const std::string_view view(key);
    const std::uint64_t hash = hash_of(view);
    const Probe probe = locate(view, hash);
    if (probe.found) return entries_[index_of(slots_[probe.slot])].second;
    return add(probe, hash, Key(std::forward<K>(key)), T())->second;
  }

  // Removes the key's entry; returns how many were removed (0 or 1).
  std::size_t erase(std::string_view key) {
    const iterator found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }
  // Removes the entry; the returned iterator is where the next entry to visit
  // now is (the last entry moves into the removed one's place).
  // REQUIRES: `at` is an entry of this map.
  iterator erase(const_iterator at) {
    const std::size_t index = static_cast<std::size_t>(at - entries_.data());
    assert(index < entries_.size());
    remove_slot(slot_of_index(index));
    const std::size_t last = entries_.size() - 1;
    if (index != last) {
      // The last entry's slot names it by its number: renumber it.
      slots_[slot_of_index(last)] = tagged(index, hash_of(entries_[last].first));
      entries_[index] = std::move(entries_[last]);
    }
    entries_.pop_back();
    return entries_.data() + index;
  }

  // Replaces the contents with `entries`; of keys given more than once the
  // later entry wins. Hashes are taken by `hash_all(count, hash_at)`, which
  // must call hash_at(i) once for every i in [0, count) (side by side if it
  // likes); every other step is one pass over arrays.
  template <typename HashAll>
  void assign(std::vector<value_type> entries, HashAll hash_all) {
    clear();
    std::vector<std::uint64_t> hashes(entries.size());
    hash_all(entries.size(), [&](std::size_t i) { hashes[i] = hash_of(entries[i].first); });
    rebuild_slots(slots_for(entries.size()));
    entries_ = std::move(entries);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Probe probe = locate(entries_[i].first, hashes[i]);
      if (probe.found) {
        // The earlier entry takes the later value; its place stays.
        entries_[index_of(slots_[probe.slot])].second = std::move(entries_[i].second);
        continue;
      }
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      slots_[probe.slot] = tagged(kept, hashes[i]);
      ++kept;
    }
    entries_.resize(kept);
  }
  void assign(std::vector<value_type> entries) {
    assign(std::move(entries), [](std::size_t count, const auto& hash_at) {
      for (std::size_t i = 0; i < count; ++i) hash_at(i);
    });
  }

 private:
  // A slot is 0 when empty, else the entry number + 1 in its low 32 bits and
  // the hash's high 32 bits above, which settle most mismatches without
  // reading the entry.
  static constexpr std::uint64_t kIndexMask = 0xFFFFFFFFu;
  static constexpr std::size_t kMaxEntries = kIndexMask - 1;

  struct Probe {
    std::size_t slot = 0;  // the key's slot, or the empty slot it would take
    bool found = false;
  };

  static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
  static std::size_t index_of(std::uint64_t slot) {
    return static_cast<std::size_t>((slot & kIndexMask) - 1);
  }
  static std::uint64_t tagged(std::size_t index, std::uint64_t hash) {
    return (hash & ~kIndexMask) | (static_cast<std::uint64_t>(index) + 1);
  }
  // At most half the slots are taken, which keeps probes short.
  static std::size_t slots_for(std::size_t count) {
    std::size_t slots = 16;
    while (slots / 2 < count) slots *= 2;
    return slots;
  }

  iterator entry_at(std::size_t slot) {
    if (slots_.empty() || slots_[slot] == 0) return end();
    return entries_.data() + index_of(slots_[slot]);
  }

  Probe locate(std::string_view key, std::uint64_t hash) const {
    if (slots_.empty()) return {};
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) return {at, false};
      if ((slot & ~kIndexMask) == (hash & ~kIndexMask) &&
          entries_[index_of(slot)].first == key) {
        return {at, true};
      }
    }
  }

  std::size_t slot_of_index(std::size_t index) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash_of(entries_[index].first) & mask;; at = (at + 1) & mask) {
      if ((slots_[at] & kIndexMask) == index + 1) return at;
    }
  }

  template <typename K, typename V>
  std::pair<iterator, bool> put(K&& key, V&& value, bool assign) {
    const std::string_view view(key);
    const std::uint64_t hash = hash_of(view);
    const Probe probe = locate(view, hash);
    if (probe.found) {
      const iterator held = entries_.data() + index_of(slots_[probe.slot]);
      if (assign) held->second = std::forward<V>(value);
      return {held, false};
    }
    return {add(probe, hash, Key(std::forward<K>(key)), T(std::forward<V>(value))), true};
  }

  iterator add(Probe probe, std::uint64_t hash, Key key, T value) {
    assert(entries_.size() < kMaxEntries);
    if (slots_.empty() || slots_for(entries_.size() + 1) > slots_.size()) {
      rebuild_slots(slots_for(entries_.size() + 1));
      probe = locate(key, hash);
    }
    entries_.emplace_back(std::move(key), std::move(value));
    slots_[probe.slot] = tagged(entries_.size() - 1, hash);
    return entries_.data() + entries_.size() - 1;
  }

  void rebuild_slots(std::size_t count) {
    slots_.assign(count, 0);
    const std::size_t mask = count - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint64_t hash = hash_of(entries_[i].first);
      std::size_t at = hash & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = tagged(i, hash);
    }
  }

  // Empties a slot, moving later slots of its probe run back so that every
  // key stays reachable from its home slot without gaps.
  void remove_slot(std::size_t hole) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = (hole + 1) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      const std::size_t home =
          hash_of(entries_[index_of(slots_[at])].first) & mask;
      // The slot may move back to the hole when its home is not cyclically
      // within (hole, at].
      const bool home_after_hole = ((at - home) & mask) < ((at - hole) & mask);
      if (!home_after_hole) {
        slots_[hole] = slots_[at];
        hole = at;
      }
    }
    slots_[hole] = 0;
  }

  std::vector<value_type> entries_;
  std::vector<std::uint64_t> slots_;  // a power of two in size, or empty
};

}  // namespace base
