/*
 * Combines sorted id sets by walking them in step, relying on every IdSet having the same byte
 * order. Results are mostly built by inserting at the end, which takes constant time because ids
 * arrive in ascending order.
 */
#include "mirldb-core/src/filter/set_ops.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mirldb::filter {

void intersect_into(IdSet& running, const IdSet& other) {
  // Looks up each id when `running` is at most a sixteenth of `other`: with 10 ids against 160 it
  // does lookups, against 159 (159 / 16 is 9) it merges.
  if (running.size() <= other.size() / 16) {
    for (auto it = running.begin(); it != running.end();) {
      it = other.contains(*it) ? std::next(it) : running.erase(it);
    }
    return;
  }
  IdSet result;
  auto a = running.begin();
  auto b = other.begin();
  while (a != running.end() && b != other.end()) {
    if (*a < *b) {
      ++a;
    } else if (*b < *a) {
      ++b;
    } else {
      // Moves the node's key: `running` is replaced below.
      result.insert(result.end(), std::move(running.extract(a++).value()));
      ++b;
    }
  }
  running = std::move(result);
}

void union_into(IdSet& target, const IdSet& other) {
  if (target.empty()) {
    target = other;
    return;
  }
  auto hint = target.begin();
  for (const std::string& id : other) {
    hint = target.insert(hint, id);
    ++hint;
  }
}

IdSet union_of(const std::vector<const IdSet*>& sets) {
  if (sets.empty()) return IdSet{};
  if (sets.size() == 1) return *sets.front();
  using Cursor = std::pair<IdSet::const_iterator, IdSet::const_iterator>;
  // Reversed on purpose: the standard heap keeps its largest element in front, and the merge needs
  // the smallest id there.
  const auto later = [](const Cursor& a, const Cursor& b) { return *b.first < *a.first; };
  std::vector<Cursor> heap;
  heap.reserve(sets.size());
  for (const IdSet* set : sets) {
    if (!set->empty()) heap.emplace_back(set->begin(), set->end());
  }
  std::make_heap(heap.begin(), heap.end(), later);
  IdSet result;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Cursor& cursor = heap.back();
    // Equal ids leave the heap one after another, so comparing with the last id placed is enough
    // to drop duplicates.
    if (result.empty() || *std::prev(result.end()) != *cursor.first) {
      result.insert(result.end(), *cursor.first);
    }
    if (++cursor.first == cursor.second) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  return result;
}

IdSet difference(const IdSet& all, const IdSet& removed) {
  IdSet result;
  auto r = removed.begin();
  for (const std::string& id : all) {
    while (r != removed.end() && *r < id) ++r;
    if (r != removed.end() && *r == id) continue;
    result.insert(result.end(), id);
  }
  return result;
}

}  // namespace mirldb::filter
