// The `TemporalKnowledgeGraph` methods that change the graph (entities,
// facts, episodes, persist and reindex) and the episode and fact reads that
// go with them. Writers take the graph exclusively (`exclusive_args`),
// readers shared; see graph_object.h for the shape of a method. The graph
// work itself is in mirldb-graph (mutation_ops.h, TemporalGraph::add_fact_inner).
#include "mirldb-graph/src/mutation_ops.h"
#include "spindrel-python/src/graph/embedder.h"
#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {
namespace {

using mirldb::graph::EntityUpsert;
using mirldb::graph::NewEpisode;
using mirldb::graph::NewFact;
using mirldb::graph::ReindexCounts;

// Free text (a label, a fact's text, an episode's body): any str.
PyResult<std::string> to_text(PyObject* object, std::string_view arg) {
  // On a failed conversion the macro returns the error to the caller at once, so the copy below is
  // only made from a text that was read.
  ASSIGN_OR_RETURN(std::string_view text, to_str(object, arg));
  // The view is copied into an owned string, so a request built from it does not lean on the
  // Python object while the graph works without the interpreter lock.
  return std::string(text);
}

// A list of ids whose default is the empty list: None and a lone str are
// refused like any other non-sequence.
PyResult<std::vector<std::string>> id_list_or_empty(PyObject* object, std::string_view arg) {
  // Null stands for an argument that was left out, which is the only way to get the default. None
  // is a real object and goes on to `to_id_list`, so leaving out `episodes` gives an empty list
  // while `episodes=None` is an error.
  if (object == nullptr) return std::vector<std::string>();
  return to_id_list(object, arg);
}

// A required time: an int; None is refused.
PyResult<TimeMs> to_time(PyObject* object, std::string_view arg) {
  // None has to be turned away before the optional converter sees it, because the dereference at
  // the end has no check of its own and reading an empty optional is undefined. Null is not
  // tested, so this converter suits required parameters only, such as `occurred_at` of
  // add_episode.
  if (object == Py_None) return base::fail(cast_error(arg, object, "int"));
  ASSIGN_OR_RETURN(std::optional<TimeMs> time, to_optional_time(object, arg));
  return *time;
}

// Turns the outcome of a graph call into a Python bool. It makes Python objects, so it must run
// with the interpreter lock held; callers pass it the finished result of `without_gil`, by which
// time the lock is back.
PyObject* py_bool(GraphResult<bool>&& result) {
  // This asks whether the call failed, not what it answered: a successful false passes the test
  // and reaches Python as False, while an error becomes an exception and a null return.
  if (!result) return failed(to_py_err(result.error()));
  return PyBool_FromLong(*result ? 1 : 0);
}

// The string counterpart of `py_bool`, with the same need for the interpreter lock.
PyObject* py_str(GraphResult<std::string>&& result) {
  if (!result) return failed(to_py_err(result.error()));
  // The length is passed explicitly, so a NUL byte inside the text does not cut it short. The
  // bytes must be UTF-8; otherwise Python sets a decoding error and returns null, which is passed
  // on as it is.
  return PyUnicode_FromStringAndSize(result->data(), static_cast<Py_ssize_t>(result->size()));
}

PyObject* persist(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("persist", {});
    // With no converters after `kwargs`, this refuses stray arguments against the empty signature
    // and takes the exclusive borrow. `taken` must stay in scope until the body returns, since it
    // holds that borrow during the work below.
    auto taken = exclusive_args(self, signature, args, kwargs);
    if (!taken) return nullptr;
    TemporalGraph& graph = graph_of(self);
    // Other Python threads run during this call, so the lambda may touch only native state. The
    // graph reference was fetched beforehand, and the borrow rather than the interpreter lock
    // keeps other users of the graph out.
    auto done = without_gil([&] { return mirldb::graph::persist_graph(graph); });
    if (!done) return failed(to_py_err(done.error()));
    Py_RETURN_NONE;
  });
}

