#include "mirldb-cloud-core/src/artifact_store.h"

#include <map>

namespace mirldb::cloud {

using json::Kind;
using json::Value;

std::optional<std::uint64_t> body_generation(const Value& body) {
  const Value* generation = body.find("generation");
  if (generation == nullptr || generation->kind() != Kind::kUnsigned) return std::nullopt;
  return generation->as_u64();
}

namespace {

std::map<std::string_view, const Value*> last_members(const json::Object& object) {
  std::map<std::string_view, const Value*> members;
  for (const json::Member& member : object) members[member.key] = &member.value;
  return members;
}

}  // namespace

bool json_values_equal(const Value& a, const Value& b) {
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
      const json::Array& x = a.as_array();
      const json::Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kObject: {
      const auto x = last_members(a.as_object());
      const auto y = last_members(b.as_object());
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !json_values_equal(*i->second, *j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace mirldb::cloud
