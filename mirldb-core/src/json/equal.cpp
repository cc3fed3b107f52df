/*
 * Compares JSON values by content and builds copies with sorted members. Both functions recurse
 * through arrays and objects and reduce each object with `last_members`, so they agree on key
 * order and on repeated keys.
 */
#include "mirldb-core/src/json/equal.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace mirldb::json {
namespace {

// Last value of every key, keys ascending.
std::map<std::string_view, const Value*> last_members(const Object& members) {
  // The map borrows keys and values from `members`, which must outlive it unchanged.
  std::map<std::string_view, const Value*> out;
  for (const Member& member : members) out[member.key] = &member.value;
  return out;
}

}  // namespace

bool deep_equal(const Value& a, const Value& b) {
  // Later cases read `b` with the accessor chosen by the kind of `a`, which relies on this test.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Kind::kUnsigned:
      return a.as_u64() == b.as_u64();
    case Kind::kNegative:
      return a.as_negative() == b.as_negative();
    case Kind::kDouble:
      return a.as_double() == b.as_double();
    case Kind::kString:
      return a.as_string() == b.as_string();
    case Kind::kArray: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      // The sizes are compared first because `std::equal` takes no end for `y`.
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), deep_equal);
    }
    case Kind::kObject: {
      const auto x = last_members(a.as_object());
      const auto y = last_members(b.as_object());
      if (x.size() != y.size()) return false;
      // Both maps are sorted and equally long, so walking them in step finds any differing key.
      // {"a": 1, "a": 2} equals {"a": 2}, as each map holds one entry.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !deep_equal(*i->second, *j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

Value sorted_copy(const Value& value) {
  if (value.is_array()) {
    Array out;
    out.reserve(value.as_array().size());
    // Elements keep their order, which is part of an array's content.
    for (const Value& element : value.as_array()) out.push_back(sorted_copy(element));
    return Value(std::move(out));
  }
  if (value.is_object()) {
    Object out;
    for (const auto& [key, member] : last_members(value.as_object())) {
      out.push_back({std::string(key), sorted_copy(*member)});
    }
    return Value(std::move(out));
  }
  return value;
}

}  // namespace mirldb::json
