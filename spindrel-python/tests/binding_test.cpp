// The binding helpers inside an embedded interpreter: argument intake,
// conversions, array views, result arrays, error mapping and ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/python.h"
#include "mirldb-core/src/types.h"

namespace spindrel_py {
namespace {

// Starts Python once for the whole test binary. GoogleTest runs SetUp before the first test, so
// test bodies can use the C API directly.
class Interpreter : public ::testing::Environment {
 public:
  // Zero leaves Python's signal handlers uninstalled. The calling thread holds the GIL from here
  // on, and the tests depend on that until one of them releases it explicitly.
  void SetUp() override { Py_InitializeEx(0); }
  // The interpreter is left running: finalising it with NumPy loaded is not
  // worth the trouble in a test binary that is about to exit.
};

// Registration happens during static initialisation, ahead of the test run. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// One namespace shared by all evaluated expressions, built on first use because the interpreter
// must already be running. A name stored here by one test stays visible to later ones until it is
// deleted. Callers get a borrowed pointer.
PyObject* globals() {
  static PyObject* dict = [] {
    PyObject* d = PyDict_New();
    // Test expressions call __import__, float, bool and type, which are looked up through this
    // entry.
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) {
      PyErr_Print();
      std::abort();
    }
    PyDict_SetItemString(d, "np", numpy);
    return d;
  }();
  return dict;
}

// Evaluates a Python expression; aborts the test on failure.
PyRef eval(const char* expression) {
  // Py_eval_input accepts a single expression, not statements. That is why tests set attributes
  // through __setattr__ calls and define classes with type(...).
  PyRef code(Py_CompileString(expression, "<test>", Py_eval_input));
  if (!code) {
    // Printing also clears the pending exception, so a later take_error cannot pick it up by
    // mistake. The failure is recorded and an empty PyRef returned, and the calling test keeps
    // running.
    PyErr_Print();
    ADD_FAILURE() << expression;
    return PyRef();
  }
  PyRef result(PyEval_EvalCode(code.get(), globals(), globals()));
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << expression;
  }
  return result;
}

// Takes the pending exception, checks its type and returns its text.
std::string take_error(PyObject* expected_type) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error indicator, which lets a test provoke several errors in a row. It
  // also hands over the references, which the three PyRefs below then own.
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may still be a bare string or null rather than an exception instance;
  // normalising makes the attribute lookup below possible.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  if (type == nullptr) {
    ADD_FAILURE() << "no exception set";
    return "";
  }
  // This match accepts subclasses of the expected type as well. Tests that need the exact type
  // compare the pointer themselves.
  EXPECT_TRUE(PyErr_GivenExceptionMatches(type, expected_type))
      << "got " << type_qualname(reinterpret_cast<PyTypeObject*>(type));
  PyRef args(PyObject_GetAttrString(value, "args"));
  // A lone argument is read directly because str() of a KeyError gives the repr of its argument:
  // "NotFound: x" would come back with extra quotes. Exceptions with several arguments, such as
  // UnicodeEncodeError, fall through to str().
  if (args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 1) {
    return str_of(PyTuple_GetItem(args.get(), 0));
  }
  return str_of(value);
}

// The bound vector has one slot per declared parameter, in declaration order, whichever way the
// argument was passed: k arrives by keyword here and still lands in slot 1.
TEST(Signature, BindsPositionalAndKeywordArguments) {
  Signature signature("Index.search", {{"queries"}, {"k"}, {"mask", Param::Kind::kKeywordOnly}});
  PyRef args(eval("(1,)"));
  PyRef kwargs(eval("{'k': 2, 'mask': 3}"));
  auto bound = signature.bind(args.get(), kwargs.get());
  ASSERT_TRUE(bound);
  EXPECT_EQ(PyLong_AsLong((*bound)[0]), 1);
  EXPECT_EQ(PyLong_AsLong((*bound)[1]), 2);
  EXPECT_EQ(PyLong_AsLong((*bound)[2]), 3);

  PyRef two(eval("(1, 2)"));
  bound = signature.bind(two.get(), nullptr);
  ASSERT_TRUE(bound);
  // An omitted keyword-only argument is not an error; its slot is null, and the converter that
  // reads it has to cope with that.
  EXPECT_EQ((*bound)[2], nullptr);
}

