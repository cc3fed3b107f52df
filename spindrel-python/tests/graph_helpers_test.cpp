// The graph's Python helpers inside an embedded interpreter: the JSON and
// time-scope parsers, the result dictionaries, the error mapping and the
// embedder bridge, with and without the interpreter lock held.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "spindrel-python/src/binding/python.h"
#include "spindrel-python/src/graph/embedder.h"
#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {
namespace {

namespace scope = mirldb::graph::scope;
using mirldb::graph::EmbedKind;
using mirldb::graph::GraphErrorKind;

// The interpreter is started by the binding tests' environment.
PyObject* namespace_dict() {
  // One globals dict serves every snippet. It is built on the first call and never released, so a
  // class defined by one run stays visible to later evaluations, and names such as range and type
  // resolve through "__builtins__".
  static PyObject* dict = [] {
    PyObject* d = PyDict_New();
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    return d;
  }();
  return dict;
}

// Compiles and evaluates source in the shared dict. A Python failure is printed and recorded as a
// non-fatal test failure, and the caller gets an empty PyRef.
PyRef run(const char* source, int mode) {
  PyRef code(Py_CompileString(source, "<graph test>", mode));
  if (!code) {
    // PyErr_Print also clears the pending exception, so it cannot leak into a later PyErr_Occurred
    // check.
    PyErr_Print();
    ADD_FAILURE() << source;
    return PyRef();
  }
  // Passing the same dict as globals and locals puts top-level class statements where method
  // bodies look names up, as Counted.reads needs.
  PyRef result(PyEval_EvalCode(code.get(), namespace_dict(), namespace_dict()));
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << source;
  }
  return result;
}
PyRef eval(const char* expression) { return run(expression, Py_eval_input); }

// The pending exception's type check and its single argument's text.
std::string take_error(PyObject* expected_type) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the indicator and hands over the three references, so each call consumes
  // exactly one pending error.
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes value a real exception instance, which the args lookup below needs. It may
  // replace the pointers, so they are wrapped in owners only afterwards.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  if (type == nullptr) {
    ADD_FAILURE() << "no exception set";
    return "";
  }
  EXPECT_TRUE(PyErr_GivenExceptionMatches(type, expected_type))
      << "got " << type_qualname(reinterpret_cast<PyTypeObject*>(type));
  // The text comes from args and not from str(), because str() of a KeyError is the repr of its
  // argument and would add quotes.
  PyRef args(PyObject_GetAttrString(value, "args"));
  EXPECT_TRUE(args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 1);
  return str_of(PyTuple_GetItem(args.get(), 0));
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal instead of reading past its end.
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(GraphResolveAsOf, FollowsTheRulesInOrder) {
  const std::optional<TimeMs> none;
  // all_time wins over everything, with no error.
  auto all = resolve_as_of(10, true, true, 3);
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::holds_alternative<scope::AllTime>(*all));
  auto now = resolve_as_of(none, false, true, none);
  ASSERT_TRUE(now);
  ASSERT_TRUE(std::holds_alternative<scope::StrictNow>(*now));
  // The bound is a date in September 2020 in milliseconds; a clock value in seconds, near 1.7
  // billion, would fail.
  EXPECT_GT(std::get<scope::StrictNow>(*now).t, 1'600'000'000'000);
  auto bi = resolve_as_of(10, false, false, 3);  // record time before event time is fine
  ASSERT_TRUE(bi);
  EXPECT_EQ(*bi, TimeScope(scope::BiTemporal{10, 3}));
  // Times before the epoch are ordinary values and must not be taken for "not given".
  EXPECT_EQ(*resolve_as_of(-5, false, false, none), TimeScope(scope::EventTime{-5}));
  EXPECT_EQ(*resolve_as_of(none, false, false, none), TimeScope(scope::Current{}));

  // The second row breaks two rules, strict_now with known_at and known_at without as_of.
  // Expecting the strict_now message fixes which check comes first.
  struct Refused {
    std::optional<TimeMs> as_of;
    bool strict_now;
    std::optional<TimeMs> known_at;
    const char* message;
  } refused[] = {
      {10, true, none, "strict_now cannot be combined with as_of_ms or known_at_ms"},
      {none, true, 3, "strict_now cannot be combined with as_of_ms or known_at_ms"},
      {none, false, 3, "known_at_ms requires an event-time as_of_ms"},
  };
  for (const Refused& c : refused) {
    // A refusal is an empty result plus a pending Python exception; take_error then clears it for
    // the next row.
    EXPECT_FALSE(resolve_as_of(c.as_of, false, c.strict_now, c.known_at));
    EXPECT_EQ(take_error(PyExc_ValueError), c.message);
  }
}