// Takes the graph exclusively, runs the reindex without the interpreter lock, then reports the
// three counts as a dict built once the lock is held again.
PyObject* reindex(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("reindex", {});
    auto taken = exclusive_args(self, signature, args, kwargs);
    if (!taken) return nullptr;
    TemporalGraph& graph = graph_of(self);
    auto counts = without_gil([&] { return mirldb::graph::reindex_graph(graph); });
    if (!counts) return failed(to_py_err(counts.error()));
    // `PyRef` owns the dict while it is being filled, so each early return below drops it together
    // with the entries already added.
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Keys are inserted in this order and zero counts are kept, so counts of 3, 7 and 0 give
    // {"reindexed_entities": 3, "reindexed_facts": 7, "removed_orphans": 0}.
    const std::pair<const char*, std::uint64_t> items[] = {
        {"reindexed_entities", counts->reindexed_entities},
        {"reindexed_facts", counts->reindexed_facts},
        {"removed_orphans", counts->removed_orphans},
    };
    for (const auto& [key, value] : items) {
      PyRef number(PyLong_FromUnsignedLongLong(value));
      // PyDict_SetItemString takes a reference of its own instead of stealing this one, so
      // `number` still has to release its reference at the end of each pass. On failure Python has
      // already set the exception.
      if (!number || PyDict_SetItemString(dict.get(), key, number.get()) < 0) return nullptr;
    }
    // Hands the reference to the caller; returning `get()` instead would let `PyRef` destroy the
    // dict on the way out.
    return dict.release();
  });
}

// upsert_entity and upsert_entity_vec: the same call with or without the
// caller's vector.
PyObject* upsert(PyObject* self, PyObject* args, PyObject* kwargs, bool with_vector) {
  using P = Param::Kind;
  // Built once, on the first call, and reused. The order here must agree with the converters
  // passed to `exclusive_args`, with the names unpacked from its result and with the text
  // signature in `kMethods`; a parameter added in one place has to be added in all of them.
  static const Signature plain("upsert_entity",
                               {{"id"},
                                {"entity_type"},
                                {"label"},
                                {"properties", P::kOptional},
                                {"valid_at", P::kOptional},
                                {"invalid_at", P::kOptional},
                                {"property_sources", P::kOptional}});
  // `embedding` is a required fourth parameter, which moves each optional one along by a place:
  // `properties` is fourth in the plain form and fifth here.
  static const Signature vec("upsert_entity_vec",
                             {{"id"},
                              {"entity_type"},
                              {"label"},
                              {"embedding"},
                              {"properties", P::kOptional},
                              {"valid_at", P::kOptional},
                              {"invalid_at", P::kOptional},
                              {"property_sources", P::kOptional}});
  EntityUpsert request;
  std::optional<std::string> properties;
  std::optional<std::string> sources;
  // Each branch below has its own `taken`, which dies at the branch's closing brace. The borrow is
  // moved out to here so that the graph stays exclusively held through the parsing and the write
  // that follow both branches.
  std::optional<ExclusiveBorrow> access;
  if (with_vector) {
    // One converter per parameter, in signature order. For ("a", "person", "Ann", [0.5, 1.0]) the
    // first three are read as id, id and text, the fourth as floats, and the remaining four
    // converters see arguments that were left out.
    auto taken = exclusive_args(self, vec, args, kwargs, to_id, to_id, to_text, to_f32_list,
                                to_optional_text, to_optional_time, to_optional_time,
                                to_optional_text);
    if (!taken) return nullptr;
    // The names refer to the elements of `taken` itself, so the moves below empty it rather than
    // copy strings and vectors.
    auto& [borrow, id, type, label, vector, props, valid_at, invalid_at, source_text] = *taken;
    access.emplace(std::move(borrow));
    request.id = std::move(id);
    request.type = std::move(type);
    request.label = std::move(label);
    // Only this branch sets the vector; in the other the field keeps the value a fresh
    // `EntityUpsert` has.
    request.vector = std::move(vector);
    properties = std::move(props);
    request.valid_at = valid_at;
    request.invalid_at = invalid_at;
    sources = std::move(source_text);
  } else {
    auto taken = exclusive_args(self, plain, args, kwargs, to_id, to_id, to_text,
                                to_optional_text, to_optional_time, to_optional_time,
                                to_optional_text);
    if (!taken) return nullptr;
    auto& [borrow, id, type, label, props, valid_at, invalid_at, source_text] = *taken;
    access.emplace(std::move(borrow));
    request.id = std::move(id);
    request.type = std::move(type);
    request.label = std::move(label);
    properties = std::move(props);
    request.valid_at = valid_at;
    request.invalid_at = invalid_at;
    sources = std::move(source_text);
  }
  // Both property texts are parsed before the graph is touched, so malformed input ends the call
  // with a Python error and nothing written.
  auto parsed = parse_props(properties);
  if (!parsed) return nullptr;
  request.properties = std::move(*parsed);
  auto parsed_sources = parse_property_sources(sources);
  if (!parsed_sources) return nullptr;
  request.sources = std::move(*parsed_sources);
  TemporalGraph& graph = graph_of(self);
  // `request` is captured by reference, which works because `without_gil` finishes before this
  // function returns. The result is turned into a str only after the interpreter lock has been
  // taken back.
  return py_str(without_gil([&] { return mirldb::graph::upsert_entity(graph, request); }));
}

