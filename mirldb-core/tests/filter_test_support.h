// Shared helpers of the filter tests: JSON literals, and metadata fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter::testing {

// Reads a JSON literal written in a test. Just enough of the grammar for
// test fixtures: objects keep their members in written order, numbers keep
// the integer/double distinction, escapes \" \\ \n \t \uXXXX (BMP only).
class Literal {
 public:
  explicit Literal(std::string_view text) : text_(text) {}

  json::Value read() {
    json::Value v = value();
    blank();
    if (pos_ != text_.size()) fail("trailing text");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    ADD_FAILURE() << "bad test literal (" << what << ") at " << pos_ << ": " << text_;
    std::abort();
  }
  void blank() {
    while (pos_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
  }
  bool take(char c) {
    blank();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string string() {
    if (!take('"')) fail("expected string");
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'u': {
          unsigned cp = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
          pos_ += 4;
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default:
          out.push_back(e);
      }
    }
    if (!take('"')) fail("unterminated string");
    return out;
  }
  json::Value value() {
    blank();
    if (pos_ >= text_.size()) fail("unexpected end");
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      json::Object members;
      if (take('}')) return json::Value(std::move(members));
      do {
        blank();
        std::string key = string();
        if (!take(':')) fail("expected colon");
        members.push_back({std::move(key), value()});
      } while (take(','));
      if (!take('}')) fail("expected }");
      return json::Value(std::move(members));
    }
    if (c == '[') {
      ++pos_;
      json::Array items;
      if (take(']')) return json::Value(std::move(items));
      do {
        items.push_back(value());
      } while (take(','));
      if (!take(']')) fail("expected ]");
      return json::Value(std::move(items));
    }
    if (c == '"') return json::Value(string());
    for (std::string_view word : {"null", "true", "false"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (word == "null") return json::Value();
        return json::Value(word == "true");
      }
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    const std::string number(text_.substr(start, pos_ - start));
    if (number.empty()) fail("unexpected character");
    if (number.find_first_of(".eE") != std::string::npos) {
      return json::Value::from_double(std::strtod(number.c_str(), nullptr));
    }
    if (number.front() == '-') return json::Value::from_i64(std::stoll(number));
    return json::Value::from_u64(std::stoull(number));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

inline json::Value J(std::string_view text) { return Literal(text).read(); }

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
        members.push_back({kFields[pick(std::size(kFields))], field_spec()});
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
