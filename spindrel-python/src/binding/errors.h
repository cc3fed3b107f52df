// How failures leave the binding layer: every helper that can fail sets a
// Python exception and returns `Raised`, so entry points only have to return
// their failure value once they see one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/src/expected.h"
#include "mirldb-core/src/error.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Marker: a Python exception is set and the caller must fail.
struct Raised {};

template <typename T>
using PyResult = base::Expected<T, Raised>;

// For entry points that return an object: `return failed(raise(...));`.
inline std::nullptr_t failed(Raised) { return nullptr; }

// Sets `type` with `text` as its single argument.
Raised raise(PyObject* type, std::string_view text);

// Raises a core failure: InvalidArgument and PlanStale as ValueError, NotFound
// as KeyError, the others as RuntimeError, each with the text "<Code>: <message>".
Raised native_core_error_to_py(const mirldb::CoreError& error);

// ValueError "<name>; must be C-contiguous; call np.ascontiguousarray(...) first".
Raised not_contiguous_err(std::string_view name);
// ValueError "argument '<arg>': array data is not aligned to its element
// size; pass a copy (np.require(a, requirements=\"CA\")) instead".
Raised not_aligned_err(std::string_view arg);

// RuntimeError "internal error: malformed search result shape: <description>".
Raised shape_err(std::string_view description);

// TypeError "argument '<arg>': '<given type>' object cannot be cast as '<expected>'".
Raised cast_error(std::string_view arg, PyObject* given, std::string_view expected);

// Turns a pending TypeError into TypeError "argument '<arg>': <its text>",
// chained to the original; any other pending exception is left as it is.
Raised name_argument_in_type_error(std::string_view arg);

// The qualified name of a type ("ndarray", "PosixPath", "str").
std::string type_qualname(PyTypeObject* type);

// The text of str(object), or "<unprintable>" when that fails (the failure is
// cleared).
std::string str_of(PyObject* object);

// Raised by methods of a thread-bound object called from another thread.
// Derives from BaseException so that ordinary `except Exception` does not
// swallow a programming error; not reachable as a module attribute.
PyObject* panic_exception_type();

// "{} is unsendable, but sent to another thread" with the internal type name,
// raised as the panic exception.
Raised raise_sent_to_other_thread(std::string_view type_name);

}  // namespace spindrel_py
