// The one JSON value model of the system.
//
// Numbers keep three kinds apart so that nothing is lost in transit: unsigned
// 64-bit integers, negative signed 64-bit integers, and finite doubles (a
// number written with a fraction or exponent). Object members stay in
// document order and a repeated key stays visible, so record readers can
// refuse it; free-form readers take the last value (`find`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirldb::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kUnsigned,  // u64
  kNegative,  // i64 < 0
  kDouble,    // finite
  kString,    // UTF-8, no lone surrogates
  kArray,
  kObject,
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // The variant's own copy is not safe when copying a string or a container
  // throws (bad_alloc): it takes the variant for one that never loses its
  // value, and the partly made copy is then destroyed as if it held one.
  // Each alternative is copied into place instead, and an assignment copies
  // before it replaces anything.
  Value(const Value& other) : data_(copy_of(other.data_)) {}
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other) {
    if (this != &other) data_ = copy_of(other.data_);
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  static Value from_u64(std::uint64_t n) { return Value(Data(std::in_place_index<2>, n)); }
  // A non-negative value is stored as unsigned.
  static Value from_i64(std::int64_t n) {
    return n < 0 ? Value(Data(std::in_place_index<3>, n))
                 : from_u64(static_cast<std::uint64_t>(n));
  }
  // The caller guarantees a finite value.
  static Value from_double(double d) { return Value(Data(std::in_place_index<4>, d)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_integer() const { return kind() == Kind::kUnsigned || kind() == Kind::kNegative; }
  bool is_number() const { return is_integer() || kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors require the matching kind.
  bool as_bool() const { return std::get<1>(data_); }
  std::uint64_t as_u64() const { return std::get<2>(data_); }
  std::int64_t as_negative() const { return std::get<3>(data_); }
  double as_double() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  std::string& as_string() { return std::get<5>(data_); }
  const Array& as_array() const { return std::get<6>(data_); }
  Array& as_array() { return std::get<6>(data_); }
  const Object& as_object() const { return std::get<7>(data_); }
  Object& as_object() { return std::get<7>(data_); }

  // Any number as a double (integers rounded to nearest).
  double number_as_double() const;

  // Last member named `key` of an object, or null when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                            std::string, Array, Object>;
  explicit Value(Data d) : data_(std::move(d)) {}
  static Data copy_of(const Data& data);
  Data data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline double Value::number_as_double() const {
  switch (kind()) {
    case Kind::kUnsigned:
      return static_cast<double>(as_u64());
    case Kind::kNegative:
      return static_cast<double>(as_negative());
    default:
      return as_double();
  }
}

inline const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

inline Value::Data Value::copy_of(const Data& data) {
  switch (data.index()) {
    case 1: return Data(std::in_place_index<1>, std::get<1>(data));
    case 2: return Data(std::in_place_index<2>, std::get<2>(data));
    case 3: return Data(std::in_place_index<3>, std::get<3>(data));
    case 4: return Data(std::in_place_index<4>, std::get<4>(data));
    case 5: return Data(std::in_place_index<5>, std::get<5>(data));
    case 6: return Data(std::in_place_index<6>, std::get<6>(data));
    case 7: return Data(std::in_place_index<7>, std::get<7>(data));
    default: return Data();
  }
}

inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// An object of `members`, moved in. A braced list would copy each of them
// (its elements are const), a whole document tree included.
template <typename... Members>
Object object_of(Members&&... members) {
  Object object;
  object.reserve(sizeof...(members));
  (object.push_back(std::forward<Members>(members)), ...);
  return object;
}

}  // namespace mirldb::json