TEST(Signature, RefusesWithTheInterpretersMessages) {
  // The mask parameter does not count as positional, so three positional values are refused with
  // "takes 2" even though three parameters are declared.
  Signature search("Index.search", {{"queries"}, {"k"}, {"mask", Param::Kind::kKeywordOnly}});
  // Two optional parameters produce the range wording, "takes from 0 to 2".
  Signature make("Index.__new__", {{"dim", Param::Kind::kOptional},
                                   {"bit_width", Param::Kind::kOptional}});
  // One parameter exercises the singular "argument", while the three-parameter signature below
  // exercises the list with a comma before "and". Two missing names are joined by "and" alone.
  Signature one("Index.write", {{"path"}});
  Signature three("Index.add_encoded", {{"ids"}, {"codes"}, {"scales"}});
  struct Case {
    const Signature* signature;
    const char* args;
    const char* kwargs;
    const char* message;
  } cases[] = {
      {&search, "()", "None", "Index.search() missing 2 required positional arguments: 'queries' and 'k'"},
      {&search, "(1,)", "None", "Index.search() missing 1 required positional argument: 'k'"},
      {&three, "()", "None",
       "Index.add_encoded() missing 3 required positional arguments: 'ids', 'codes', and 'scales'"},
      {&search, "(1, 2, 3)", "None", "Index.search() takes 2 positional arguments but 3 were given"},
      {&one, "(1, 2)", "None", "Index.write() takes 1 positional argument but 2 were given"},
      {&make, "(1, 2, 3)", "None",
       "Index.__new__() takes from 0 to 2 positional arguments but 3 were given"},
      {&search, "(1, 2)", "{'allowlist': 1}",
       "Index.search() got an unexpected keyword argument 'allowlist'"},
      {&search, "(1,)", "{'queries': 1}", "Index.search() got multiple values for argument 'queries'"},
  };
  for (const Case& c : cases) {
    PyRef args(eval(c.args));
    PyRef kwargs(eval(c.kwargs));
    // The text "None" in the table stands for a call without keywords, which is passed to bind as
    // a null kwargs pointer.
    auto bound = c.signature->bind(args.get(), kwargs.get() == Py_None ? nullptr : kwargs.get());
    ASSERT_FALSE(bound) << c.message;
    EXPECT_EQ(take_error(PyExc_TypeError), c.message);
  }
}

