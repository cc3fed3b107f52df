// Python values in and out of the graph: argument converters, the JSON and
// time-scope parsers, the result dictionaries and the error mapping.
#include <chrono>
#include <string>

#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {
namespace {

using mirldb::json::Value;

// Missing text and whitespace-only text both count as not given, which lets the JSON parsers below
// treat them alike.
bool blank(const std::optional<std::string>& text) {
  return !text || mirldb::engine::is_blank_text(*text);
}

// The JSON reader's word for what it found, in type mismatches.
const char* found_kind(const Value& value) {
  switch (value.kind()) {
    case mirldb::json::Kind::kNull:
      return "null";
    case mirldb::json::Kind::kBool:
      return "a boolean";
    case mirldb::json::Kind::kString:
      return "a string";
    case mirldb::json::Kind::kArray:
      return "an array";
    case mirldb::json::Kind::kObject:
      return "a map";
    // All remaining kinds are reported as numbers, so a kind added to the reader that is not
    // numeric needs a case of its own.
    default:
      return "a number";
  }
}

// Sets one key of a dict being built; steals `value`.
PyResult<void> set_item(PyObject* dict, const char* key, PyResult<PyRef>&& value) {
  // Taking the whole result lets callers nest a builder in the call and check only once. Raised{}
  // says that a Python exception is already set, so it is passed on without raising another.
  if (!value) return base::fail(Raised{});
  if (!*value) return base::fail(Raised{});
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return base::fail(Raised{});
  return {};
}

PyResult<PyRef> str_value(std::string_view text) {
  // The explicit length keeps embedded null characters. The bytes are decoded as UTF-8, and
  // invalid text fails with Python's own decoding error.
  PyRef object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!object) return base::fail(Raised{});
  return object;
}

PyResult<PyRef> time_value(TimeMs time) {
  PyRef object(PyLong_FromLongLong(time));
  if (!object) return base::fail(Raised{});
  return object;
}

PyResult<PyRef> new_dict() {
  PyRef dict(PyDict_New());
  if (!dict) return base::fail(Raised{});
  return dict;
}

// Builds a list in the range's order by converting each item with `build`. The first failure ends
// it and releases the partly filled list, so callers see a complete list or an error.
template <typename Range, typename Build>
PyResult<PyRef> list_of(const Range& items, Build build) {
  PyRef list(PyList_New(0));
  if (!list) return base::fail(Raised{});
  for (const auto& item : items) {
    ASSIGN_OR_RETURN(PyRef built, build(item));
    // PyList_Append adds its own reference, so `built` still releases the one it holds at the end
    // of each pass.
    if (PyList_Append(list.get(), built.get()) < 0) return base::fail(Raised{});
  }
  return list;
}

}  // namespace

// Maps the graph's error kinds to Python exception types. Callers may catch ValueError and
// KeyError by type, so a kind moved between cases changes what they see; everything unlisted
// becomes a RuntimeError carrying the full to_string() text.
Raised to_py_err(const GraphError& error) {
  using mirldb::graph::GraphErrorKind;
  switch (error.kind) {
    case GraphErrorKind::InvalidArgument:
      return raise(PyExc_ValueError, error.message);
    case GraphErrorKind::NotFound:
      return raise(PyExc_KeyError, error.message);
    default:
      return raise(PyExc_RuntimeError, error.to_string());
  }
}

PyResult<std::string> to_id(PyObject* object, std::string_view arg) { return to_path(object, arg); }

PyResult<std::optional<std::string>> to_optional_id(PyObject* object, std::string_view arg) {
  // A null pointer and None both mean not given. An empty str is neither, so it goes on to to_id
  // like any other value.
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string id, to_id(object, arg));
  return std::optional<std::string>(std::move(id));
}

PyResult<std::optional<TimeMs>> to_optional_time(PyObject* object, std::string_view arg) {
  if (object == nullptr || object == Py_None) return std::optional<TimeMs>();
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats, so 1.5 is an error
  // and is not cut down to 1.
  PyRef index(PyNumber_Index(object));
  if (!index) return base::fail(name_argument_in_type_error(arg));
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is both a valid time and the API's failure value, so only a pending exception tells them
  // apart.
  if (value == -1 && PyErr_Occurred()) return base::fail(name_argument_in_type_error(arg));
  return std::optional<TimeMs>(static_cast<TimeMs>(value));
}