TEST(GraphJsonArguments, BlankTextAndParseFailures) {
  // The last text is the ideographic space, so blank covers Unicode white space and not just
  // ASCII.
  for (const char* blank : {"", "  \n\t", "\u3000"}) {
    auto props = parse_props(std::string(blank));
    ASSERT_TRUE(props) << blank;
    EXPECT_TRUE(props->is_null());
    // The outer result tells success from error, and the inner optional tells a given value from
    // none. Blank text is therefore a success with nothing inside.
    auto optional = parse_optional_json(std::string(blank), "predicate");
    ASSERT_TRUE(optional);
    EXPECT_FALSE(*optional);
  }
  EXPECT_TRUE(parse_props(std::nullopt)->is_null());
  EXPECT_TRUE(parse_props(std::string("{}"))->is_object());
  EXPECT_TRUE(parse_props(std::string("[1, 2]"))->is_array());
  // An explicit null is a value for the optional parser.
  auto null_value = parse_optional_json(std::string("null"), "predicate");
  ASSERT_TRUE(null_value && *null_value);

  // A Python dict's repr with single quotes is not JSON, and the message must name the argument
  // that was wrong.
  EXPECT_FALSE(parse_props(std::string("{'a': 1}")));
  EXPECT_TRUE(starts_with(take_error(PyExc_ValueError), "properties must be JSON: "));
  EXPECT_FALSE(parse_optional_json(std::string("{\"a\": "), "predicate"));
  EXPECT_TRUE(starts_with(take_error(PyExc_ValueError), "predicate must be JSON: "));
}

TEST(GraphJsonArguments, PropertySources) {
  EXPECT_TRUE(parse_property_sources(std::nullopt)->empty());
  EXPECT_TRUE(parse_property_sources(std::string(" \n"))->empty());
  // With a duplicate key the last value wins, so "a" ends as e1 and not e0.
  auto sources = parse_property_sources(std::string(R"({"b": "e2", "a": "e0", "a": "e1"})"));
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (mirldb::graph::PropertySources{{"a", "e1"}, {"b", "e2"}}));

  // These texts are all valid JSON of the wrong shape: a number or null as an id, an array, a bare
  // string. They get the mapping message, while the unclosed object further down gets the JSON
  // one.
  for (const char* bad : {R"({"a": 1})", R"(["e1"])", R"("e1")", R"({"a": null})"}) {
    EXPECT_FALSE(parse_property_sources(std::string(bad))) << bad;
    EXPECT_TRUE(starts_with(take_error(PyExc_ValueError),
                            "property_sources must map property names to episode ids: "))
        << bad;
  }
  EXPECT_FALSE(parse_property_sources(std::string("{\"a\": \"e1\"")));
  EXPECT_TRUE(starts_with(take_error(PyExc_ValueError), "property_sources must be JSON: "));
}

// The dict's keys in order, as one text.
std::string keys_of(PyObject* dict) {
  PyRef keys(PyDict_Keys(dict));
  // The separator's temporary PyRef lives until the end of this full expression, so the pointer
  // stays valid during the join. PyDict_Keys follows insertion order, which lets the tests fix the
  // field order.
  PyRef joined(PyUnicode_Join(PyRef(PyUnicode_FromString(",")).get(), keys.get()));
  return str_of(joined.get());
}

// Comparing reprs checks value types as well as values: quotes mark a str, bare digits an int, and
// None an unset time.
std::string repr_of(PyObject* object) {
  PyRef text(PyObject_Repr(object));
  return str_of(text.get());
}