// `upsert` has no guard of its own, so both of its wrappers must go through `graph_entry`, which
// also raises an interrupt kept from the embedder.
PyObject* upsert_entity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* { return upsert(self, args, kwargs, false); });
}

PyObject* upsert_entity_vec(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* { return upsert(self, args, kwargs, true); });
}

// add_fact and add_fact_vec: the same call with or without the caller's vector.
PyObject* add(PyObject* self, PyObject* args, PyObject* kwargs, bool with_vector) {
  using P = Param::Kind;
  // `episodes` and `invalidates` are optional in a different sense from the rest: they may be left
  // out but not given as None, unlike `properties`, `valid_at` and `id`.
  static const Signature plain("add_fact", {{"src"},
                                            {"relation"},
                                            {"dst"},
                                            {"fact"},
                                            {"properties", P::kOptional},
                                            {"episodes", P::kOptional},
                                            {"valid_at", P::kOptional},
                                            {"invalidates", P::kOptional},
                                            {"id", P::kOptional}});
  static const Signature vec("add_fact_vec", {{"src"},
                                              {"relation"},
                                              {"dst"},
                                              {"fact"},
                                              {"embedding"},
                                              {"properties", P::kOptional},
                                              {"episodes", P::kOptional},
                                              {"valid_at", P::kOptional},
                                              {"invalidates", P::kOptional},
                                              {"id", P::kOptional}});
  NewFact request;
  std::optional<std::string> properties;
  std::optional<ExclusiveBorrow> access;
  if (with_vector) {
    // `relation` goes through the same `to_id` as `src` and `dst`, so it follows the rules for
    // ids; only `fact` is read as free text. Two neighbours of the same type, such as `src` and
    // `relation`, would compile if swapped, so the order needs care.
    auto taken = exclusive_args(self, vec, args, kwargs, to_id, to_id, to_id, to_text,
                                to_f32_list, to_optional_text, id_list_or_empty,
                                to_optional_time, id_list_or_empty, to_optional_id);
    if (!taken) return nullptr;
    auto& [borrow, src, relation, dst, text, vector, props, episodes, valid_at, invalidates,
           id] = *taken;
    // As in `upsert`, the borrow must outlive this branch; without the move the exclusive hold
    // would end before the fact is added.
    access.emplace(std::move(borrow));
    request.src = std::move(src);
    request.relation = std::move(relation);
    request.dst = std::move(dst);
    request.fact = std::move(text);
    request.vector = std::move(vector);
    properties = std::move(props);
    request.episodes = std::move(episodes);
    request.valid_at = valid_at;
    request.invalidates = std::move(invalidates);
    request.id = std::move(id);
  } else {
    auto taken = exclusive_args(self, plain, args, kwargs, to_id, to_id, to_id, to_text,
                                to_optional_text, id_list_or_empty, to_optional_time,
                                id_list_or_empty, to_optional_id);
    if (!taken) return nullptr;
    auto& [borrow, src, relation, dst, text, props, episodes, valid_at, invalidates, id] =
        *taken;
    access.emplace(std::move(borrow));
    request.src = std::move(src);
    request.relation = std::move(relation);
    request.dst = std::move(dst);
    request.fact = std::move(text);
    properties = std::move(props);
    request.episodes = std::move(episodes);
    request.valid_at = valid_at;
    request.invalidates = std::move(invalidates);
    request.id = std::move(id);
  }
  // Shared by both forms. A parse failure returns here, before `add_fact_inner` has been called,
  // and the borrow is released on the way out.
  auto parsed = parse_props(properties);
  if (!parsed) return nullptr;
  request.properties = std::move(*parsed);
  TemporalGraph& graph = graph_of(self);
  return py_str(without_gil([&] { return graph.add_fact_inner(request); }));
}