// Keeps the order and any duplicates of the input. One bad item fails the whole conversion, and
// the error names the argument as a whole, not the position of the item.
PyResult<std::vector<std::string>> to_id_list(PyObject* object, std::string_view arg) {
  std::vector<std::string> ids;
  RETURN_IF_ERROR(for_each_item(object, arg, [&](PyObject* item) -> PyResult<void> {
    ASSIGN_OR_RETURN(std::string id, to_id(item, arg));
    ids.push_back(std::move(id));
    return {};
  }));
  return ids;
}

PyResult<std::vector<std::string>> to_optional_id_list(PyObject* object, std::string_view arg) {
  // None turns into an empty list here, so the callee cannot tell it from []. to_optional_f32_list
  // below keeps the two apart.
  if (object == nullptr || object == Py_None) return std::vector<std::string>();
  return to_id_list(object, arg);
}

PyResult<std::vector<float>> to_f32_list(PyObject* object, std::string_view arg) {
  std::vector<float> values;
  RETURN_IF_ERROR(for_each_item(object, arg, [&](PyObject* item) -> PyResult<void> {
    // PyFloat_AsDouble also takes ints and objects with __float__. As with times, -1.0 may be a
    // real value, so the pending exception decides whether it failed.
    const double value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) return base::fail(name_argument_in_type_error(arg));
    values.push_back(narrow_to_f32(value));
    return {};
  }));
  return values;
}

PyResult<std::optional<std::vector<float>>> to_optional_f32_list(PyObject* object,
                                                                 std::string_view arg) {
  if (object == nullptr || object == Py_None) return std::optional<std::vector<float>>();
  ASSIGN_OR_RETURN(std::vector<float> values, to_f32_list(object, arg));
  return std::optional<std::vector<float>>(std::move(values));
}

PyResult<std::optional<std::string>> to_optional_text(PyObject* object, std::string_view arg) {
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string_view text, to_str(object, arg));
  // to_str gives only a view, so the text is copied to outlast the Python object.
  return std::optional<std::string>(std::string(text));
}

// Checks only that the text is JSON, not that it is an object. Blank text gives a default Value
// and never reaches the parser, which would otherwise have to judge an empty document.
PyResult<Value> parse_props(const std::optional<std::string>& text) {
  if (blank(text)) return Value();
  auto parsed = mirldb::json::parse(*text);
  if (!parsed) {
    return base::fail(
        raise(PyExc_ValueError, "properties must be JSON: " + parsed.error().description));
  }
  return std::move(*parsed);
}

PyResult<std::optional<Value>> parse_optional_json(const std::optional<std::string>& text,
                                                   std::string_view name) {
  // An empty optional means no text was given. The text "null" is different: it parses to a filled
  // optional that holds a JSON null.
  if (blank(text)) return std::optional<Value>();
  auto parsed = mirldb::json::parse(*text);
  if (!parsed) {
    return base::fail(raise(PyExc_ValueError,
                            std::string(name) + " must be JSON: " + parsed.error().description));
  }
  return std::optional<Value>(std::move(*parsed));
}

PyResult<mirldb::graph::PropertySources> parse_property_sources(
    const std::optional<std::string>& text) {
  ASSIGN_OR_RETURN(std::optional<Value> value, parse_optional_json(text, "property_sources"));
  mirldb::graph::PropertySources sources;
  // Blank text ends here with an empty map, while the text "null" goes on and is refused below as
  // "found null, expected a map".
  if (!value) return sources;
  // Words the mismatch for both checks below. For {"age": 5} the message ends in "found a number,
  // expected a string".
  auto refuse = [](const Value& found, const char* expected) {
    return base::fail(raise(PyExc_ValueError,
                            std::string("property_sources must map property names to episode "
                                        "ids: invalid type: found ") +
                                found_kind(found) + ", expected " + expected));
  };
  // The kind has to be settled before as_object() is called in the loop.
  if (!value->is_object()) return refuse(*value, "a map");
  // A repeated name counts once, with its last value, as the reader's maps do.
  for (const mirldb::json::Member* member : mirldb::json::members_in_key_order(value->as_object())) {
    if (!member->value.is_string()) return refuse(member->value, "a string");
    sources[member->key] = member->value.as_string();
  }
  return sources;
}