TEST(Conversion, UnsignedIntegersFollowTheInterpreter) {
  PyRef seven(eval("7"));
  EXPECT_EQ(*to_u64(seven.get(), "k"), 7u);
  // The largest value that fits; 2**64 further down is the first one that does not.
  PyRef large(eval("2**64 - 1"));
  EXPECT_EQ(*to_u64(large.get(), "k"), UINT64_MAX);
  // np.uint64 is not a subclass of int, but it implements __index__. Floats do not, which is why
  // 3.0 is refused below despite being a whole number.
  PyRef numpy_scalar(eval("np.uint64(9)"));
  EXPECT_EQ(*to_u64(numpy_scalar.get(), "k"), 9u);

  PyRef negative(eval("-1"));
  EXPECT_FALSE(to_u64(negative.get(), "k"));
  // Called for its side effect as well as its check: the pending exception must be cleared before
  // the next conversion runs. Both ends of the range, -1 and 2**64, give OverflowError, whereas a
  // wrong type gives TypeError.
  take_error(PyExc_OverflowError);
  PyRef too_large(eval("2**64"));
  EXPECT_FALSE(to_u64(too_large.get(), "k"));
  take_error(PyExc_OverflowError);
  PyRef text(eval("'3'"));
  EXPECT_FALSE(to_u64(text.get(), "k"));
  EXPECT_EQ(take_error(PyExc_TypeError),
            "argument 'k': 'str' object cannot be interpreted as an integer");
  PyRef real(eval("3.0"));
  EXPECT_FALSE(to_u64(real.get(), "idx"));
  EXPECT_EQ(take_error(PyExc_TypeError),
            "argument 'idx': 'float' object cannot be interpreted as an integer");

  // Two layers are tested: the conversion itself succeeds, and the optional inside it is empty.
  auto absent = to_optional_u64(Py_None, "dim");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(Conversion, FlagsTakeOnlyBools) {
  EXPECT_EQ(*to_flag(Py_True, "read_only"), true);
  EXPECT_EQ(*to_flag(Py_False, "read_only"), false);
  // Python's bool is a subclass of int, but the reverse does not hold, so a truthy 1 is still
  // refused.
  PyRef one(eval("1"));
  EXPECT_FALSE(to_flag(one.get(), "read_only"));
  EXPECT_EQ(take_error(PyExc_TypeError),
            "argument 'read_only': 'int' object cannot be cast as 'bool'");
}

TEST(Conversion, TextTakesOnlyStr) {
  // The doubled backslash leaves the escape for Python to interpret. The expected result is UTF-8,
  // where that one character takes the two bytes c3 a9.
  PyRef text(eval("'caf\\u00e9'"));
  EXPECT_EQ(*to_str(text.get(), "path"), "caf\xc3\xa9");
  // Path objects are not converted through __fspath__; callers have to pass str(path).
  PyRef path(eval("__import__('pathlib').PurePosixPath('/tmp')"));
  EXPECT_FALSE(to_str(path.get(), "path"));
  EXPECT_EQ(take_error(PyExc_TypeError),
            "argument 'path': 'PurePosixPath' object cannot be cast as 'str'");
  PyRef bytes(eval("b'x'"));
  EXPECT_FALSE(to_str(bytes.get(), "path"));
  EXPECT_EQ(take_error(PyExc_TypeError), "argument 'path': 'bytes' object cannot be cast as 'str'");
  // A lone surrogate is a legal Python str but has no UTF-8 encoding, so the type check passes and
  // the encoding step raises.
  PyRef surrogate(eval("'\\ud800'"));
  EXPECT_FALSE(to_str(surrogate.get(), "path"));
  take_error(PyExc_UnicodeEncodeError);

  auto none = to_optional_str(Py_None, "filter_json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Null is what Signature::bind leaves for an omitted argument, so omitting it and passing None
  // must mean the same.
  auto missing = to_optional_str(nullptr, "filter_json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// Fixes the exception type and the text, "<code>: <message>", for each listed code.
// InvalidArgument and PlanStale share ValueError, NotFound becomes KeyError, and the other three
// become RuntimeError.
TEST(Errors, CoreErrorsMapToExceptions) {
  struct Case {
    mirldb::CoreErrorCode code;
    PyObject* type;
    const char* text;
  } cases[] = {
      {mirldb::CoreErrorCode::InvalidArgument, PyExc_ValueError, "InvalidArgument: x"},
      {mirldb::CoreErrorCode::NotFound, PyExc_KeyError, "NotFound: x"},
      {mirldb::CoreErrorCode::CorruptStore, PyExc_RuntimeError, "CorruptStore: x"},
      {mirldb::CoreErrorCode::PlanStale, PyExc_ValueError, "PlanStale: x"},
      {mirldb::CoreErrorCode::Unsupported, PyExc_RuntimeError, "Unsupported: x"},
      {mirldb::CoreErrorCode::Internal, PyExc_RuntimeError, "Internal: x"},
  };
  for (const Case& c : cases) {
    native_core_error_to_py(mirldb::CoreError(c.code, "x"));
    // Exact types: a KeyError must not also pass as a LookupError subclass check only.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    EXPECT_EQ(type, c.type);
    // Hands the three fetched references back to the interpreter, so that take_error can fetch
    // them again and own them.
    PyErr_Restore(type, value, traceback);
    EXPECT_EQ(take_error(c.type), c.text);
  }
}

TEST(Errors, FixedArrayMessages) {
  not_contiguous_err("vectors");
  EXPECT_EQ(take_error(PyExc_ValueError),
            "vectors; must be C-contiguous; call np.ascontiguousarray(...) first");
  shape_err("5 elements do not fill shape (2, 3)");
  EXPECT_EQ(take_error(PyExc_RuntimeError),
            "internal error: malformed search result shape: 5 elements do not fill shape (2, 3)");
}

TEST(Arrays, DtypeAndDimensionsMustMatch) {
  PyRef good(eval("np.zeros((2, 3), np.float32)"));
  auto view = array_arg<float, 2>(good.get(), "vectors");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->rows(), 2u);
  EXPECT_EQ(view->cols(), 3u);

  // Entries miss the float32 matrix in different ways: element type, number of dimensions, byte
  // order, or not being an array at all. np.int32 has the same four-byte width as float32, so
  // comparing item sizes alone would let it through.
  const char* wrong[] = {
      "np.zeros((2, 3), np.float64)",         "np.zeros(3, np.float32)",
      "np.zeros((2, 3, 1), np.float32)",      "np.zeros((2, 3), '>f4')",
      "[[1.0, 2.0]]",                         "np.zeros((2, 2), 'M8[s]')",
      "np.zeros((2, 3), np.int32)",
  };
  for (const char* expression : wrong) {
    PyRef object(eval(expression));
    EXPECT_FALSE((array_arg<float, 2>(object.get(), "vectors"))) << expression;
    // The message names the Python type and not the dtype, so a float64 matrix and a
    // one-dimensional array produce the same text.
    std::string expected_given = PyList_Check(object.get()) ? "list" : "ndarray";
    EXPECT_EQ(take_error(PyExc_TypeError),
              "argument 'vectors': '" + expected_given + "' object cannot be cast as 'ndarray'");
  }

  PyRef ids(eval("np.arange(4, dtype=np.uint64)"));
  EXPECT_TRUE((array_arg<std::uint64_t, 1>(ids.get(), "ids")));
  // Same width as uint64 but signed, so it is refused rather than reinterpreted.
  PyRef signed_ids(eval("np.arange(4, dtype=np.int64)"));
  EXPECT_FALSE((array_arg<std::uint64_t, 1>(signed_ids.get(), "ids")));
  take_error(PyExc_TypeError);
  PyRef mask(eval("np.ones(4, bool)"));
  EXPECT_TRUE((array_arg<BoolByte, 1>(mask.get(), "mask")));
  // uint8 and bool both use one byte per element, yet only the bool dtype is accepted as BoolByte.
  PyRef byte_mask(eval("np.ones(4, np.uint8)"));
  EXPECT_FALSE((array_arg<BoolByte, 1>(byte_mask.get(), "mask")));
  take_error(PyExc_TypeError);
}

// A subclass that serves its own buffer, as a Python `__buffer__` does
// from 3.12 on: code that runs inside a take.
bool foreign_buffer_served = false;

// Records that it was called, then forwards to ndarray's own slot. The view it serves is thus an
// ordinary one, and only the flag reveals that a buffer was requested.
int foreign_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  foreign_buffer_served = true;
  auto* ndarray = reinterpret_cast<PyTypeObject*>(*ndarray_type());
  using GetBuffer = int (*)(PyObject*, Py_buffer*, int);
  auto serve = reinterpret_cast<GetBuffer>(PyType_GetSlot(ndarray, Py_bf_getbuffer));
  return serve(self, view, flags);
}

TEST(Arrays, ASubclassServingItsOwnBufferIsRefusedUnserved) {
  static PyType_Slot slots[] = {
      {Py_bf_getbuffer, reinterpret_cast<void*>(foreign_getbuffer)},
      {0, nullptr},
  };
  // A basic size of 0 makes the new type inherit its instance size from ndarray.
  static PyType_Spec spec = {"test.ForeignBuffer", 0, 0, Py_TPFLAGS_DEFAULT, slots};
  PyRef type(PyType_FromSpecWithBases(&spec, *ndarray_type()));
  ASSERT_TRUE(type);
  PyDict_SetItemString(globals(), "ForeignBuffer", type.get());
  PyRef foreign(eval("np.zeros((2, 3), np.float32).view(ForeignBuffer)"));
  EXPECT_FALSE((array_arg<float, 2>(foreign.get(), "vectors")));
  EXPECT_EQ(take_error(PyExc_TypeError),
            "argument 'vectors': 'ForeignBuffer' object cannot be cast as 'ndarray'");
  // The refusal has to come before any buffer request; a check made after taking the buffer would
  // raise the same error but leave this flag true.
  EXPECT_FALSE(foreign_buffer_served);
  // A subclass that leaves the buffer to the array is an array.
  PyRef plain(eval("type('Plain', (np.ndarray,), {})((2, 3), np.float32)"));
  EXPECT_TRUE((array_arg<float, 2>(plain.get(), "vectors")));
}

// Covers which strides count. An empty array is contiguous whatever its strides, and an axis of
// length 1 is ignored: [::2][:1] on a (4, 8) matrix leaves one row of adjacent floats and passes.
// Taking [:1, ::2] leaves four floats 8 bytes apart and fails. For (4, 1)[::2], two rows remain 8
// bytes apart where 4 are needed, so it fails too.
TEST(Arrays, ContiguityRule) {
  struct Case {
    const char* expression;
    bool contiguous;
  } two_d[] = {
      {"np.zeros((3, 4), np.float32)", true},
      {"np.zeros((4, 3), np.float32).T", false},
      {"np.zeros((6, 4), np.float32)[::2]", false},
      {"np.zeros((1, 8), np.float32)[:, ::2]", false},
      {"np.zeros((1, 1), np.float32)[:, ::3]", true},
      {"np.zeros((5, 1), np.float32)[::1]", true},
      {"np.zeros((2, 8), np.float32, order='F')", false},
      {"np.zeros((3, 8), np.float32).T[:0]", true},
      {"np.zeros((8, 3), np.float32)[:, :0]", true},
      {"np.zeros((4, 8), np.float32)[:1, ::2]", false},
      {"np.zeros((4, 8), np.float32)[::2][:1]", true},
      {"np.zeros((4, 1), np.float32)[::2]", false},
  };
  for (const Case& c : two_d) {
    PyRef object(eval(c.expression));
    auto view = array_arg<float, 2>(object.get(), "vectors");
    // Taking a view succeeds for strided arrays as well; contiguity is a separate question asked
    // of the view.
    ASSERT_TRUE(view) << c.expression;
    EXPECT_EQ(view->c_contiguous(), c.contiguous) << c.expression;
  }
  // The reversed array has a stride of -8 bytes, so its elements are adjacent in memory but in the
  // wrong order, and it does not count as contiguous.
  Case one_d[] = {
      {"np.arange(4, dtype=np.uint64)", true},
      {"np.arange(8, dtype=np.uint64)[::2]", false},
      {"np.arange(8, dtype=np.uint64)[::-1]", false},
      {"np.arange(8, dtype=np.uint64)[::4][:1]", true},
      {"np.arange(8, dtype=np.uint64)[:0]", true},
  };
  for (const Case& c : one_d) {
    PyRef object(eval(c.expression));
    auto view = array_arg<std::uint64_t, 1>(object.get(), "ids");
    ASSERT_TRUE(view) << c.expression;
    EXPECT_EQ(view->c_contiguous(), c.contiguous) << c.expression;
  }
  PyRef gap(eval("np.zeros((6, 4), np.float32)[::2]"));
  // Unlike array_arg, this variant makes contiguity a condition of the conversion, and reports it
  // as ValueError rather than TypeError.
  EXPECT_FALSE((contiguous_array_arg<float, 2>(gap.get(), "vectors")));
  EXPECT_EQ(take_error(PyExc_ValueError),
            "vectors; must be C-contiguous; call np.ascontiguousarray(...) first");
}

TEST(Arrays, ValidateQueries) {
  // 9999999198822400 is the largest float below 1e16, as floats near there are 2^30 apart. It must
  // pass with either sign.
  float good[] = {9999999198822400.0f, -9999999198822400.0f, 0.0f};
  EXPECT_TRUE(validate_queries(good, 3, 3));

  struct Case {
    // The reported place is position / dim and position % dim: position 7 with dim 3 gives query
    // 2, coord 1. The last case has dim 0, where no division is possible; it reports query 0 and
    // the raw position as the coordinate. The fourth value shows rounding: 9999999999999999
    // becomes 1e16f when narrowed to float, so it is already out of range.
    float bad;
    std::size_t position;
    std::size_t dim;
    const char* message;
  } cases[] = {
      {NAN, 7, 3, "invalid query value at query 2, coord 1: NaN (must be finite and |value| < 1e16)"},
      {1e16f, 0, 4,
       "invalid query value at query 0, coord 0: 10000000000000000 (must be finite and |value| < 1e16)"},
      {-1e16f, 5, 4,
       "invalid query value at query 1, coord 1: -10000000000000000 (must be finite and |value| < 1e16)"},
      {static_cast<float>(9999999999999999.0), 2, 2,
       "invalid query value at query 1, coord 0: 10000000000000000 (must be finite and |value| < 1e16)"},
      {-INFINITY, 3, 0, "invalid query value at query 0, coord 3: -inf (must be finite and |value| < 1e16)"},
  };
  for (const Case& c : cases) {
    float values[9] = {};
    // Table positions stay below 8, so the NaN stored next is always the later of the two bad
    // values.
    values[c.position] = c.bad;
    values[8] = NAN;  // later bad values are not reported
    EXPECT_FALSE(validate_queries(values, 9, c.dim));
    EXPECT_EQ(take_error(PyExc_ValueError), c.message);
  }
}

TEST(Arrays, EmbeddingsFromArray) {
  PyRef matrix(eval("np.arange(6, dtype=np.float32).reshape(2, 3)"));
  auto view = array_arg<float, 2>(matrix.get(), "embeddings");
  ASSERT_TRUE(view);
  auto rows = embeddings_from_array(*view);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<float>>{{0, 1, 2}, {3, 4, 5}}));

  // The transpose has shape (5, 3) and [:0] cuts it to (0, 3). With no rows, its column-wise
  // strides do not matter, and the result is an empty list instead of an error.
  PyRef empty(eval("np.zeros((3, 5), np.float32).T[:0]"));
  auto empty_view = array_arg<float, 2>(empty.get(), "embeddings");
  ASSERT_TRUE(empty_view);
  auto none = embeddings_from_array(*empty_view);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const char* expression : {"np.zeros((3, 4), np.float32).T", "np.zeros((6, 4), np.float32)[::2]",
                                 "np.zeros((1, 8), np.float32)[:, ::2]"}) {
    PyRef object(eval(expression));
    // The view is accepted for each of these arrays; the refusal comes from embeddings_from_array,
    // before any row is returned.
    auto refused = array_arg<float, 2>(object.get(), "embeddings");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(embeddings_from_array(*refused)) << expression;
    EXPECT_EQ(take_error(PyExc_ValueError),
              "embeddings; must be C-contiguous; call np.ascontiguousarray(...) first");
  }
}