PyObject* add_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* { return add(self, args, kwargs, false); });
}

PyObject* add_fact_vec(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* { return add(self, args, kwargs, true); });
}

PyObject* get_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("get_fact", {{"id"}});
    // A shared borrow is enough for a read. It is the first element of `taken`, so although
    // `access` is not used by name below, it holds the graph until the body returns.
    auto taken = shared_args(self, signature, args, kwargs, to_id);
    if (!taken) return nullptr;
    auto& [access, id] = *taken;
    TemporalGraph& graph = graph_of(self);
    // The first callable does the lookup and the second turns what it found into a Python object,
    // `or_none` wrapping the converter for a lookup that may come back empty.
    return graph_call([&] { return graph.topology().get_fact(id); }, or_none(fact_dict));
  });
}

PyObject* invalidate_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("invalidate_fact",
                                     {{"id"}, {"invalid_at", Param::Kind::kOptional}});
    // A time left out is not replaced here by the current time or any other; the empty optional is
    // handed to the graph as it is.
    auto taken = exclusive_args(self, signature, args, kwargs, to_id, to_optional_time);
    if (!taken) return nullptr;
    auto& [access, id, invalid_at] = *taken;
    TemporalGraph& graph = graph_of(self);
    // The qualified name matters: a bare `invalidate_fact` would also find this wrapper, which has
    // the same name but takes Python objects.
    return py_bool(
        without_gil([&] { return mirldb::graph::invalidate_fact(graph, id, invalid_at); }));
  });
}

// remove_fact, remove_episode and remove_entity: one id in, a bool out.
template <GraphResult<bool> (*Remove)(TemporalGraph&, std::string_view)>
PyObject* remove_by_id(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    // Made afresh on each call, because the method name arrives as a run-time argument; the other
    // methods have a fixed name and keep theirs in a static.
    const Signature signature(name, {{"id"}});
    auto taken = exclusive_args(self, signature, args, kwargs, to_id);
    if (!taken) return nullptr;
    auto& [access, id] = *taken;
    TemporalGraph& graph = graph_of(self);
    // `Remove` is fixed at compile time by the template argument. It receives a view of the id,
    // whose storage stays in `taken` until after the call.
    return py_bool(without_gil([&] { return Remove(graph, id); }));
  });
}

// The name passed here is the one the signature is built with, so it should match the entry in
// `kMethods`, as in the two wrappers that follow.
PyObject* remove_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return remove_by_id<mirldb::graph::remove_fact>("remove_fact", self, args, kwargs);
}

PyObject* remove_episode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return remove_by_id<mirldb::graph::remove_episode>("remove_episode", self, args, kwargs);
}

PyObject* remove_entity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return remove_by_id<mirldb::graph::remove_entity>("remove_entity", self, args, kwargs);
}

PyObject* add_episode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    using P = Param::Kind;
    static const Signature signature("add_episode", {{"source"},
                                                     {"body"},
                                                     {"occurred_at"},
                                                     {"properties", P::kOptional},
                                                     {"mentions", P::kOptional},
                                                     {"id", P::kOptional}});
    // `occurred_at` uses `to_time`, so unlike the `valid_at` of a fact it must be an actual int.
    // `source` and `body` may be any str, while `mentions` must be a list of ids and is empty when
    // left out.
    auto taken = exclusive_args(self, signature, args, kwargs, to_text, to_text, to_time,
                                to_optional_text, id_list_or_empty, to_optional_id);
    if (!taken) return nullptr;
    auto& [access, source, body, occurred_at, properties, mentions, id] = *taken;
    // Parsing comes before the request is filled and before the graph is called, so bad properties
    // leave no partial episode behind.
    auto parsed = parse_props(properties);
    if (!parsed) return nullptr;
    NewEpisode request;
    request.id = std::move(id);
    request.source = std::move(source);
    request.body = std::move(body);
    request.occurred_at = occurred_at;
    request.properties = std::move(*parsed);
    request.mentions = std::move(mentions);
    TemporalGraph& graph = graph_of(self);
    return py_str(without_gil([&] { return mirldb::graph::add_episode(graph, request); }));
  });
}

