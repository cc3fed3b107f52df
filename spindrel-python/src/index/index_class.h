// The part of the index classes that differs only in the library index they
// wrap: the object layout, the way into a method (arguments, then the
// borrow), construction, files, `prepare`, the `dim` and `bit_width`
// properties, `len()` and the text form. Each class keeps its own method and
// slot tables, so its docstrings stay its own.
//
// `IndexClass<Traits>` takes, from `Traits`:
//   using Index = ...;                        the library index
//   static constexpr const char* kName;       the class name, "IdMapIndex"
//   static PyResult<PyObject*> type();        the class's type object
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/instances.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/python.h"
#include "spindrel-python/src/index/index_common.h"

namespace spindrel_py::index {

// A signature named "<class>.<method>" in argument errors. Owns that name,
// to which `Signature` only points, so it must stay where it was built.
class MethodSignature {
 public:
  MethodSignature(std::string_view class_name, std::string_view method,
                  std::initializer_list<Param> params)
      : qualname_(std::string(class_name) + "." + std::string(method)),
        signature_(qualname_.c_str(), params) {}
  MethodSignature(const MethodSignature&) = delete;
  MethodSignature& operator=(const MethodSignature&) = delete;

  const Signature& get() const { return signature_; }

 private:
  std::string qualname_;
  Signature signature_;
};

// One call's hold on an index: its bound arguments (none for a method
// without any) and the borrow, released when this goes away.
template <typename Index, typename Borrow>
struct Entered {
  std::vector<PyObject*> args;
  Borrow access;
  Index& index;
};

template <typename Traits>
class IndexClass {
 public:
  using Index = typename Traits::Index;

  // The native part of one object. Any thread may use it: every call holds
  // the interpreter lock, and the borrow flag refuses re-entrant writes.
  struct Native {
    BorrowFlag borrow;
    Index index;
  };

  struct Object {
    PyObject_HEAD
    Native* native;
  };

  // The entry of a method with arguments: binds them first, so that an
  // argument error wins over a borrow error; readers (`SharedBorrow`) may
  // overlap, a writer (`ExclusiveBorrow`) may not.
  template <typename Borrow>
  static PyResult<Entered<Index, Borrow>> enter(PyObject* self, const Signature& signature,
                                                PyObject* args, PyObject* kwargs) {
    ASSIGN_OR_RETURN(auto bound, signature.bind(args, kwargs));
    Native& native = native_of(self);
    ASSIGN_OR_RETURN(auto access, Borrow::take(native.borrow));
    return Entered<Index, Borrow>{std::move(bound), std::move(access), native.index};
  }

  // The entry of a method, property or slot without arguments.
  template <typename Borrow>
  static PyResult<Entered<Index, Borrow>> enter(PyObject* self) {
    Native& native = native_of(self);
    ASSIGN_OR_RETURN(auto access, Borrow::take(native.borrow));
    return Entered<Index, Borrow>{{}, std::move(access), native.index};
  }

  // A method or property without arguments that only reads: `read(index)`
  // under a shared borrow.
  template <typename Read>
  static PyObject* read_only(PyObject* self, Read&& read) {
    return guarded([&]() -> PyObject* {
      auto call = enter<SharedBorrow>(self);
      if (!call) return nullptr;
      return read(std::as_const(call->index));
    });
  }

  // Wraps a finished index in a new object of `type`.
  static PyObject* wrap(PyTypeObject* type, Index&& index) {
    return new_instance<Object>(type,
                                std::make_unique<Native>(Native{BorrowFlag{}, std::move(index)}));
  }

  static void dealloc(PyObject* self) {
    delete reinterpret_cast<Object*>(self)->native;
    free_instance(self);
  }

  // `<Class>(dim=None, bit_width=4)`; a dimension left out is set by the
  // first add.
  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
      static const MethodSignature signature(
          Traits::kName, "__new__",
          {{"dim", Param::Kind::kOptional}, {"bit_width", Param::Kind::kOptional}});
      auto bound = signature.get().bind(args, kwargs);
      if (!bound) return nullptr;
      auto dim = to_optional_u64((*bound)[0], "dim");
      if (!dim) return nullptr;
      std::uint64_t bit_width = 4;
      if ((*bound)[1] != nullptr) {
        auto given = to_u64((*bound)[1], "bit_width");
        if (!given) return nullptr;
        bit_width = *given;
      }
      auto index = Index::create(*dim, bit_width);
      if (!index) return failed(raise(PyExc_ValueError, index.error().message));
      return wrap(type, std::move(*index));
    });
  }

  static PyObject* write(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
      static const MethodSignature signature(Traits::kName, "write", {{"path"}});
      auto call = enter<SharedBorrow>(self, signature.get(), args, kwargs);
      if (!call) return nullptr;
      auto path = to_path(call->args[0], "path");
      if (!path) return nullptr;
      auto written = call->index.write(*path);
      if (!written) return failed(raise_file_error(written.error()));
      Py_RETURN_NONE;
    });
  }

  // A class method; the classes cannot be subclassed, so the result is always
  // of the class itself.
  static PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
      static const MethodSignature signature(Traits::kName, "load", {{"path"}});
      auto bound = signature.get().bind(args, kwargs);
      if (!bound) return nullptr;
      auto path = to_path((*bound)[0], "path");
      if (!path) return nullptr;
      auto loaded = Index::load(*path);
      if (!loaded) return failed(raise_file_error(loaded.error()));
      auto type = Traits::type();
      if (!type) return nullptr;
      return wrap(reinterpret_cast<PyTypeObject*>(*type), std::move(*loaded));
    });
  }

  static PyObject* prepare(PyObject* self, PyObject*) {
    return read_only(self, [](const Index& index) -> PyObject* {
      index.prepare();
      Py_RETURN_NONE;
    });
  }

  static Py_ssize_t length(PyObject* self) {
    return guarded([&]() -> Py_ssize_t {
      auto call = enter<SharedBorrow>(self);
      if (!call) return -1;
      return static_cast<Py_ssize_t>(call->index.n_vectors());
    });
  }

  static PyObject* repr(PyObject* self) {
    return read_only(self, [](const Index& index) -> PyObject* {
      auto text = index_repr(Traits::kName, index.dim(), index.bit_width(), index.n_vectors());
      if (!text) return nullptr;
      return text->release();
    });
  }

 private:
  static Native& native_of(PyObject* self) { return *reinterpret_cast<Object*>(self)->native; }

  static PyObject* get_dim(PyObject* self, void*) {
    return read_only(self, [](const Index& index) { return optional_size(index.dim()); });
  }

  static PyObject* get_bit_width(PyObject* self, void*) {
    return read_only(self, [](const Index& index) { return PyLong_FromSize_t(index.bit_width()); });
  }

 public:
  // The `dim` and `bit_width` properties.
  static inline PyGetSetDef getset[] = {
      {"dim", get_dim, nullptr,
       "The dimension of the vectors, or None until the first add sets it.", nullptr},
      {"bit_width", get_bit_width, nullptr, "", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
};

}  // namespace spindrel_py::index