TEST(Arrays, ResultArraysAdoptTheBuffer) {
  std::vector<float> values = {1, 2, 3, 4, 5, 6};
  // Taken before the move. Moving a vector keeps its heap buffer, so finding this address again in
  // result.ctypes.data shows that the array uses the buffer without copying it.
  const float* address = values.data();
  auto array = adopt_array(std::move(values), std::array<std::size_t, 2>{2, 3});
  ASSERT_TRUE(array);
  // Evaluated expressions can reach the array only through the shared namespace, which holds its
  // own reference to it.
  PyDict_SetItemString(globals(), "result", array->get());
  PyRef check(eval("(result.dtype == np.float32, result.shape, result.flags.c_contiguous,"
                   " result.flags.writeable, result.ctypes.data, float(result[1, 2]))"));
  ASSERT_TRUE(check);
  EXPECT_EQ(PyTuple_GetItem(check.get(), 0), Py_True);
  EXPECT_EQ(str_of(PyTuple_GetItem(check.get(), 1)), "(2, 3)");
  EXPECT_EQ(PyTuple_GetItem(check.get(), 2), Py_True);
  EXPECT_EQ(PyTuple_GetItem(check.get(), 3), Py_True);
  EXPECT_EQ(PyLong_AsVoidPtr(PyTuple_GetItem(check.get(), 4)), address);
  // Row 1, column 2 of a (2, 3) array is element 1 * 3 + 2 = 5 in row-major order, which holds 6.
  EXPECT_EQ(PyFloat_AsDouble(PyTuple_GetItem(check.get(), 5)), 6.0);

  // An empty vector fills (3, 0) because the product of the dimensions is 0, and the row count of
  // 3 must survive in the shape.
  auto ids = adopt_array(std::vector<std::uint64_t>{}, std::array<std::size_t, 2>{3, 0});
  ASSERT_TRUE(ids);
  PyDict_SetItemString(globals(), "result", ids->get());
  PyRef ids_check(eval("(result.dtype == np.uint64, result.shape)"));
  EXPECT_EQ(str_of(ids_check.get()), "(True, (3, 0))");

  // Three elements against 2 * 2 = 4: the mismatch is raised as an internal error.
  auto bad = adopt_array(std::vector<std::int64_t>{1, 2, 3}, std::array<std::size_t, 2>{2, 2});
  EXPECT_FALSE(bad);
  EXPECT_EQ(take_error(PyExc_RuntimeError),
            "internal error: malformed search result shape: 3 elements do not fill shape (2, 2)");
  // Drops the shared namespace's reference, so the array does not linger for later tests.
  PyDict_DelItemString(globals(), "result");
}