TEST(GraphDictionaries, EntityWithSortedCompactProperties) {
  Entity entity;
  entity.id = "e1";
  entity.type = "person";
  entity.label = "Ada";
  // The keys go in as b, a and with spaces, but the expected text has them sorted and compact. The
  // properties reach Python as a JSON string, not as a dict.
  entity.properties = *mirldb::json::parse(R"({"b": 1, "a": [true, null]})");
  entity.valid_at = -7;
  entity.created_at = 5;
  auto dict = entity_dict(entity);
  ASSERT_TRUE(dict);
  EXPECT_EQ(keys_of(dict->get()),
            "id,type,label,properties,valid_at,invalid_at,created_at,expired_at");
  EXPECT_EQ(repr_of(dict->get()),
            "{'id': 'e1', 'type': 'person', 'label': 'Ada', 'properties': "
            "'{\"a\":[true,null],\"b\":1}', 'valid_at': -7, 'invalid_at': None, "
            "'created_at': 5, 'expired_at': None}");
}

TEST(GraphDictionaries, FactEpisodeAndPropertyVersion) {
  Fact fact;
  fact.id = "f1";
  fact.src = "a";
  fact.relation = "knows";
  fact.dst = "b";
  fact.fact = "a knows b";
  fact.created_at = 9;
  // Only some fields are set, which shows the defaults: unset properties become the text 'null',
  // no episodes an empty list, and unset times None.
  auto bare = fact_dict(fact);
  ASSERT_TRUE(bare);
  EXPECT_EQ(keys_of(bare->get()),
            "id,src,relation,dst,fact,properties,episodes,valid_at,invalid_at,created_at,"
            "expired_at,reference_time");
  EXPECT_EQ(repr_of(bare->get()),
            "{'id': 'f1', 'src': 'a', 'relation': 'knows', 'dst': 'b', 'fact': 'a knows b', "
            "'properties': 'null', 'episodes': [], 'valid_at': None, 'invalid_at': None, "
            "'created_at': 9, 'expired_at': None, 'reference_time': None}");
  fact.episodes = {"ep2", "ep1"};
  fact.reference_time = 4;
  fact.expired_at = 11;
  auto full = fact_dict(fact);
  ASSERT_TRUE(full);
  // Episode ids keep their stored order; sorting them would put ep1 first.
  EXPECT_EQ(repr_of(PyDict_GetItemString(full->get(), "episodes")), "['ep2', 'ep1']");
  EXPECT_EQ(PyLong_AsLongLong(PyDict_GetItemString(full->get(), "reference_time")), 4);

  Episode episode{"ep1", "chat", "hello", 3, 4, *mirldb::json::parse(R"({"z":1,"y":2})")};
  auto episode_built = episode_dict(episode);
  ASSERT_TRUE(episode_built);
  EXPECT_EQ(repr_of(episode_built->get()),
            "{'id': 'ep1', 'source': 'chat', 'body': 'hello', 'occurred_at': 3, "
            "'created_at': 4, 'properties': '{\"y\":2,\"z\":1}'}");

  EntityPropertyVersion version;
  version.entity_id = "e1";
  version.property_key = "name";
  // The value is passed on as JSON text, so the string x arrives with its own double quotes inside
  // the Python str.
  version.value = mirldb::json::Value(std::string("x"));
  version.created_at = 1;
  auto versions = property_version_list({version});
  ASSERT_TRUE(versions);
  EXPECT_EQ(repr_of(versions->get()),
            "[{'entity_id': 'e1', 'key': 'name', 'value': '\"x\"', 'episode_id': None, "
            "'valid_at': None, 'invalid_at': None, 'created_at': 1, 'expired_at': None}]");
}

TEST(GraphDictionaries, Subgraph) {
  Subgraph empty;
  auto built = subgraph_dict(empty);
  ASSERT_TRUE(built);
  EXPECT_EQ(repr_of(built->get()), "{'entities': [], 'facts': [], 'seeds': []}");

  Subgraph sub;
  // The ids are inserted as b, then a, while the list built from them must start with a.
  for (const char* id : {"b", "a"}) {
    Entity entity;
    entity.id = id;
    sub.entities[id] = entity;
  }
  // 2.0f is exact but 0.1f is not, so its widened repr shows the rounding. The seeds keep their
  // given order.
  sub.seeds = {{"b", 0.1f}, {"fact:f1", 2.0f}};
  built = subgraph_dict(sub);
  ASSERT_TRUE(built);
  PyObject* entities = PyDict_GetItemString(built->get(), "entities");
  EXPECT_EQ(str_of(PyDict_GetItemString(PyList_GetItem(entities, 0), "id")), "a");
  // The single-precision score, widened.
  EXPECT_EQ(repr_of(PyDict_GetItemString(built->get(), "seeds")),
            "[('b', 0.10000000149011612), ('fact:f1', 2.0)]");
}

