/*
 * Turns JSON text into a named native record and back into a Python object, to show what the core
 * keeps of it. A table maps each accepted name to an instantiation of one template, which parses
 * and rewrites the text. The body reports failures as a PyResult, and a thin wrapper turns that
 * into the null-or-reference convention of CPython.
 */
#include "spindrel-python/src/core_json_functions.h"

#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py {
namespace {

// The output is written from the parsed record alone, so whatever T does not hold from the input
// cannot appear in the result. A parse failure returns before anything is written.
template <typename T>
PyResult<PyRef> round_trip(std::string_view text) {
  ASSIGN_OR_RETURN(T record, native_from_json<T>(text));
  return native_to_json(record);
}

// Every instantiation of round_trip has the same signature, which lets different record types
// share one table of function pointers. Supporting another record takes one more row.
struct CoreType {
  std::string_view name;
  PyResult<PyRef> (*round_trip)(std::string_view text);
};

// Names match byte for byte: no trimming, no case folding.
constexpr CoreType kCoreTypes[] = {
    {"CoreQuery", round_trip<mirldb::CoreQuery>},
    {"CoreStats", round_trip<mirldb::CoreStats>},
    {"CoreDocument", round_trip<mirldb::CoreDocument>},
    {"CoreIndexConfig", round_trip<mirldb::CoreIndexConfig>},
    {"CoreOpenOptions", round_trip<mirldb::CoreOpenOptions>},
    {"CoreRoutePolicy", round_trip<mirldb::CoreRoutePolicy>},
    {"CoreSearchResults", round_trip<mirldb::CoreSearchResults>},
    {"CoreMutationResult", round_trip<mirldb::CoreMutationResult>},
    {"CoreVectorDocument", round_trip<mirldb::CoreVectorDocument>},
    {"CoreSecurityOptions", round_trip<mirldb::CoreSecurityOptions>},
};

PyResult<PyRef> round_trip_core_json_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("round_trip_core_json", {{"type_name"}, {"json"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(std::string_view type_name, to_str(bound[0], "type_name"));
  // Both arguments are converted before the lookup, so a `json` argument that fails conversion is
  // reported even if the type name is unknown too.
  ASSIGN_OR_RETURN(std::string_view text, json_text_arg(bound[1], "json"));
  for (const CoreType& type : kCoreTypes) {
    if (type.name == type_name) return type.round_trip(text);
  }
  // The text is not looked at for a name the core does not know.
  return base::fail(
      native_core_error_to_py(mirldb::CoreError::invalid_argument("unknown core type")));
}

PyObject* round_trip_core_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto result = round_trip_core_json_body(args, kwargs);
    // Null tells CPython that an exception is set; the body set it when it failed.
    if (!result) return nullptr;
    // Gives the reference up to the interpreter, which owns the returned object from here on.
    return result->release();
  });
}

PyMethodDef kRoundTripCoreJson = {
    "round_trip_core_json", with_keywords<round_trip_core_json>(), kArgs,
    "round_trip_core_json($module, type_name, json)\n--\n\n"};

}  // namespace

PyMethodDef* round_trip_core_json_function() { return &kRoundTripCoreJson; }

}  // namespace spindrel_py