// Any number of shared borrows may coexist, while an exclusive one tolerates no other. The guards
// release on destruction, so the inner scopes decide when the flag is free again.
TEST(Ownership, BorrowFlagRefusesConflicts) {
  BorrowFlag flag;
  {
    auto reader = SharedBorrow::take(flag);
    ASSERT_TRUE(reader);
    auto second_reader = SharedBorrow::take(flag);
    EXPECT_TRUE(second_reader);
    // The wording depends on the request, not on the holder: a refused exclusive take says
    // "Already borrowed" whether a reader or a writer is in the way. "Already mutably borrowed" is
    // for a refused shared take.
    EXPECT_FALSE(ExclusiveBorrow::take(flag));
    EXPECT_EQ(take_error(PyExc_RuntimeError), "Already borrowed");
  }
  {
    auto writer = ExclusiveBorrow::take(flag);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(SharedBorrow::take(flag));
    EXPECT_EQ(take_error(PyExc_RuntimeError), "Already mutably borrowed");
    EXPECT_FALSE(ExclusiveBorrow::take(flag));
    EXPECT_EQ(take_error(PyExc_RuntimeError), "Already borrowed");
  }
  // Succeeds only if both readers and then the writer gave the flag back when their scopes ended.
  EXPECT_TRUE(ExclusiveBorrow::take(flag));
}

