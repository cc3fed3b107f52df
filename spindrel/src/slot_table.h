// The slot of each id of an id-mapped index: open addressing with linear
// probing over (id, slot) pairs held inline, so that a million ids cost one
// array instead of a million heap nodes, and building the table for a loaded
// file is a pass over one array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace spindrel::id_map {

// Thread-safety: const members may run concurrently; mutations need
// exclusive access.
class SlotTable {
 public:
  std::size_t size() const { return used_; }
  // Room for `count` ids without growing.
  void reserve(std::size_t count);

  std::optional<std::size_t> find(std::uint64_t id) const {
    if (entries_.empty()) return std::nullopt;
    const Entry& entry = entries_[position(id)];
    if (entry.slot == kEmpty) return std::nullopt;
    return entry.slot;
  }
  bool contains(std::uint64_t id) const { return find(id).has_value(); }

  // Adds the id with its slot; false, and nothing changes, when it is held.
  // REQUIRES: slot < 2^64 - 1.
  bool insert(std::uint64_t id, std::size_t slot);
  // Sets the id's slot, adding the id when it is not held.
  void assign(std::uint64_t id, std::size_t slot);
  // Removes the id; false when it was not held.
  bool erase(std::uint64_t id);

  // Adds ids[i] with slot i for every i, in order; false at the first id
  // already held, with the ids before it added. The table must be empty.
  bool insert_in_order(const std::vector<std::uint64_t>& ids);

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Entry {
    std::uint64_t id = 0;
    std::uint64_t slot = kEmpty;
  };

  // Ids come from callers and files: mixed under a key drawn once per
  // process, so that no choice of ids lands them all in one probe run.
  std::size_t home(std::uint64_t id) const {
    std::uint64_t h = id ^ key_;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::size_t>((h ^ (h >> 33)) >> shift_);
  }
  // The entry holding `id`, or the empty entry where it would go.
  std::size_t position(std::uint64_t id) const {
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t at = home(id);; at = (at + 1) & mask) {
      const Entry& entry = entries_[at];
      if (entry.slot == kEmpty || entry.id == id) return at;
    }
  }
  void grow_to(std::size_t capacity);

  static std::uint64_t process_key();

  std::vector<Entry> entries_;  // empty or a power of two long, never full
  std::uint64_t key_ = process_key();
  unsigned shift_ = 64;
  std::size_t used_ = 0;
};

}  // namespace spindrel::id_map