PyObject* get_episode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("get_episode", {{"id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_id);
    if (!taken) return nullptr;
    auto& [access, id] = *taken;
    TemporalGraph& graph = graph_of(self);
    return graph_call([&] { return graph.topology().get_episode(id); }, or_none(episode_dict));
  });
}

PyObject* episodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("episodes", {});
    auto taken = shared_args(self, signature, args, kwargs);
    if (!taken) return nullptr;
    TemporalGraph& graph = graph_of(self);
    // The listing runs inside the callable, under the shared borrow, and `episode_list` then
    // converts the whole result.
    return graph_call([&] { return mirldb::graph::list_episodes(graph.topology()); },
                      episode_list);
  });
}

PyObject* facts_by_episode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("facts_by_episode", {{"id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_id);
    if (!taken) return nullptr;
    auto& [access, id] = *taken;
    TemporalGraph& graph = graph_of(self);
    // Qualified for the same reason as in `invalidate_fact`: the native function shares its name
    // with this wrapper.
    return graph_call([&] { return mirldb::graph::facts_by_episode(graph.topology(), id); },
                      fact_list);
  });
}

// There is no closing null entry: `method_table` in graph_object.cpp joins the groups and adds
// one, so this array cannot serve as a type's method table by itself. In each text, the part
// before "--" is what Python shows as the signature, and "..." marks a list that defaults to empty
// but refuses None.
const PyMethodDef kMethods[] = {
    {"persist", with_keywords<persist>(), kArgs, "persist($self)\n--\n\n"},
    {"reindex", with_keywords<reindex>(), kArgs, "reindex($self)\n--\n\n"},
    {"upsert_entity", with_keywords<upsert_entity>(), kArgs,
     "upsert_entity($self, id, entity_type, label, properties=None, valid_at=None, "
     "invalid_at=None, property_sources=None)\n--\n\n"},
    {"upsert_entity_vec", with_keywords<upsert_entity_vec>(), kArgs,
     "upsert_entity_vec($self, id, entity_type, label, embedding, properties=None, "
     "valid_at=None, invalid_at=None, property_sources=None)\n--\n\n"},
    {"add_fact", with_keywords<add_fact>(), kArgs,
     "add_fact($self, src, relation, dst, fact, properties=None, episodes=..., valid_at=None, "
     "invalidates=..., id=None)\n--\n\n"},
    {"add_fact_vec", with_keywords<add_fact_vec>(), kArgs,
     "add_fact_vec($self, src, relation, dst, fact, embedding, properties=None, episodes=..., "
     "valid_at=None, invalidates=..., id=None)\n--\n\n"},
    {"get_fact", with_keywords<get_fact>(), kArgs, "get_fact($self, id)\n--\n\n"},
    {"invalidate_fact", with_keywords<invalidate_fact>(), kArgs,
     "invalidate_fact($self, id, invalid_at=None)\n--\n\n"},
    {"remove_fact", with_keywords<remove_fact>(), kArgs, "remove_fact($self, id)\n--\n\n"},
    {"add_episode", with_keywords<add_episode>(), kArgs,
     "add_episode($self, source, body, occurred_at, properties=None, mentions=..., "
     "id=None)\n--\n\n"},
    {"remove_episode", with_keywords<remove_episode>(), kArgs,
     "remove_episode($self, id)\n--\n\n"},
    {"get_episode", with_keywords<get_episode>(), kArgs, "get_episode($self, id)\n--\n\n"},
    {"episodes", with_keywords<episodes>(), kArgs, "episodes($self)\n--\n\n"},
    {"facts_by_episode", with_keywords<facts_by_episode>(), kArgs,
     "facts_by_episode($self, id)\n--\n\n"},
    {"remove_entity", with_keywords<remove_entity>(), kArgs, "remove_entity($self, id)\n--\n\n"},
};

}  // namespace

// The span covers the whole array, which has static storage, so it stays valid for the life of the
// process. A method added to `kMethods` is picked up with no change here.
std::span<const PyMethodDef> graph_mutation_methods() { return kMethods; }

}  // namespace spindrel_py::graph