TEST(Ownership, ThreadBindingRefusesOtherThreads) {
  // Created on the test's own thread, where both checks must pass; the same object is then tried
  // from a second thread.
  ThreadBinding binding;
  EXPECT_TRUE(binding.check("_spindrel::PyCoreEngine"));
  EXPECT_TRUE(binding.may_drop("_spindrel::PyCoreEngine"));

  std::string message;
  bool is_exception_subclass = true;
  bool is_base_exception = false;
  bool may_drop = true;
  std::string unraisable;
  // Releases the GIL before the second thread starts. Otherwise that thread would block in
  // PyGILState_Ensure while this one waits in join, and neither could continue.
  PyThreadState* saved = PyEval_SaveThread();
  std::thread other([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    EXPECT_FALSE(binding.check("_spindrel::PyCoreEngine"));
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The error derives from BaseException but not from Exception, so a Python "except Exception"
    // block does not swallow it.
    is_base_exception = PyErr_GivenExceptionMatches(type, PyExc_BaseException);
    is_exception_subclass = PyErr_GivenExceptionMatches(type, PyExc_Exception);
    PyErr_Restore(type, value, traceback);
    message = take_error(PyExc_BaseException);

    // Capture the unraisable report instead of printing it.
    PyRef hook(eval("__import__('sys').__dict__.setdefault('reports', [])"));
    // The lambda looks the list up through sys on each call and stores the exception as text, so
    // the report can be compared as a plain string afterwards.
    PyRef set(eval("__import__('sys').__setattr__('unraisablehook', lambda u: __import__('sys').reports.append(str(u.exc_value)))"));
    // Refusal is signalled by the return value plus a report to the unraisable hook.
    may_drop = binding.may_drop("_spindrel::PyCoreEngine");
    PyRef reports(eval("__import__('sys').reports"));
    unraisable = str_of(reports.get());
    // The hook is global to the interpreter, so the default one is put back for the tests that
    // follow.
    PyRef restore(eval("__import__('sys').__setattr__('unraisablehook', __import__('sys').__unraisablehook__)"));
    PyGILState_Release(state);
  });
  other.join();
  // Takes the GIL back, pairing with PyEval_SaveThread above; later tests expect this thread to
  // hold it.
  PyEval_RestoreThread(saved);

  EXPECT_EQ(message, "_spindrel::PyCoreEngine is unsendable, but sent to another thread");
  EXPECT_TRUE(is_base_exception);
  EXPECT_FALSE(is_exception_subclass);
  EXPECT_FALSE(may_drop);
  EXPECT_EQ(unraisable,
            "['_spindrel::PyCoreEngine is unsendable, but is being dropped on another thread']");
}

