/*
 * Turns the raw `args` and `kwargs` of a Python call into C++ values in two stages. A `Signature`
 * first sorts them into one slot per parameter, with null for one left out, and the `to_*`
 * converters then check and convert single slots. A failure at either stage comes back as a failed
 * `PyResult`, with messages built to read like the interpreter's. Slots and string views are
 * borrowed, so the call's arguments must outlive them.
 */
#include "spindrel-python/src/binding/args.h"

#include <cmath>
#include <limits>
#include <string>

namespace spindrel_py {
namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' — as the interpreter lists names.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Three names give "'a', 'b', and 'c'"; two skip the comma and give "'a' and 'b'".
      if (names.size() > 2) out += ",";
      if (i + 1 == names.size()) {
        out += " and";
      }
      out += " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

Raised missing(const char* qualname, const std::vector<const char*>& names, const char* kind) {
  std::string text = qualname;
  text += "() missing " + std::to_string(names.size()) + " required " + kind + " argument";
  if (names.size() != 1) text += "s";
  text += ": " + name_list(names);
  return raise(PyExc_TypeError, text);
}

}  // namespace

// Counts the parameters that may be given by position. `bind` uses these counts as slot bounds, so
// keyword-only parameters must come last: one required, one optional and one keyword-only give
// `positional_` 2 and `required_positional_` 1.
Signature::Signature(const char* qualname, std::initializer_list<Param> params)
    : qualname_(qualname), params_(params) {
  for (const Param& param : params_) {
    if (param.kind == Param::Kind::kKeywordOnly) continue;
    ++positional_;
    if (param.kind == Param::Kind::kRequired) ++required_positional_;
  }
}

Raised Signature::too_many_positional(Py_ssize_t given) const {
  std::string text = qualname_;
  text += "() takes ";
  if (required_positional_ == positional_) {
    text += std::to_string(positional_);
  } else {
    text += "from " + std::to_string(required_positional_) + " to " + std::to_string(positional_);
  }
  // Singular only for exactly one required parameter; a range stays plural, as in "from 0 to 1
  // positional arguments but 2 were given".
  text += positional_ == 1 && required_positional_ == 1 ? " positional argument"
                                                        : " positional arguments";
  text += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  return raise(PyExc_TypeError, text);
}

PyResult<std::vector<PyObject*>> Signature::bind(PyObject* args, PyObject* kwargs) const {
  std::vector<PyObject*> bound(params_.size(), nullptr);
  Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
  // Must precede the cast below, which would turn -1 into a huge count. `PyTuple_Size` has already
  // set the Python error.
  if (given < 0) return base::fail(Raised{});
  // Also keeps the writes to `bound` in range, since `positional_` never exceeds the parameter
  // count.
  if (static_cast<std::size_t>(given) > positional_) return base::fail(too_many_positional(given));
  for (Py_ssize_t i = 0; i < given; ++i) {
    bound[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  }

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // The name comparison below requires a str object.
      if (!PyUnicode_Check(key)) {
        return base::fail(
            raise(PyExc_TypeError, std::string(qualname_) + "() keywords must be strings"));
      }
      std::size_t index = 0;
      while (index < params_.size() &&
             PyUnicode_CompareWithASCIIString(key, params_[index].name) != 0) {
        ++index;
      }
      if (index == params_.size()) {
        return base::fail(raise(PyExc_TypeError, std::string(qualname_) +
                                                     "() got an unexpected keyword argument '" +
                                                     str_of(key) + "'"));
      }
      // The slot is already filled, as in f(1, a=2), where position 0 has set `a` before the
      // keyword is reached.
      if (bound[index] != nullptr) {
        return base::fail(raise(PyExc_TypeError, std::string(qualname_) +
                                                     "() got multiple values for argument '" +
                                                     params_[index].name + "'"));
      }
      bound[index] = value;
    }
  }

  // Gathers every missing name first, so that one error lists them all. Optional and keyword-only
  // slots may stay null.
  std::vector<const char*> missing_positional;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].kind == Param::Kind::kRequired && bound[i] == nullptr) {
      missing_positional.push_back(params_[i].name);
    }
  }
  if (!missing_positional.empty()) {
    return base::fail(missing(qualname_, missing_positional, "positional"));
  }
  return bound;
}

PyResult<std::uint64_t> to_u64(PyObject* object, std::string_view arg) {
  PyRef index(PyNumber_Index(object));
  if (!index) return base::fail(name_argument_in_type_error(arg));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error marker equals 2^64 - 1, itself a valid argument, so only a pending Python error
  // tells the two apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return base::fail(name_argument_in_type_error(arg));
  }
  return static_cast<std::uint64_t>(value);
}

PyResult<std::optional<std::uint64_t>> to_optional_u64(PyObject* object, std::string_view arg) {
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>();
  ASSIGN_OR_RETURN(std::uint64_t value, to_u64(object, arg));
  return std::optional<std::uint64_t>(value);
}

float narrow_to_f32(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // 1e39 becomes infinity and -1e39 negative infinity. NaN fails the comparison and passes through
  // the cast as NaN.
  return std::fabs(value) > kLargest ? std::copysign(HUGE_VALF, value) : static_cast<float>(value);
}

PyResult<bool> to_flag(PyObject* object, std::string_view arg) {
  if (!PyBool_Check(object)) return base::fail(cast_error(arg, object, "bool"));
  // True and False are singletons, so comparing identity is enough.
  return object == Py_True;
}

PyResult<std::string_view> to_str(PyObject* object, std::string_view arg) {
  if (!PyUnicode_Check(object)) return base::fail(cast_error(arg, object, "str"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return base::fail(name_argument_in_type_error(arg));
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<std::string> to_path(PyObject* object, std::string_view arg) {
  ASSIGN_OR_RETURN(std::string_view text, to_str(object, arg));
  if (text.find('\0') != std::string_view::npos) {
    return base::fail(raise(PyExc_ValueError, "embedded null byte"));
  }
  // Copies the text, so the path does not depend on the str object's lifetime as the view does.
  return std::string(text);
}

PyResult<std::optional<std::string_view>> to_optional_str(PyObject* object,
                                                          std::string_view arg) {
  // An empty str is still present: it yields an optional holding an empty view.
  if (object == nullptr || object == Py_None) return std::optional<std::string_view>();
  ASSIGN_OR_RETURN(std::string_view text, to_str(object, arg));
  return std::optional<std::string_view>(text);
}

}  // namespace spindrel_py