std::string props_to_string(const Value& value) { return mirldb::json::write_compact(value); }

// Picks one time scope from four arguments, with the order of the tests as the precedence. With
// as_of_ms 1000 and known_at_ms 2000 the result is BiTemporal{1000, 2000}, with only as_of_ms it
// is EventTime{1000}, and with nothing set it is Current.
PyResult<TimeScope> resolve_as_of(std::optional<TimeMs> as_of_ms, bool all_time, bool strict_now,
                                  std::optional<TimeMs> known_at_ms) {
  namespace scope = mirldb::graph::scope;
  // all_time wins over everything else: the other arguments are ignored, and even combinations
  // refused further down are accepted.
  if (all_time) return TimeScope(scope::AllTime{});
  if (strict_now) {
    if (as_of_ms || known_at_ms) {
      return base::fail(raise(PyExc_ValueError,
                              "strict_now cannot be combined with as_of_ms or known_at_ms"));
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // The clock is read once, here, so the scope carries a fixed moment. A clock set before 1970
    // gives a negative count, which is raised to 0.
    return TimeScope(scope::StrictNow{ms < 0 ? 0 : static_cast<TimeMs>(ms)});
  }
  if (known_at_ms) {
    // A known-at time alone is refused, because the two-time scope needs both values and none is
    // assumed for the missing one.
    if (!as_of_ms) {
      return base::fail(raise(PyExc_ValueError, "known_at_ms requires an event-time as_of_ms"));
    }
    return TimeScope(scope::BiTemporal{*as_of_ms, *known_at_ms});
  }
  if (as_of_ms) return TimeScope(scope::EventTime{*as_of_ms});
  return TimeScope(scope::Current{});
}

PyResult<PyRef> optional_str(const std::optional<std::string>& text) {
  // None is a shared object that this code does not own, so it goes through borrow, while the
  // PyRef constructor is used for new references.
  if (!text) return PyRef::borrow(Py_None);
  return str_value(*text);
}

PyResult<PyRef> optional_time(const std::optional<TimeMs>& time) {
  if (!time) return PyRef::borrow(Py_None);
  return time_value(*time);
}

// Every key is present in a finished dict: an unset time appears as None, so Python code can index
// without testing for the key. `d` is only a shortcut, and `dict` keeps ownership, so a failure at
// any key releases the partial dict.
PyResult<PyRef> entity_dict(const Entity& entity) {
  ASSIGN_OR_RETURN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  RETURN_IF_ERROR(set_item(d, "id", str_value(entity.id)));
  RETURN_IF_ERROR(set_item(d, "type", str_value(entity.type)));
  RETURN_IF_ERROR(set_item(d, "label", str_value(entity.label)));
  // Properties cross over as compact JSON text, not as a Python dict, so the reader has to decode
  // them.
  RETURN_IF_ERROR(set_item(d, "properties", str_value(props_to_string(entity.properties))));
  RETURN_IF_ERROR(set_item(d, "valid_at", optional_time(entity.valid_at)));
  RETURN_IF_ERROR(set_item(d, "invalid_at", optional_time(entity.invalid_at)));
  RETURN_IF_ERROR(set_item(d, "created_at", time_value(entity.created_at)));
  RETURN_IF_ERROR(set_item(d, "expired_at", optional_time(entity.expired_at)));
  return dict;
}

PyResult<PyRef> episode_dict(const Episode& episode) {
  ASSIGN_OR_RETURN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  RETURN_IF_ERROR(set_item(d, "id", str_value(episode.id)));
  RETURN_IF_ERROR(set_item(d, "source", str_value(episode.source)));
  RETURN_IF_ERROR(set_item(d, "body", str_value(episode.body)));
  // Both times of an episode are plain values, so neither of these keys is ever None.
  RETURN_IF_ERROR(set_item(d, "occurred_at", time_value(episode.occurred_at)));
  RETURN_IF_ERROR(set_item(d, "created_at", time_value(episode.created_at)));
  RETURN_IF_ERROR(set_item(d, "properties", str_value(props_to_string(episode.properties))));
  return dict;
}

PyResult<PyRef> fact_dict(const Fact& fact) {
  ASSIGN_OR_RETURN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  RETURN_IF_ERROR(set_item(d, "id", str_value(fact.id)));
  RETURN_IF_ERROR(set_item(d, "src", str_value(fact.src)));
  RETURN_IF_ERROR(set_item(d, "relation", str_value(fact.relation)));
  RETURN_IF_ERROR(set_item(d, "dst", str_value(fact.dst)));
  RETURN_IF_ERROR(set_item(d, "fact", str_value(fact.fact)));
  RETURN_IF_ERROR(set_item(d, "properties", str_value(props_to_string(fact.properties))));
  // The episode ids become a list of str in the order the fact holds them, and a fact without
  // episodes gets an empty list, not None.
  RETURN_IF_ERROR(set_item(d, "episodes", list_of(fact.episodes, [](const std::string& id) {
                             return str_value(id);
                           })));
  RETURN_IF_ERROR(set_item(d, "valid_at", optional_time(fact.valid_at)));
  RETURN_IF_ERROR(set_item(d, "invalid_at", optional_time(fact.invalid_at)));
  RETURN_IF_ERROR(set_item(d, "created_at", time_value(fact.created_at)));
  RETURN_IF_ERROR(set_item(d, "expired_at", optional_time(fact.expired_at)));
  RETURN_IF_ERROR(set_item(d, "reference_time", optional_time(fact.reference_time)));
  return dict;
}

PyResult<PyRef> property_version_dict(const EntityPropertyVersion& version) {
  ASSIGN_OR_RETURN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  RETURN_IF_ERROR(set_item(d, "entity_id", str_value(version.entity_id)));
  RETURN_IF_ERROR(set_item(d, "key", str_value(version.property_key)));
  // The value is JSON text even when it is a plain string, so red arrives with its quotes as "red"
  // and has to be decoded like any other value.
  RETURN_IF_ERROR(set_item(d, "value", str_value(props_to_string(version.value))));
  RETURN_IF_ERROR(set_item(d, "episode_id", optional_str(version.episode_id)));
  RETURN_IF_ERROR(set_item(d, "valid_at", optional_time(version.valid_at)));
  RETURN_IF_ERROR(set_item(d, "invalid_at", optional_time(version.invalid_at)));
  RETURN_IF_ERROR(set_item(d, "created_at", time_value(version.created_at)));
  RETURN_IF_ERROR(set_item(d, "expired_at", optional_time(version.expired_at)));
  return dict;
}

// The map's keys are dropped and only set the order of the list, which is ascending by key. The
// vector overload below keeps the order it is given.
PyResult<PyRef> entity_list(const std::map<std::string, Entity>& entities) {
  return list_of(entities, [](const auto& entry) { return entity_dict(entry.second); });
}

PyResult<PyRef> entity_list(const std::vector<Entity>& entities) {
  return list_of(entities, entity_dict);
}

PyResult<PyRef> fact_list(const std::vector<Fact>& facts) { return list_of(facts, fact_dict); }

PyResult<PyRef> episode_list(const std::vector<Episode>& episodes) {
  return list_of(episodes, episode_dict);
}

PyResult<PyRef> property_version_list(const std::vector<EntityPropertyVersion>& versions) {
  return list_of(versions, property_version_dict);
}

// Nests the other builders: the entity and fact lists hold the same dicts those functions produce
// alone, so a key added there shows up here too.
PyResult<PyRef> subgraph_dict(const Subgraph& subgraph) {
  ASSIGN_OR_RETURN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  RETURN_IF_ERROR(set_item(d, "entities", entity_list(subgraph.entities)));
  RETURN_IF_ERROR(set_item(d, "facts", fact_list(subgraph.facts)));
  RETURN_IF_ERROR(set_item(d, "seeds", list_of(subgraph.seeds, [](const auto& seed) {
                             // "s#" reads a pointer and a Py_ssize_t from the variable arguments,
                             // where nothing converts the type, so the cast of the size is
                             // required. Each seed becomes a (str, float) tuple.
                             PyRef pair(Py_BuildValue("(s#d)", seed.first.data(),
                                                      static_cast<Py_ssize_t>(seed.first.size()),
                                                      static_cast<double>(seed.second)));
                             // Both returns name PyResult<PyRef> because the lambda's return type
                             // is deduced and must be the same in each.
                             if (!pair) return PyResult<PyRef>(base::fail(Raised{}));
                             return PyResult<PyRef>(std::move(pair));
                           })));
  return dict;
}

}  // namespace spindrel_py::graph