TEST(Json, RecordsReadWithThePayloadError) {
  // The unknown "extra" field is skipped, nested content included, and the newline after the
  // closing bracket is accepted as trailing whitespace.
  auto documents = native_from_json<std::vector<mirldb::CoreDocument>>(
      R"([{"document_id": "a", "text": "t", "metadata": {"k": "v"}, "extra": [1, {}]}])"
      "\n");
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ((*documents)[0].document_id, "a");
  EXPECT_EQ((*documents)[0].metadata.at("k"), "v");

  struct Case {
    const char* text;
    // Only the beginning is compared, because the reader appends the position of the error; the
    // loop checks separately that " at line " is present.
    const char* description;  // the start of the reader's description
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"[] x", "trailing characters"},
      {R"([{"document_id": "a", "text": "t"}])", "missing field `metadata`"},
      {R"([{"document_id": "a", "text": "t", "text": "u", "metadata": {}}])", "duplicate field `text`"},
      {"[5]", "invalid type: integer `5`, expected struct CoreDocument"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(native_from_json<std::vector<mirldb::CoreDocument>>(c.text)) << c.text;
    std::string text = take_error(PyExc_ValueError);
    std::string prefix = std::string("InvalidArgument: invalid JSON payload: ") + c.description;
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }

  // The overload taking a Python object checks for str first, so a number gives a TypeError that
  // names the argument and never reaches the JSON parser.
  PyRef number(eval("5"));
  EXPECT_FALSE(native_from_json<std::vector<float>>(number.get(), "query_vector_json"));
  EXPECT_EQ(take_error(PyExc_TypeError),
            "argument 'query_vector_json': 'int' object cannot be cast as 'str'");
}