TEST(GraphErrors, KindsMapToPythonExceptions) {
  // Invalid arguments and missing items keep their bare text under ValueError and KeyError. The
  // other four kinds share RuntimeError, so a prefix tells them apart.
  struct Case {
    GraphError error;
    PyObject* type;
    const char* text;
  } cases[] = {
      {GraphError::invalid_argument("bad"), PyExc_ValueError, "bad"},
      {GraphError::not_found("entity \"x\" missing"), PyExc_KeyError, "entity \"x\" missing"},
      {GraphError::topology("disk I/O error"), PyExc_RuntimeError,
       "topology store error: disk I/O error"},
      {GraphError::index("Internal: boom"), PyExc_RuntimeError,
       "semantic index error: Internal: boom"},
      {GraphError::embedding("m"), PyExc_RuntimeError, "embedding error: m"},
      {GraphError::internal("m"), PyExc_RuntimeError, "internal error: m"},
  };
  for (const Case& c : cases) {
    to_py_err(c.error);
    EXPECT_EQ(take_error(c.type), c.text);
  }
}

// Makes an embedder from a Python expression.
std::unique_ptr<PyEmbedder> embedder(const char* expression) {
  // This reference is dropped on return, so tests that go on using the embedder rely on it keeping
  // the Python object alive itself.
  PyRef object(eval(expression));
  auto made = PyEmbedder::from_object(object.get());
  EXPECT_TRUE(made) << expression;
  // A failed construction yields null after the recorded failure, so callers assert on the pointer
  // before using it.
  return made ? std::move(*made) : nullptr;
}

class GraphEmbedder : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Fixed records its calls and has dimension as a plain
  // attribute, while Raising has it as a method, so both forms are accepted by from_object.
  static void SetUpTestSuite() {
    run("class Fixed:\n"
        "    def __init__(self, result):\n"
        "        self.result = result\n"
        "        self.calls = []\n"
        "    dimension = 2\n"
        "    def embed(self, texts, kind):\n"
        "        self.calls.append((texts, kind))\n"
        "        return self.result\n"
        "class Raising:\n"
        "    dimension = lambda self: 2\n"
        "    def embed(self, texts, kind):\n"
        "        raise ValueError('model offline')\n"
        "class NoEmbed:\n"
        "    dimension = 2\n"
        "class BadStr(Exception):\n"
        "    def __str__(self):\n"
        "        raise RuntimeError('no text')\n"
        "class RaisingBadStr:\n"
        "    dimension = 2\n"
        "    def embed(self, texts, kind):\n"
        "        raise BadStr()\n",
        Py_file_input);
  }
};

// `call`'s result, with the interpreter lock released around it as a graph
// method releases it, or held.
template <typename Call>
auto with_lock_released_if(bool release, Call&& call) {
  // The result is built before this local is destroyed, and the lock is taken back before the
  // caller looks at it. While released, the call must acquire the lock itself before touching
  // Python.
  std::optional<ReleaseGil> unlocked;
  if (release) unlocked.emplace();
  return call();
}

TEST_F(GraphEmbedder, ReadsListsAndTuplesWithOrWithoutTheLock) {
  // Lists, tuples and a range all serve as rows, and Python ints are accepted as floats.
  for (const char* expression : {"Fixed([[1, 2], [3.5, 4]])", "Fixed(((1, 2), (3.5, 4)))",
                                 "Fixed([[1, 2], range(3, 5)])"}) {
    auto bridge = embedder(expression);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->dimension(), 2u);
    for (bool release : {false, true}) {
      auto vectors = with_lock_released_if(release, [&] {
        return bridge->embed({"a", "b"}, release ? EmbedKind::Query : EmbedKind::Document);
      });
      ASSERT_TRUE(vectors) << expression << ": " << vectors.error().to_string();
      // range(3, 5) yields 3 and 4, so its second row differs from the 3.5 and 4 of the other two
      // expressions.
      if (std::string(expression).find("range") != std::string::npos) {
        EXPECT_EQ(*vectors, (std::vector<std::vector<float>>{{1, 2}, {3, 4}}));
      } else {
        EXPECT_EQ(*vectors, (std::vector<std::vector<float>>{{1, 2}, {3.5f, 4}}));
      }
      EXPECT_FALSE(PyErr_Occurred());
    }
  }
  // The Python object is kept here, unlike in embedder(), so that its recorded calls can be read
  // back.
  PyRef object(eval("Fixed([])"));
  auto bridge = PyEmbedder::from_object(object.get());
  ASSERT_TRUE(bridge);
  // Two texts get an empty list back and this still succeeds: the bridge does not compare the
  // number of vectors with the number of texts.
  ASSERT_TRUE((*bridge)->embed({"x", "y"}, EmbedKind::Query));
  ASSERT_TRUE((*bridge)->embed({}, EmbedKind::Document));
  PyRef calls(PyObject_GetAttrString(object.get(), "calls"));
  // An empty batch still reaches Python, the texts arrive as a list, and the kind arrives as a
  // lower-case string.
  EXPECT_EQ(repr_of(calls.get()), "[(['x', 'y'], 'query'), ([], 'document')]");
}

