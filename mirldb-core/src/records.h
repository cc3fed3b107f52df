// Reading and writing rules shared by every record that crosses the Python
// boundary or a WAL payload as JSON.
//
// A record is a plain struct whose default member values are its defaults,
// plus a static `record_spec()` listing its fields in field order:
//
//   static const records::RecordSpec<CoreQuery>& record_spec();
//   ...
//   static const records::Field<CoreQuery> kFields[] = {
//       records::field<&CoreQuery::text>("text"),
//       records::field<&CoreQuery::filter>("filter", records::Presence::kOptional),
//       ...};
//
// Reading takes the object form or the array form (field values in field
// order). Object form: unknown keys are skipped (their values must still be
// well-formed), a repeated known key fails at once with "duplicate field
// `x`", and after the closing brace the first absent required field in field
// order fails with "missing field `x`"; absent optional and defaulted fields
// keep their default member values. Array form: elements in field order; an
// array that ends early fails with "invalid length {n}, expected struct X
// with N elements" unless every remaining field is marked omittable; a longer
// array fails with the same form, counting all its elements. Any other JSON
// value is "invalid type: {}, expected struct X". `null` is empty for an
// optional field and a type error for any other.
//
// Field types and what they accept (`Codec<V>`): std::string (strings),
// bool, unsigned integers (JSON integers within range only), float (any
// number rounded to single precision; beyond its range becomes infinite),
// double, json::Value (any value, free-form), std::optional<V> (null is
// empty), std::vector<V> (arrays), std::map<std::string, V> (objects; a
// repeated key keeps its last value), and other records. More types can be
// supported by specialising `Codec`.
//
// Writing is compact: fields in field order, empty optionals as null (or
// left out altogether for fields marked `omit_when_empty` and for records
// whose spec sets `omit_empty_optionals`),
// maps in ascending key order, floats in the compact forms of json/writer.h.
#pragma once

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/expected.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::records {

using json::ParseError;
using json::ParseResult;
using json::Reader;

enum class Presence : std::uint8_t {
  kRequired,   // absent key: "missing field `x`"
  kOptional,   // absent key or null: empty
  kDefaulted,  // absent key: the default member value
};

template <typename T>
struct Field {
  std::string_view key;
  Presence presence = Presence::kRequired;
  // May be left off at the end of the array form.
  bool omittable_in_array = false;
  // Left out of the written object when empty (instead of null).
  bool omit_when_empty = false;
  ParseResult<void> (*read)(Reader&, T&) = nullptr;
  void (*write)(std::string&, const T&) = nullptr;
  bool (*is_empty)(const T&) = nullptr;
};

template <typename T>
struct RecordSpec {
  std::string_view expected;  // "struct CoreQuery"
  std::span<const Field<T>> fields;
  bool omit_empty_optionals = false;
};

template <typename V>
struct Codec;

template <typename T>
concept Record = requires { { T::record_spec() } -> std::same_as<const RecordSpec<T>&>; };

namespace detail {

template <auto Member>
struct MemberOf;
template <typename T, typename V, V T::*Member>
struct MemberOf<Member> {
  using Record = T;
  using Type = V;
};

template <typename V>
bool is_empty_value(const V&) {
  return false;
}
template <typename V>
bool is_empty_value(const std::optional<V>& v) {
  return !v.has_value();
}

template <typename T>
ParseResult<void> read_record_body(Reader& r, T& out, const RecordSpec<T>& spec) {
  static_assert(std::is_default_constructible_v<T>);
  const auto fields = spec.fields;
  if (r.peek() == json::Token::kArray) {
    RETURN_IF_ERROR(r.begin_array(spec.expected));
    T value{};
    std::size_t count = 0;
    for (; count < fields.size(); ++count) {
      ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) {
        if (fields[count].omittable_in_array) {
          out = std::move(value);
          return {};
        }
        return base::fail(r.invalid_length(
            count, std::string(spec.expected) + " with " + std::to_string(fields.size()) +
                       " elements"));
      }
      RETURN_IF_ERROR(fields[count].read(r, value));
    }
    while (true) {
      ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      RETURN_IF_ERROR(r.skip_value());
      ++count;
    }
    if (count > fields.size()) {
      return base::fail(r.invalid_length(
          count,
          std::string(spec.expected) + " with " + std::to_string(fields.size()) + " elements"));
    }
    out = std::move(value);
    return {};
  }

  RETURN_IF_ERROR(r.begin_object(spec.expected));
  assert(fields.size() <= 64);
  std::uint64_t seen = 0;  // one bit per field
  T value{};
  std::string_view key;
  while (true) {
    ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    if (i == fields.size()) {
      RETURN_IF_ERROR(r.skip_value());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) {
      return base::fail(r.error("duplicate field `" + std::string(key) + "`"));
    }
    seen |= bit;
    RETURN_IF_ERROR(fields[i].read(r, value));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::kRequired) {
      return base::fail(r.error("missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  out = std::move(value);
  return {};
}

template <typename T>
void write_record_body(std::string& out, const T& value, const RecordSpec<T>& spec) {
  out += '{';
  bool first = true;
  for (const Field<T>& f : spec.fields) {
    if ((f.omit_when_empty || (spec.omit_empty_optionals && f.presence == Presence::kOptional)) &&
        f.is_empty(value)) {
      continue;
    }
    if (!first) out += ',';
    first = false;
    json::append_compact_string(out, f.key);
    out += ':';
    f.write(out, value);
  }
  out += '}';
}

}  // namespace detail

// The field of member `Member`, e.g. `field<&CoreQuery::top_k>("top_k")`.
template <auto Member>
constexpr Field<typename detail::MemberOf<Member>::Record> field(
    std::string_view key, Presence presence = Presence::kRequired,
    bool omittable_in_array = false, bool omit_when_empty = false) {
  using T = typename detail::MemberOf<Member>::Record;
  using V = typename detail::MemberOf<Member>::Type;
  Field<T> f;
  f.key = key;
  f.presence = presence;
  f.omittable_in_array = omittable_in_array;
  f.omit_when_empty = omit_when_empty;
  f.read = [](Reader& r, T& t) -> ParseResult<void> { return Codec<V>::read(r, t.*Member); };
  f.write = [](std::string& out, const T& t) { Codec<V>::write(out, t.*Member); };
  f.is_empty = [](const T& t) { return detail::is_empty_value(t.*Member); };
  return f;
}

// ---- codecs ----

template <>
struct Codec<std::string> {
  static ParseResult<void> read(Reader& r, std::string& out) {
    std::string_view s;
    RETURN_IF_ERROR(r.read_string("a string", s));
    out.assign(s);
    return {};
  }
  static void write(std::string& out, const std::string& v) { json::append_compact_string(out, v); }
};

template <>
struct Codec<bool> {
  static ParseResult<void> read(Reader& r, bool& out) {
    ASSIGN_OR_RETURN(out, r.read_bool("a boolean"));
    return {};
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

namespace detail {
template <typename U>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  if constexpr (sizeof(U) == 2) return "u16";
  if constexpr (sizeof(U) == 4) return "u32";
  return "u64";
}
}  // namespace detail

template <typename U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct Codec<U> {
  static ParseResult<void> read(Reader& r, U& out) {
    constexpr std::string_view kName = detail::unsigned_name<U>();
    json::Number n;
    RETURN_IF_ERROR(r.read_number(kName, n));
    if (n.kind == json::Kind::kDouble) return base::fail(r.invalid_type(n, kName));
    if (n.kind == json::Kind::kNegative || n.u64 > std::numeric_limits<U>::max()) {
      return base::fail(r.invalid_value(n, kName));
    }
    out = static_cast<U>(n.u64);
    return {};
  }
  static void write(std::string& out, U v) { out += std::to_string(v); }
};

template <>
struct Codec<float> {
  static ParseResult<void> read(Reader& r, float& out) {
    json::Number n;
    RETURN_IF_ERROR(r.read_number("f32", n));
    out = json::number_to_f32(n);
    return {};
  }
  static void write(std::string& out, float v) { json::append_compact_f32(out, v); }
};

template <>
struct Codec<double> {
  static ParseResult<void> read(Reader& r, double& out) {
    json::Number n;
    RETURN_IF_ERROR(r.read_number("f64", n));
    out = n.kind == json::Kind::kUnsigned   ? static_cast<double>(n.u64)
          : n.kind == json::Kind::kNegative ? static_cast<double>(n.i64)
                                            : n.f64;
    return {};
  }
  static void write(std::string& out, double v) { json::append_compact_f64(out, v); }
};

template <>
struct Codec<json::Value> {
  static ParseResult<void> read(Reader& r, json::Value& out) {
    ASSIGN_OR_RETURN(out, r.read_value());
    return {};
  }
  static void write(std::string& out, const json::Value& v) { json::append_compact(out, v); }
};

template <typename V>
struct Codec<std::optional<V>> {
  static ParseResult<void> read(Reader& r, std::optional<V>& out) {
    if (r.peek() == json::Token::kNull) {
      RETURN_IF_ERROR(r.read_null());
      out.reset();
      return {};
    }
    V value{};
    RETURN_IF_ERROR(Codec<V>::read(r, value));
    out = std::move(value);
    return {};
  }
  static void write(std::string& out, const std::optional<V>& v) {
    if (v) {
      Codec<V>::write(out, *v);
    } else {
      out += "null";
    }
  }
};

template <typename V>
struct Codec<std::vector<V>> {
  static ParseResult<void> read(Reader& r, std::vector<V>& out) {
    RETURN_IF_ERROR(r.begin_array("a sequence"));
    out.clear();
    while (true) {
      ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return {};
      RETURN_IF_ERROR(Codec<V>::read(r, out.emplace_back()));
    }
  }
  static void write(std::string& out, const std::vector<V>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<V>::write(out, v[i]);
    }
    out += ']';
  }
};

template <typename V>
struct Codec<std::map<std::string, V>> {
  static ParseResult<void> read(Reader& r, std::map<std::string, V>& out) {
    RETURN_IF_ERROR(r.begin_object("a map"));
    out.clear();
    std::string_view key_view;
    while (true) {
      ASSIGN_OR_RETURN(bool more, r.next_key(key_view));
      if (!more) return {};
      std::string key(key_view);
      V value{};
      RETURN_IF_ERROR(Codec<V>::read(r, value));
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  static void write(std::string& out, const std::map<std::string, V>& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      json::append_compact_string(out, key);
      out += ':';
      Codec<V>::write(out, value);
    }
    out += '}';
  }
};

template <Record T>
struct Codec<T> {
  static ParseResult<void> read(Reader& r, T& out) {
    return detail::read_record_body(r, out, T::record_spec());
  }
  static void write(std::string& out, const T& v) {
    detail::write_record_body(out, v, T::record_spec());
  }
};

// ---- whole texts ----

// Reads `text` as one V with nothing but white space around it.
template <typename V>
ParseResult<V> from_json(std::string_view text) {
  Reader reader(text);
  V value{};
  RETURN_IF_ERROR(Codec<V>::read(reader, value));
  RETURN_IF_ERROR(reader.finish());
  return value;
}

// Reads a value already held in the model (a WAL payload, for instance) as
// one V. Repeated keys were already resolved to their last value.
template <typename V>
ParseResult<V> from_value(const json::Value& value) {
  return from_json<V>(json::write_compact(value));
}

template <typename V>
void append_json(std::string& out, const V& value) {
  Codec<V>::write(out, value);
}

template <typename V>
std::string to_json(const V& value) {
  std::string out;
  out.reserve(128);
  Codec<V>::write(out, value);
  return out;
}

}  // namespace mirldb::records