// Keeps two kinds of nothing apart: None means no value was given, whereas the text "null" is a
// given value that happens to be JSON null.
TEST(Json, OptionalFreeFormValues) {
  auto absent = native_optional_value(Py_None, "filter_json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  PyRef null_text(eval("'null'"));
  auto null_value = native_optional_value(null_text.get(), "filter_json");
  ASSERT_TRUE(null_value);
  ASSERT_TRUE(null_value->has_value());
  EXPECT_TRUE((*null_value)->is_null());

  // Pins the nesting limit from both sides: 127 open brackets parse, and 128 raise an error.
  PyRef deep_ok(eval("'[' * 127 + ']' * 127"));
  EXPECT_TRUE(native_optional_value(deep_ok.get(), "filter_json"));
  PyRef too_deep(eval("'[' * 128 + ']' * 128"));
  EXPECT_FALSE(native_optional_value(too_deep.get(), "filter_json"));
  EXPECT_NE(take_error(PyExc_ValueError).find("recursion limit exceeded"), std::string::npos);
}

TEST(Json, CompactTextOut) {
  // Covers number formatting: a whole float keeps its ".0", large and small exponents are written
  // as 1e+13 and 1e-7, and infinity, which JSON cannot express, becomes null.
  auto text = native_to_json(std::vector<float>{0.5f, 3.0f, 1e13f, 1e-7f, INFINITY});
  ASSERT_TRUE(text);
  EXPECT_EQ(str_of(text->get()), "[0.5,3.0,1e+13,1e-7,null]");
  mirldb::CoreDocument document;
  document.document_id = "caf\xc3\xa9/\x01\t";
  auto written = native_to_json(document);
  ASSERT_TRUE(written);
  EXPECT_EQ(str_of(written->get()),
            "{\"document_id\":\"caf\xc3\xa9/\\u0001\\t\",\"text\":\"\",\"metadata\":{}}");
}

}  // namespace
}  // namespace spindrel_py
