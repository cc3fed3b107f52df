// Argument intake for every Python-facing function: positional and keyword
// binding with the interpreter's own messages, and conversion of each
// argument with the parameter's name in the error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

struct Param {
  enum class Kind {
    kRequired,     // positional or keyword, must be given
    kOptional,     // positional or keyword, may be left out
    kKeywordOnly,  // keyword only, may be left out
  };
  const char* name;
  Kind kind = Kind::kRequired;
};

// The parameter list of one function. Positional parameters come first,
// keyword-only ones last, as in a Python signature.
class Signature {
 public:
  // `qualname` is what messages name the function by, e.g. "IdMapIndex.search".
  Signature(const char* qualname, std::initializer_list<Param> params);

  // Binds `args` (a tuple) and `kwargs` (a dict or null) to the parameters.
  // The result holds one borrowed reference per parameter, null for one left
  // out; it is valid while `args` and `kwargs` are. Errors are the
  // interpreter's TypeErrors for a missing, repeated or unexpected argument
  // and for too many positional ones.
  PyResult<std::vector<PyObject*>> bind(PyObject* args, PyObject* kwargs) const;

  std::size_t size() const { return params_.size(); }
  // The name of parameter `i`, as conversion errors name the argument.
  const char* param_name(std::size_t i) const { return params_[i].name; }

 private:
  Raised too_many_positional(Py_ssize_t given) const;

  const char* qualname_;
  std::vector<Param> params_;
  std::size_t positional_ = 0;
  std::size_t required_positional_ = 0;
};

// Integers go through the interpreter's own conversion (`__index__`): a
// non-integer is a TypeError naming the argument, a negative or too large
// value the interpreter's OverflowError.
PyResult<std::uint64_t> to_u64(PyObject* object, std::string_view arg);
// Null or None is absent.
PyResult<std::optional<std::uint64_t>> to_optional_u64(PyObject* object, std::string_view arg);

// A double as a float. Beyond the largest float it is the infinity of its
// sign, as out of range as an infinite value, rather than a value rounded back
// into range (and the narrowing of such a value is undefined).
float narrow_to_f32(double value);

// A flag takes only True or False; 0 and 1 are refused.
PyResult<bool> to_flag(PyObject* object, std::string_view arg);

// Text is a str only (not bytes, not a path object). The view points into the
// str's cached UTF-8 form and lives as long as the object; a str that cannot
// be encoded (lone surrogates) raises the interpreter's encoding error.
PyResult<std::string_view> to_str(PyObject* object, std::string_view arg);
// A file-system path: a str (as `to_str`) that holds no NUL character, which
// the system would take as the end of the path. Refused with ValueError
// "embedded null byte", as Python's own `open` does, before anything is touched.
PyResult<std::string> to_path(PyObject* object, std::string_view arg);

// Null or None is absent.
PyResult<std::optional<std::string_view>> to_optional_str(PyObject* object, std::string_view arg);

}  // namespace spindrel_py
