// Shared helpers of the filter tests: JSON literals, ids and random fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter::testing {

// A JSON literal written in a test; a malformed literal is a broken test.
inline json::Value J(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "bad test literal: " << value.error().description << ": " << text;
    std::abort();
  }
  return std::move(*value);
}

// "d<n>"; built by appending, which also keeps g++ 12's -Wrestrict quiet.
inline std::string doc_id(std::size_t n) {
  std::string id = "d";
  id += std::to_string(n);
  return id;
}

inline IdSet ids(std::initializer_list<const char*> list) {
  IdSet out;
  for (const char* id : list) out.insert(id);
  return out;
}

}  // namespace mirldb::filter::testing

#include <map>
#include <random>
#include <vector>

namespace mirldb::filter::testing {

// Random documents and filters over a few fields and a small pool of values,
// so that filters hit, miss, compare numerically and byte-wise, and meet
// missing fields. Filters are written as a user would, before `walk`.
class RandomFilters {
 public:
  explicit RandomFilters(std::uint32_t seed) : rng_(seed) {}

  // With `skewed`, most documents have every field and most hold the value
  // "1", so that conjuncts are selective, unselective and in between.
  std::map<std::string, Metadata> documents(std::size_t count, bool skewed = false) {
    std::map<std::string, Metadata> docs;
    for (std::size_t i = 0; i < count; ++i) {
      Metadata metadata;
      for (const char* field : kFields) {
        if (skewed) {
          if (pick(20) != 0)
            metadata[field] = pick(10) < 8 ? "1" : kValues[pick(std::size(kValues))];
        } else if (pick(3) != 0) {
          metadata[field] = kValues[pick(std::size(kValues))];
        }
      }
      docs[doc_id(i)] = std::move(metadata);
    }
    return docs;
  }

  json::Value filter(int depth = 0) {
    json::Object members;
    const std::size_t keys = 1 + pick(depth == 0 ? 3 : 2);
    for (std::size_t k = 0; k < keys; ++k) {
      const std::size_t kind = depth >= 3 ? 3 + pick(3) : pick(8);
      if (kind == 0 || kind == 1) {
        json::Array children;
        const std::size_t n = 1 + pick(3);
        for (std::size_t c = 0; c < n; ++c) children.push_back(filter(depth + 1));
        members.push_back({kind == 0 ? "$and" : "$or", json::Value(std::move(children))});
      } else if (kind == 2) {
        members.push_back({"$not", filter(depth + 1)});
      } else {
        // Now and then a field that no document has.
        const char* field = pick(8) == 0 ? "none" : kFields[pick(std::size(kFields))];
        members.push_back({field, field_spec()});
      }
    }
    return json::Value(std::move(members));
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  static constexpr const char* kFields[] = {"a", "b", "c", "d"};
  static constexpr const char* kValues[] = {"1", "2", "10", "1.0", "-3",
                                            "x", "y", "",   "abc", "inf"};

  json::Value operand() {
    switch (pick(6)) {
      case 0:
        return json::Value::from_u64(pick(12));
      case 1:
        return json::Value::from_double(static_cast<double>(pick(4)) +
                                        0.5 * static_cast<double>(pick(2)));
      case 2:
        return json::Value();
      default:
        return json::Value(kValues[pick(std::size(kValues))]);
    }
  }

  json::Value field_spec() {
    if (pick(3) == 0) return operand();
    static constexpr const char* kOps[] = {"$eq",  "$ne", "$gt",  "$gte",   "$lt",
                                           "$lte", "$in", "$nin", "$exists"};
    json::Object ops;
    const std::size_t n = 1 + pick(2);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string op = kOps[pick(std::size(kOps))];
      if (op == "$exists") {
        ops.push_back({op, json::Value(pick(2) == 0)});
      } else if (op == "$in" || op == "$nin") {
        json::Array list;
        const std::size_t len = 1 + pick(3);
        for (std::size_t j = 0; j < len; ++j) list.push_back(operand());
        ops.push_back({op, json::Value(std::move(list))});
      } else {
        ops.push_back({op, operand()});
      }
    }
    return json::Value(std::move(ops));
  }

  std::mt19937 rng_;
};

}  // namespace mirldb::filter::testing