TEST_F(GraphEmbedder, FailuresAreEmbeddingErrorsWithThePythonText) {
  // A str is a sequence in Python, yet it is refused both as the whole result and as a row. Only a
  // prefix is compared where the rest is the interpreter's own wording.
  struct Case {
    const char* expression;
    std::string message;  // a prefix
  } cases[] = {
      {"Fixed('[[1, 2]]')", "embedder must return list[list[float]]: TypeError: "},
      {"Fixed(7)", "embedder must return list[list[float]]: TypeError: "},
      {"Fixed(['ab'])", "embedder must return list[list[float]]: TypeError: "},
      {"Fixed([[1, None]])", "embedder must return list[list[float]]: TypeError: "},
      {"NoEmbed()", "python embedder failed: AttributeError: 'NoEmbed' object has no attribute "
                    "'embed'"},
      {"Raising()", "python embedder failed: ValueError: model offline"},
      {"RaisingBadStr()", "python embedder failed: BadStr: <exception str() failed>"},
  };
  for (const Case& c : cases) {
    auto bridge = embedder(c.expression);
    ASSERT_TRUE(bridge);
    for (bool release : {false, true}) {
      auto vectors =
          with_lock_released_if(release, [&] { return bridge->embed({"a"}, EmbedKind::Document); });
      ASSERT_FALSE(vectors) << c.expression;
      EXPECT_EQ(vectors.error().kind, GraphErrorKind::Embedding);
      EXPECT_TRUE(starts_with(vectors.error().message, c.message))
          << c.expression << ": " << vectors.error().message;
      // The Python exception has been turned into the returned error and must not stay pending,
      // even for RaisingBadStr, where str() raises a second one.
      EXPECT_FALSE(PyErr_Occurred());
    }
  }
}

TEST_F(GraphEmbedder, DimensionIsReadOnceAsAnUnsignedInteger) {
  // The counter sits on the class, not the instance, so it can be read after embedder() has given
  // up its reference to the object.
  run("class Counted:\n"
      "    reads = 0\n"
      "    def dimension(self):\n"
      "        Counted.reads += 1\n"
      "        return 3\n",
      Py_file_input);
  auto bridge = embedder("Counted()");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->dimension(), 3u);
  EXPECT_EQ(bridge->dimension(), 3u);
  PyRef reads(eval("Counted.reads"));
  // Two dimension() calls above, but one read in Python: later calls use the stored number.
  EXPECT_EQ(PyLong_AsLong(reads.get()), 1);

  // Unlike embed, from_object reports failure as a pending Python exception. A negative dimension
  // overflows the unsigned type, and 2.0 is refused, not truncated.
  struct Case {
    const char* expression;
    PyObject* type;
  } cases[] = {
      {"object()", PyExc_AttributeError},
      {"type('D', (), {'dimension': -1})()", PyExc_OverflowError},
      {"type('D', (), {'dimension': 2.0})()", PyExc_TypeError},
  };
  for (const Case& c : cases) {
    PyRef object(eval(c.expression));
    EXPECT_FALSE(PyEmbedder::from_object(object.get())) << c.expression;
    // Besides checking the type, this clears the exception before the next expression is
    // evaluated.
    take_error(c.type);
  }
}

}  // namespace
}  // namespace spindrel_py::graph
