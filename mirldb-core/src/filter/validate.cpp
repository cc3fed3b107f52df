#include "mirldb-core/src/filter/validate.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "mirldb-core/src/filter/members.h"
#include "mirldb-core/src/filter/printable.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/filter/utf8.h"

namespace mirldb::filter {
namespace {

using json::Value;

base::Unexpected<CoreError> refuse(std::string message) {
  return base::fail(CoreError::invalid_argument(std::move(message)));
}

// The shortest digits that read back to `d`, laid out as the JSON writer
// lays out a double: positional for decimal exponents -5..15 (with ".0" when
// there is no fraction), otherwise d[.ddd]e±x.
std::string double_text(double d) {
  std::array<char, 64> buffer{};
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double's shortest scientific form.
  std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (digits == "0") return out + "0.0";
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_digits);
        out.push_back('.');
        out += digits.substr(int_digits);
      }
    }
    return out;
  }
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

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
  if (depth > kMaxFilterDepth) return refuse("filter is nested too deeply");
  if (!filter.is_object()) return refuse("filter must be an object");
  if (filter.as_object().empty()) return refuse("filter must be a non-empty object");

  json::Object out;
  for (const json::Member* member : sorted_members(filter.as_object())) {
    const std::string& key = member->key;
    const Value& value = member->value;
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
      return refuse("unsupported filter operator " + quoted(key) + " at field level");
    } else if (value.is_object()) {
      ASSIGN_OR_RETURN(Value map, walk_operator_map(key, value.as_object()));
      out.push_back({key, std::move(map)});
    } else {
      ASSIGN_OR_RETURN(std::string text, scalar(key, value));
      out.push_back({key, Value(std::move(text))});
    }
  }
  return Value(std::move(out));
}

CoreResult<std::string> scalar(std::string_view field, const Value& operand) {
  switch (operand.kind()) {
    case json::Kind::kNull:
      return std::string();
    case json::Kind::kBool:
      return std::string(operand.as_bool() ? "true" : "false");
    case json::Kind::kUnsigned:
      return std::to_string(operand.as_u64());
    case json::Kind::kNegative:
      return std::to_string(operand.as_negative());
    case json::Kind::kDouble:
      return double_text(operand.as_double());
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
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'"':
        out += "\\\"";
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
