/*
 * Checks a metadata filter and rebuilds it in one recursive pass. `walk` handles one filter
 * object: it calls itself for the logical keys, hands an operator map to `walk_operator_map` and
 * turns a bare operand into text through `scalar`, which both of them share. The result is built
 * in fresh objects, so the input stays unchanged. The first failure ends the pass and is handed up
 * through each level, so a caller gets either the complete form or an error. Field names and
 * unknown operators go through `quoted` before they enter a message.
 */
#include "mirldb-core/src/filter/validate.h"

#include <cstdio>
#include <utility>

#include "mirldb-core/src/filter/members.h"
#include "mirldb-core/src/filter/printable.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/filter/utf8.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::filter {
namespace {

using json::Value;

base::Unexpected<CoreError> refuse(std::string message) {
  return base::fail(CoreError::invalid_argument(std::move(message)));
}

// An empty key counts as blank too, because the loop does not run. The key is decoded rather than
// read byte by byte since white space outside ASCII takes several bytes, as U+00A0 does (C2 A0).
bool is_blank_key(std::string_view key) {
  std::size_t pos = 0;
  while (pos < key.size()) {
    if (!is_unicode_white_space(next_code_point(key, pos))) return false;
  }
  return true;
}

constexpr std::string_view kOperators[] = {"$eq",  "$ne", "$gt",  "$gte",   "$lt",
                                           "$lte", "$in", "$nin", "$exists"};

bool is_operator(std::string_view key) {
  for (std::string_view op : kOperators) {
    if (op == key) return true;
  }
  return false;
}

// Does not recurse, so an operand cannot hold another filter and no depth is passed along. `field`
// is used for messages only.
CoreResult<Value> walk_operator_map(const std::string& field, const json::Object& map) {
  if (map.empty()) {
    return refuse("operator map for field " + quoted(field) + " must be non-empty");
  }
  json::Object out;
  for (const json::Member* member : sorted_members(map)) {
    const std::string& op = member->key;
    const Value& operand = member->value;
    if (!is_operator(op)) {
      return refuse("unsupported operator " + quoted(op) + " for field " + quoted(field));
    }
    if (op == "$exists") {
      if (!operand.is_bool()) {
        return refuse("$exists for field " + quoted(field) + " requires a boolean");
      }
      out.push_back({op, Value(operand.as_bool())});
    } else if (op == "$in" || op == "$nin") {
      if (!operand.is_array() || operand.as_array().empty()) {
        return refuse(op + " for field " + quoted(field) + " requires a non-empty list");
      }
      json::Array strings;
      strings.reserve(operand.as_array().size());
      for (const Value& element : operand.as_array()) {
        // One list or object among the elements fails the whole filter. The list [true, null]
        // becomes ["true", ""].
        ASSIGN_OR_RETURN(std::string text, scalar(field, element));
        strings.emplace_back(std::move(text));
      }
      out.push_back({op, Value(std::move(strings))});
    } else {
      ASSIGN_OR_RETURN(std::string text, scalar(field, operand));
      out.push_back({op, Value(std::move(text))});
    }
  }
  return Value(std::move(out));
}

}  // namespace

CoreResult<Value> walk(const Value& filter, std::size_t depth) {
  // A filter at exactly kMaxFilterDepth is still accepted. The test comes first so that recursion
  // ends before anything deeper is looked at.
  if (depth > kMaxFilterDepth) return refuse("filter is nested too deeply");
  if (!filter.is_object()) return refuse("filter must be an object");
  if (filter.as_object().empty()) return refuse("filter must be a non-empty object");

  json::Object out;
  for (const json::Member* member : sorted_members(filter.as_object())) {
    const std::string& key = member->key;
    const Value& value = member->value;
    // Has to stay ahead of the `key.front()` test below, which is undefined on an empty string.
    if (is_blank_key(key)) return refuse("filter keys must be non-blank strings");
    if (key == "$and" || key == "$or") {
      if (!value.is_array() || value.as_array().empty()) {
        return refuse(key + " requires a non-empty list of filters");
      }
      json::Array children;
      children.reserve(value.as_array().size());
      for (const Value& element : value.as_array()) {
        ASSIGN_OR_RETURN(Value child, walk(element, depth + 1));
        children.push_back(std::move(child));
      }
      out.push_back({key, Value(std::move(children))});
    } else if (key == "$not") {
      ASSIGN_OR_RETURN(Value child, walk(value, depth + 1));
      out.push_back({key, std::move(child)});
    } else if (key.front() == '$') {
      // The three logical keys are handled above, so this also catches an operator standing where
      // a field belongs, as in {"$gt": 5}.
      return refuse("unsupported filter operator " + quoted(key) + " at field level");
    } else if (value.is_object()) {
      // Any object under a field is read as an operator map, not as a nested field: {"a": {"b":
      // 1}} fails with "b" as an unsupported operator.
      ASSIGN_OR_RETURN(Value map, walk_operator_map(key, value.as_object()));
      out.push_back({key, std::move(map)});
    } else {
      // The short form is kept and not rewritten to "$eq", so users of the result must accept a
      // bare string as well as a map.
      ASSIGN_OR_RETURN(std::string text, scalar(key, value));
      out.push_back({key, Value(std::move(text))});
    }
  }
  return Value(std::move(out));
}

// Operands of different kinds can end up as the same text: true and "true" both give "true", and
// null and "" both give "".
CoreResult<std::string> scalar(std::string_view field, const Value& operand) {
  switch (operand.kind()) {
    case json::Kind::kNull:
      return std::string();
    case json::Kind::kBool:
      return std::string(operand.as_bool() ? "true" : "false");
    case json::Kind::kUnsigned:
    case json::Kind::kNegative:
    case json::Kind::kDouble:
      // One number form across the system: the compact writer's.
      return json::write_compact(operand);
    case json::Kind::kString:
      return operand.as_string();
    case json::Kind::kArray:
    case json::Kind::kObject:
      break;
  }
  return refuse("filter operand for field " + quoted(field) + " must be a scalar value");
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Remembered so that a printable character is copied with its original bytes instead of being
    // encoded again.
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'"':
        out += "\\\"";
        // Continues the while loop, not the switch, and so skips the printable test below.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_printable(cp)) {
      out.append(text.substr(start, pos - start));
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace mirldb::filter
