/*
 * Moves JSON text between Python str objects and native values, turning parse failures into Python
 * exceptions through the core error path. A function that fails leaves the exception set and
 * returns the Raised marker.
 */
#include "spindrel-python/src/binding/json_bridge.h"

#include "spindrel-python/src/binding/args.h"

namespace spindrel_py {

Raised invalid_json_payload(const mirldb::json::ParseError& error) {
  return native_core_error_to_py(
      mirldb::CoreError::invalid_argument("invalid JSON payload: " + error.description));
}

PyResult<std::string_view> json_text_arg(PyObject* object, std::string_view arg) {
  return to_str(object, arg);
}

PyResult<PyRef> json_str(std::string_view text) {
  // The bytes are decoded as UTF-8; a malformed sequence fails with the decoding error left set.
  PyRef result(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!result) return base::fail(Raised{});
  return result;
}

PyResult<std::optional<mirldb::json::Value>> native_optional_value(PyObject* object,
                                                                   std::string_view arg) {
  ASSIGN_OR_RETURN(std::optional<std::string_view> text, to_optional_str(object, arg));
  // An empty optional rather than a JSON null, so callers can tell the two apart.
  if (!text) return std::optional<mirldb::json::Value>();
  auto parsed = mirldb::json::parse(*text);
  if (!parsed) return base::fail(invalid_json_payload(parsed.error()));
  return std::optional<mirldb::json::Value>(std::move(*parsed));
}

}  // namespace spindrel_py
