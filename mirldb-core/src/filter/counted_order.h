// A counted order: distinct keys in ascending order, each with a count (the
// documents holding a value), that answers "how many before this place"
// with bisections and takes single-key changes without rebuilding.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <vector>

namespace mirldb::filter::detail {

// Keys in ascending order, each with the number of documents holding it,
// cut into blocks of a few hundred keys: changing one key moves at most one
// block, and the documents before a position are the totals of the blocks
// before it plus part of one block.
//
// Changes (set) leave the running block totals stale until settle(); the
// const lookups only read, so settled orders may be read from several
// threads at once.
template <typename Key, typename Less, std::size_t kBlock = 256>
class CountedOrder {
 public:
  struct Item {
    Key key;
    std::size_t count;
  };
  // A place between items: block, offset in it, and documents before it.
  struct Position {
    std::size_t block = 0;
    std::size_t offset = 0;
    std::size_t before = 0;
  };

  // `items` ascending, distinct, counts >= 1.
  void assign(std::vector<Item> items) {
    blocks_.clear();
    settled_ = false;
    for (std::size_t first = 0; first < items.size(); first += kBlock) {
      Block block;
      const std::size_t last = std::min(items.size(), first + kBlock);
      block.items.assign(std::make_move_iterator(items.begin() + first),
                         std::make_move_iterator(items.begin() + last));
      for (const Item& item : block.items) block.total += item.count;
      blocks_.push_back(std::move(block));
    }
    settle();
  }

  // Makes the running block totals again after changes; lookups need it.
  void settle() {
    if (settled_) return;
    starts_.assign(1, 0);
    for (const Block& block : blocks_) starts_.push_back(starts_.back() + block.total);
    settled_ = true;
  }
  bool settled() const { return settled_; }

  // Gives `key` the count `count`: inserts it when new, drops it at 0.
  void set(const Key& key, std::size_t count) {
    const Less less;
    const Position at = locate([&](const Item& item) { return less(item.key, key); });
    settled_ = false;
    const bool found = at.block < blocks_.size() &&
                       at.offset < blocks_[at.block].items.size() &&
                       !less(key, blocks_[at.block].items[at.offset].key);
    if (found) {
      Block& block = blocks_[at.block];
      Item& item = block.items[at.offset];
      block.total = block.total - item.count + count;
      if (count > 0) {
        item.count = count;
        return;
      }
      block.items.erase(block.items.begin() + static_cast<std::ptrdiff_t>(at.offset));
      mend(at.block);
      return;
    }
    if (count == 0) return;
    if (blocks_.empty()) blocks_.emplace_back();
    // A key above every other joins the last block.
    const std::size_t b = std::min(at.block, blocks_.size() - 1);
    Block& block = blocks_[b];
    const std::size_t offset = b == at.block ? at.offset : block.items.size();
    block.items.insert(block.items.begin() + static_cast<std::ptrdiff_t>(offset),
                       Item{key, count});
    block.total += count;
    if (block.items.size() > 2 * kBlock) split(b);
  }

  // The first position whose item is not `below`; `below` holds for a
  // prefix of the items. Needs a settled order.
  template <typename Below>
  Position partition_point(Below&& below) const {
    assert(settled_);
    Position at = locate(below);
    at.before = starts_[at.block];
    if (at.block < blocks_.size()) {
      const auto& items = blocks_[at.block].items;
      for (std::size_t i = 0; i < at.offset; ++i) at.before += items[i].count;
    }
    return at;
  }

  Position begin() const { return {}; }
  // Needs a settled order.
  Position end() const {
    assert(settled_);
    Position at;
    at.block = blocks_.size();
    at.before = starts_.back();
    return at;
  }

  // Calls visit(item) for the items in [from, to).
  template <typename Visit>
  void for_each(Position from, Position to, Visit&& visit) const {
    for (std::size_t b = from.block; b < blocks_.size() && b <= to.block; ++b) {
      const auto& items = blocks_[b].items;
      const std::size_t first = b == from.block ? from.offset : 0;
      const std::size_t last = b == to.block ? std::min(to.offset, items.size()) : items.size();
      for (std::size_t i = first; i < last; ++i) visit(items[i]);
    }
  }

 private:
  struct Block {
    std::vector<Item> items;
    std::size_t total = 0;
  };

  // Block and offset of the first item that is not `below` (no count).
  template <typename Below>
  Position locate(Below&& below) const {
    const auto block = std::partition_point(
        blocks_.begin(), blocks_.end(),
        [&](const Block& b) { return below(b.items.back()); });
    Position at;
    at.block = static_cast<std::size_t>(block - blocks_.begin());
    if (block != blocks_.end()) {
      const auto item = std::partition_point(block->items.begin(), block->items.end(), below);
      at.offset = static_cast<std::size_t>(item - block->items.begin());
    }
    return at;
  }

  void split(std::size_t b) {
    Block upper;
    auto& items = blocks_[b].items;
    const auto middle = items.begin() + static_cast<std::ptrdiff_t>(items.size() / 2);
    upper.items.assign(std::make_move_iterator(middle), std::make_move_iterator(items.end()));
    items.erase(middle, items.end());
    for (const Item& item : upper.items) upper.total += item.count;
    blocks_[b].total -= upper.total;
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
  }

  // Drops an empty block; folds a small one into a neighbour when both fit.
  void mend(std::size_t b) {
    if (blocks_[b].items.empty()) {
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
      return;
    }
    if (blocks_[b].items.size() >= kBlock / 4) return;
    const auto fits = [&](std::size_t first) {
      return blocks_[first].items.size() + blocks_[first + 1].items.size() <= 2 * kBlock;
    };
    if (b > 0 && fits(b - 1)) {
      fold(b - 1);
    } else if (b + 1 < blocks_.size() && fits(b)) {
      fold(b);
    }
  }

  // Moves block first + 1 onto the end of block first.
  void fold(std::size_t first) {
    Block& into = blocks_[first];
    Block& from = blocks_[first + 1];
    into.items.insert(into.items.end(), std::make_move_iterator(from.items.begin()),
                      std::make_move_iterator(from.items.end()));
    into.total += from.total;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  }

  std::vector<Block> blocks_;
  // starts_[b]: documents before block b, one entry per block and one for
  // the end; valid while settled_.
  std::vector<std::size_t> starts_{0};
  bool settled_ = true;
};

}  // namespace mirldb::filter::detail
