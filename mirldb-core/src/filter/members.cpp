/*
 * Lists a filter object's members in strictly ascending key order, as pointers into the caller's
 * object, and counts per thread how many filter objects are open so that deep recursion can be
 * stopped.
 */
#include "mirldb-core/src/filter/members.h"

#include <algorithm>

namespace mirldb::filter {

std::vector<const json::Member*> sorted_members(const json::Object& object) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  bool strictly_ascending = true;
  for (const json::Member& member : object) {
    if (!members.empty() && !(members.back()->key < member.key)) strictly_ascending = false;
    members.push_back(&member);
  }
  if (strictly_ascending) return members;

  // Stable, so that among repeated keys the last one stays last.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<const json::Member*> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Equal keys are adjacent after the sort, so an entry followed by its own key is dropped: a=1,
    // b=2, a=3 leaves a=3, b=2.
    if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

namespace {
thread_local std::size_t open_filter_objects = 0;
}  // namespace

// Counts even when the limit is passed, since the destructor always decrements.
NestingGuard::NestingGuard() : ok_(++open_filter_objects <= kMaxFilterDepth + 1) {}

NestingGuard::~NestingGuard() { --open_filter_objects; }

}  // namespace mirldb::filter
