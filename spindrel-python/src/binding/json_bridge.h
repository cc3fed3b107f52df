// JSON text in and out: core records read from Python str arguments and
// written back as compact JSON str results, and free-form optional values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/records.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// ValueError "InvalidArgument: invalid JSON payload: <the reader's description>".
Raised invalid_json_payload(const mirldb::json::ParseError& error);

// Reads `text` as one V (a core record, a list of them, a list of texts or of
// floats...) under the record rules: one value with only white space around
// it; missing, repeated and mistyped fields fail with `invalid_json_payload`.
template <typename V>
PyResult<V> native_from_json(std::string_view text) {
  auto parsed = mirldb::records::from_json<V>(text);
  if (!parsed) return base::fail(invalid_json_payload(parsed.error()));
  return std::move(*parsed);
}

// The same for a str argument, taken as text first (TypeError naming `arg`).
PyResult<std::string_view> json_text_arg(PyObject* object, std::string_view arg);
template <typename V>
PyResult<V> native_from_json(PyObject* object, std::string_view arg) {
  ASSIGN_OR_RETURN(std::string_view text, json_text_arg(object, arg));
  return native_from_json<V>(text);
}
// `native_from_json<V>` on an argument, as a converter for `take_args`.
template <typename V>
inline constexpr auto json_arg = [](PyObject* object, std::string_view arg) {
  return native_from_json<V>(object, arg);
};

// A new str from compact JSON text.
PyResult<PyRef> json_str(std::string_view text);

// Writes `value` as compact JSON (fields in declared order, absent optionals
// as null, floats in their shortest forms, non-finite floats as null) and
// returns it as a str. Writing core records cannot fail.
template <typename V>
PyResult<PyRef> native_to_json(const V& value) {
  return json_str(mirldb::records::to_json(value));
}

// An optional free-form JSON argument: None (or left out) is absent; a str is
// read as one JSON value of any kind, "null" giving a present null.
PyResult<std::optional<mirldb::json::Value>> native_optional_value(PyObject* object,
                                                                   std::string_view arg);

}  // namespace spindrel_py
