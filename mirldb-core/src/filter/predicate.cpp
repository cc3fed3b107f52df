/*
 * Evaluates a normalised filter against one document by walking the JSON tree and combining
 * booleans. matches_metadata_filter handles the logical keys and calls itself for their children;
 * any other key is a field name, which field_holds looks up once and passes to operator_holds as a
 * pointer, null when the document lacks the field. Ordered operators go on to compare_ordered,
 * which asks parse_number whether both sides are numbers. A malformed shape travels up as an
 * error, distinct from a filter that does not hold. No state is kept between calls.
 */
#include "mirldb-core/src/filter/predicate.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "mirldb-core/src/filter/members.h"

namespace mirldb::filter {
namespace {

using json::Value;

base::Unexpected<CoreError> refuse(const char* message) {
  return base::fail(CoreError::invalid_argument(message));
}

// ASCII only, whatever the host's locale: under a Turkish one, tolower
// leaves 'I' as it is, and "INF" would stop being a number.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a')
                                                    : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a decimal number too large or too small for a double: whether its
// magnitude is at least 1 (then it overflowed), judged from the position of
// its first non-zero digit and its exponent.
bool magnitude_at_least_one(std::string_view mantissa, std::string_view exponent) {
  long long position = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  long long integer_digits = 0;
  bool in_fraction = false;
  long long fraction_zeros = 0;
  for (char c : mantissa) {
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) {
      // Leading zeros are skipped, but zeros after the first non-zero digit count: "0050" has two
      // integer digits.
      if (found || c != '0') {
        found = true;
        ++integer_digits;
      }
    } else if (!found) {
      if (c == '0') {
        ++fraction_zeros;
      } else {
        found = true;
      }
    }
  }
  // An all-zero mantissa stays zero whatever its exponent, as in "0e999".
  if (!found) return false;
  // The power of ten of the first non-zero digit: "123" gives 2 and "0.0012" gives -3. With
  // exponent 400 the latter sums to 397, an overflow; "1" with exponent -400 sums to -400, an
  // underflow.
  position = integer_digits > 0 ? integer_digits - 1 : -(fraction_zeros + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    negative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  long long value = 0;
  constexpr long long kCap = 1LL << 40;  // far beyond any double exponent
  for (char c : exponent) {
    value = value * 10 + (c - '0');
    // Clamping at every digit keeps an arbitrarily long exponent from overflowing `value`, while
    // the sign of the final sum still comes out right for any mantissa of realistic length.
    if (value > kCap) value = kCap;
  }
  return position + (negative ? -value : value) >= 0;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // NaN counts as not a number, so compare_ordered falls back to bytes and never meets a value
  // that is unordered against everything.
  if (equals_ignoring_case(body, "nan")) return std::nullopt;

  // Digits with at most one point, then an optional exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < body.size(); ++i) {
    if (is_digit(body[i])) {
      ++digits;
    } else if (body[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Rejects "", "+" and "."; both "5." and ".5" have a digit and pass.
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = body.substr(0, i);
  std::string_view exponent;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const std::size_t exp_digits_start = j;
    while (j < body.size() && is_digit(body[j])) ++j;
    // Refuses an exponent without digits ("1e", "1e+") and anything trailing ("1e5x").
    if (j == exp_digits_start || j != body.size()) return std::nullopt;
    exponent = body.substr(i + 1);
  }

  double value = 0.0;
  // The sign was stripped beforehand because from_chars does not accept a leading '+'. It would
  // also stop quietly at the first unusable character, hence the syntax check above and the test
  // of `end` below.
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves `value` untouched, so
  // the text itself has to tell them apart.
  if (ec == std::errc::result_out_of_range) {
    value =
        magnitude_at_least_one(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    // The syntax was checked above; a refusal here would be a library limit.
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool compare_ordered(std::string_view left, std::string_view op, std::string_view right) {
  int order = 0;  // sign of left - right
  bool numeric = false;
  // One side that is not a number makes the whole comparison byte-wise. "10" is greater than "9"
  // numerically, but less than "9a", since '1' sorts before '9'.
  if (const auto r = parse_number(right)) {
    if (const auto l = parse_number(left)) {
      numeric = true;
      order = *l < *r ? -1 : (*l > *r ? 1 : 0);
    }
  }
  if (!numeric) order = left.compare(right);
  if (op == "$gt") return order > 0;
  if (op == "$gte") return order >= 0;
  if (op == "$lt") return order < 0;
  if (op == "$lte") return order <= 0;
  return false;
}

namespace {

bool string_equals(const Value& operand, const std::string& value) {
  return operand.is_string() && operand.as_string() == value;
}

CoreResult<bool> operator_holds(const std::string& op, const Value& operand,
                                const std::string* value) {
  if (op == "$eq") return value != nullptr && string_equals(operand, *value);
  // A missing field satisfies $ne, and $nin below, while it fails $eq, $in and the ordered
  // operators. The index-based resolution gets the same answer by taking complements against the
  // whole universe.
  if (op == "$ne") return value == nullptr || !string_equals(operand, *value);
  if (op == "$in" || op == "$nin") {
    if (!operand.is_array()) {
      return refuse(op == "$in" ? "validated $in operand must be a list"
                                : "validated $nin operand must be a list");
    }
    // Stays false for an empty list or a missing field, so $in fails and $nin holds.
    bool found = false;
    if (value != nullptr) {
      for (const Value& element : operand.as_array()) {
        if (string_equals(element, *value)) {
          found = true;
          break;
        }
      }
    }
    return op == "$in" ? found : !found;
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (!operand.is_string()) return refuse("validated ordered operand must be a string");
    return value != nullptr && compare_ordered(*value, op, operand.as_string());
  }
  if (op == "$exists") {
    if (!operand.is_bool()) return refuse("validated $exists operand must be a boolean");
    return (value != nullptr) == operand.as_bool();
  }
  return refuse("unsupported validated operator");
}

CoreResult<bool> field_holds(const Metadata& metadata, const std::string& field,
                             const Value& spec) {
  const auto it = metadata.find(field);
  const std::string* value = it == metadata.end() ? nullptr : &it->second;
  if (spec.is_string()) return value != nullptr && *value == spec.as_string();
  if (!spec.is_object()) return refuse("validated field spec must be a string or operator map");
  // The operators of one map are a conjunction that stops at the first failure, so a malformed
  // operator after it goes unreported. An empty map holds even when the field is missing.
  for (const json::Member* member : sorted_members(spec.as_object())) {
    ASSIGN_OR_RETURN(bool holds, operator_holds(member->key, member->value, value));
    if (!holds) return false;
  }
  return true;
}

}  // namespace

CoreResult<bool> matches_metadata_filter(const Metadata& metadata, const Value& filter) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  // Lives until this call returns, so each level of $and, $or or $not recursion holds its own
  // guard.
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  for (const json::Member* member : sorted_members(filter.as_object())) {
    const std::string& key = member->key;
    const Value& value = member->value;
    bool holds = false;
    if (key == "$and" || key == "$or") {
      if (!value.is_array()) {
        return refuse(key == "$and" ? "validated $and must be a list"
                                    : "validated $or must be a list");
      }
      // Every child is evaluated before combining, so a malformed later child
      // is reported even when an earlier one already decides.
      std::size_t held = 0;
      for (const Value& child : value.as_array()) {
        ASSIGN_OR_RETURN(bool child_holds, matches_metadata_filter(metadata, child));
        held += child_holds ? 1 : 0;
      }
      // With an empty list, $and holds (0 of 0) and $or does not.
      holds = key == "$and" ? held == value.as_array().size() : held > 0;
    } else if (key == "$not") {
      ASSIGN_OR_RETURN(bool inner, matches_metadata_filter(metadata, value));
      holds = !inner;
    } else {
      ASSIGN_OR_RETURN(holds, field_holds(metadata, key, value));
    }
    // Unlike the children of a list, later keys are not evaluated once one fails. An empty filter
    // object matches every document.
    if (!holds) return false;
  }
  return true;
}

}  // namespace mirldb::filter
