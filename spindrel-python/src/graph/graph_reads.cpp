// The `TemporalKnowledgeGraph` methods that only read the graph (entity and
// fact reads, traversals, semantic searches). Each takes the graph shared
// (`shared_args`); see graph_object.h for the shape of a method. Arguments
// are converted and parsed with the interpreter lock held, in signature
// order and then direction, predicate JSON and time scope, so that the
// first bad argument is the one reported; the graph work runs without it.
#include "mirldb-graph/src/entity_reads.h"
#include "mirldb-graph/src/semantic_queries.h"
#include "mirldb-graph/src/traversal.h"
#include "spindrel-python/src/graph/embedder.h"
#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {
namespace {

using mirldb::graph::Direction;
using mirldb::graph::GraphStats;
using mirldb::graph::ScoredEntities;
using mirldb::graph::ScoredFacts;
using mirldb::graph::SemanticQuery;
using mirldb::json::Value;

// A parameter without this kind is required, like the `id` of `get_entity`. An optional one that
// is left out reaches its converter as a null object, and the converter then supplies the default.
constexpr Param::Kind kOptional = Param::Kind::kOptional;

// Text left out keeps its default; given, it must be a str.
auto text_or(std::string_view fallback) {
  // The view itself is captured, not the characters, so the text behind `fallback` must outlive
  // the converter. The callers here pass string literals.
  return [fallback](PyObject* object, std::string_view arg) -> PyResult<std::string> {
    // Null means left out. An explicit None is an object and goes on to `to_str`, so None does not
    // ask for the default.
    if (object == nullptr) return std::string(fallback);
    ASSIGN_OR_RETURN(std::string_view text, to_str(object, arg));
    // The copy owns its characters, so values such as `seed_kind` can be read while the
    // interpreter lock is released, without relying on a Python object.
    return std::string(text);
  };
}

// Raises a Python exception for text that `parse_direction` refuses, so it must run with the
// interpreter lock held, before `graph_call`.
PyResult<Direction> direction_of(std::string_view text) {
  return graph_value(mirldb::graph::parse_direction(text));
}

// The unsigned constructor keeps counts above 2^63-1 positive. On failure Python has already set
// the exception, and the empty `Raised{}` only reports that.
PyResult<PyRef> int_value(std::uint64_t value) {
  PyRef object(PyLong_FromUnsignedLongLong(value));
  if (!object) return base::fail(Raised{});
  return object;
}

// Builds [(score, dict), ...] in the given order, each row through `build`;
// the score widened to a float.
template <typename Build>
auto scored_list(Build build) {
  // Returns the builder instead of running it: `graph_call` calls it once the lock is back.
  // `build` is captured by value, so the builder does not depend on this function's frame.
  return [build](const auto& scored) -> PyResult<PyRef> {
    PyRef list(PyList_New(0));
    if (!list) return base::fail(Raised{});
    // The first row that fails ends the build; `list` then drops its reference and the caller gets
    // the exception, not a shorter list.
    for (const auto& [score, row] : scored) {
      ASSIGN_OR_RETURN(PyRef dict, build(row));
      // Widening keeps the exact single precision value, so a score of 0.1f shows in Python as
      // 0.10000000149011612.
      PyRef number(PyFloat_FromDouble(static_cast<double>(score)));
      if (!number) return base::fail(Raised{});
      // The tuple and the list each take references of their own, so `number`, `dict` and `pair`
      // can release theirs at the end of every round.
      PyRef pair(PyTuple_Pack(2, number.get(), dict.get()));
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return base::fail(Raised{});
    }
    return list;
  };
}

PyResult<PyRef> stats_dict(const GraphStats& stats) {
  PyRef dict(PyDict_New());
  if (!dict) return base::fail(Raised{});
  const std::pair<const char*, std::uint64_t> items[] = {
      {"entities", stats.entities},
      {"facts", stats.facts},
      {"indexed_documents", stats.indexed_documents}};
  for (const auto& [key, value] : items) {
    ASSIGN_OR_RETURN(PyRef number, int_value(value));
    // Unlike `PyTuple_SetItem`, this call does not steal the reference; `number` still owns its
    // own and releases it when the round ends.
    if (PyDict_SetItemString(dict.get(), key, number.get()) < 0) return base::fail(Raised{});
  }
  return dict;
}

// The span owns nothing, so the vector must outlive it. An empty vector gives a present span of
// length 0, which the search can tell from an embedding left out.
std::optional<std::span<const float>> span_of(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// The same for text: the view points into the caller's string, and an empty string stays present
// instead of turning into an absent value.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

PyObject* entity_property_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    // Built on the first call and reused after that. The names must stand in the order of the
    // converters below and agree with the text in `kReadMethods`.
    static const Signature signature("entity_property_history", {{"id"}, {"key", kOptional}});
    auto taken = shared_args(self, signature, args, kwargs, to_id, to_optional_text);
    if (!taken) return nullptr;
    // These names refer into `taken`, which holds both the shared borrow and the converted values.
    // It lives until the lambda returns, so the graph stays borrowed during the graph call and
    // while the result is built.
    auto& [access, id, key] = *taken;
    TemporalGraph& graph = graph_of(self);
    return graph_call(
        [&] { return mirldb::graph::entity_property_history(graph.topology(), id, key); },
        property_version_list);
  });
}

// There are three outcomes: a graph error raises, a lookup that finds nothing gives None through
// `or_none`, and a hit becomes a dict.
PyObject* get_entity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("get_entity", {{"id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_id);
    if (!taken) return nullptr;
    auto& [access, id] = *taken;
    TemporalGraph& graph = graph_of(self);
    return graph_call([&] { return graph.topology().get_entity(id); }, or_none(entity_dict));
  });
}

PyObject* entities(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature(
        "entities", {{"entity_type", kOptional}, {"as_of_ms", kOptional},
                     {"all_time", kOptional}, {"strict_now", kOptional},
                     {"known_at_ms", kOptional}});
    auto taken = shared_args(self, signature, args, kwargs, to_optional_id, to_optional_time,
                             flag_or(false), flag_or(false), to_optional_time);
    if (!taken) return nullptr;
    auto& [access, entity_type, as_of_ms, all_time, strict_now, known_at_ms] = *taken;
    // Resolved before the graph call because a refused combination raises ValueError, which needs
    // the interpreter lock. With none of the four arguments given the scope is Current.
    auto scope = resolve_as_of(as_of_ms, all_time, strict_now, known_at_ms);
    if (!scope) return nullptr;
    TemporalGraph& graph = graph_of(self);
    // `entity_list` has one overload for a map and one for a vector, so its bare name cannot be
    // deduced as a template argument; the generic lambda picks the overload by the type of the
    // result.
    return graph_call(
        [&] { return mirldb::graph::list_entities(graph.topology(), entity_type, *scope); },
        [](const auto& listed) { return entity_list(listed); });
  });
}

PyObject* neighbors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature(
        "neighbors", {{"id"}, {"direction", kOptional}, {"relation", kOptional},
                      {"as_of_ms", kOptional}, {"all_time", kOptional},
                      {"strict_now", kOptional}, {"known_at_ms", kOptional}});
    auto taken =
        shared_args(self, signature, args, kwargs, to_id, text_or("out"), to_optional_id,
                    to_optional_time, flag_or(false), flag_or(false), to_optional_time);
    if (!taken) return nullptr;
    // The names bind by position. `all_time` and `strict_now` have the same type, as do the two
    // times, so swapping two of them here would still compile and would read the wrong scope.
    auto& [access, id, direction_text, relation, as_of_ms, all_time, strict_now, known_at_ms] =
        *taken;
    // The default here is "out", while `k_hop` and `search_subgraph` start from "both".
    auto direction = direction_of(direction_text);
    if (!direction) return nullptr;
    auto scope = resolve_as_of(as_of_ms, all_time, strict_now, known_at_ms);
    if (!scope) return nullptr;
    TemporalGraph& graph = graph_of(self);
    return graph_call(
        [&] {
          return graph.topology().facts_for({id}, *direction, relation, *scope);
        },
        fact_list);
  });
}

// This read takes no time arguments, so no scope is resolved. Its parameter is `entity_id`, not
// `id`, which matters to callers that pass it by keyword.
PyObject* history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("history", {{"entity_id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_id);
    if (!taken) return nullptr;
    auto& [access, entity_id] = *taken;
    TemporalGraph& graph = graph_of(self);
    return graph_call(
        [&] { return mirldb::graph::entity_fact_history(graph.topology(), entity_id); },
        fact_list);
  });
}

PyObject* stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("stats", {});
    // Even without parameters the call goes through `shared_args`: that refuses stray arguments
    // and takes the borrow, so the counts cannot be read while a mutation holds the graph.
    auto taken = shared_args(self, signature, args, kwargs);
    if (!taken) return nullptr;
    TemporalGraph& graph = graph_of(self);
    return graph_call([&] { return mirldb::graph::graph_stats(graph); }, stats_dict);
  });
}

PyObject* k_hop(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature(
        "k_hop", {{"seeds"}, {"k", kOptional}, {"direction", kOptional},
                  {"as_of_ms", kOptional}, {"all_time", kOptional}, {"strict_now", kOptional},
                  {"known_at_ms", kOptional}, {"predicate", kOptional}});
    // `seeds` must be a sequence other than a str, so `k_hop("ab")` is a TypeError and not a walk
    // from "a" and "b". A negative `k` is an OverflowError.
    auto taken = shared_args(self, signature, args, kwargs, to_id_list, u64_or(1),
                             text_or("both"), to_optional_time, flag_or(false), flag_or(false),
                             to_optional_time, to_optional_text);
    if (!taken) return nullptr;
    auto& [access, seeds, k, direction_text, as_of_ms, all_time, strict_now, known_at_ms,
           predicate_text] = *taken;
    auto direction = direction_of(direction_text);
    if (!direction) return nullptr;
    // There are two layers: the outer result says whether parsing worked, the inner optional
    // whether a predicate was given. Blank text leaves the inner one empty, while the text "null"
    // is a present JSON null.
    auto predicate = parse_optional_json(predicate_text, "predicate");
    if (!predicate) return nullptr;
    auto scope = resolve_as_of(as_of_ms, all_time, strict_now, known_at_ms);
    if (!scope) return nullptr;
    TemporalGraph& graph = graph_of(self);
    // Capturing by reference works because `graph_call` runs the lambda before it returns, while
    // `taken`, `direction`, `predicate` and `scope` are still alive. The lambda reads only C++
    // values, as it must without the interpreter lock.
    return graph_call(
        [&] {
          return mirldb::graph::k_hop_filtered(graph.topology(), seeds, k, *direction, *scope,
                                               *predicate);
        },
        subgraph_dict);
  });
}

// The two semantic reads take the same arguments but for the name of the kind
// filter; they differ only in the documents searched and how a hit reads.
template <auto Search, auto ToDict>
PyObject* semantic_read(PyObject* self, PyObject* args, PyObject* kwargs, const char* name,
                        const char* kind) {
  return graph_entry([&]() -> PyObject* {
    // Each instantiation of the template has its own static, filled from `name` and `kind` on its
    // first call only. Two methods sharing the same `Search` and `ToDict` would therefore also
    // share the first one's signature and error texts.
    static const Signature signature(
        name, {{"query", kOptional}, {"embedding", kOptional}, {"k", kOptional},
               {kind, kOptional}, {"as_of_ms", kOptional}, {"all_time", kOptional},
               {"strict_now", kOptional}, {"known_at_ms", kOptional}, {"predicate", kOptional}});
    // `query` and `embedding` are both optional and are not checked against each other here; the
    // search receives whichever were given.
    auto taken = shared_args(self, signature, args, kwargs, to_optional_text,
                             to_optional_f32_list, u64_or(10), to_optional_id, to_optional_time,
                             flag_or(false), flag_or(false), to_optional_time, to_optional_text);
    if (!taken) return nullptr;
    auto& [access, query, embedding, k, kind_value, as_of_ms, all_time, strict_now, known_at_ms,
           predicate_text] = *taken;
    auto predicate = parse_optional_json(predicate_text, "predicate");
    if (!predicate) return nullptr;
    auto scope = resolve_as_of(as_of_ms, all_time, strict_now, known_at_ms);
    if (!scope) return nullptr;
    TemporalGraph& graph = graph_of(self);
    return graph_call(
        [&] {
          // `SemanticQuery` is made from views into `query` and `embedding`, so both must stay
          // unchanged in `taken` until the search returns.
          return Search(graph, SemanticQuery{view_of(query), span_of(embedding)}, k, kind_value,
                        *scope, *predicate);
        },
        scored_list(ToDict));
  });
}

PyObject* semantic_entities(PyObject* self, PyObject* args, PyObject* kwargs) {
  return semantic_read<&mirldb::graph::semantic_entities_filtered, &entity_dict>(
      self, args, kwargs, "semantic_entities", "entity_type");
}

// `relation` stands fourth, where the entity search has `entity_type`, and reaches the search as
// the same `kind_value`.
PyObject* semantic_facts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return semantic_read<&mirldb::graph::semantic_facts_filtered, &fact_dict>(
      self, args, kwargs, "semantic_facts", "relation");
}

PyObject* search_subgraph(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature(
        "search_subgraph",
        {{"query", kOptional}, {"embedding", kOptional}, {"k", kOptional},
         {"hops", kOptional}, {"direction", kOptional}, {"entity_type", kOptional},
         {"relation", kOptional}, {"as_of_ms", kOptional}, {"all_time", kOptional},
         {"strict_now", kOptional}, {"known_at_ms", kOptional}, {"predicate", kOptional},
         {"seed_kind", kOptional}});
    // The converters must follow the signature one by one. `k` and `hops` are neighbours of one
    // type with defaults 5 and 1, and `entity_type` and `relation` are both optional ids, so the
    // compiler would not notice an exchange.
    auto taken = shared_args(self, signature, args, kwargs, to_optional_text,
                             to_optional_f32_list, u64_or(5), u64_or(1), text_or("both"),
                             to_optional_id, to_optional_id, to_optional_time, flag_or(false),
                             flag_or(false), to_optional_time, to_optional_text,
                             text_or("entity"));
    if (!taken) return nullptr;
    auto& [access, query, embedding, k, hops, direction_text, entity_type, relation, as_of_ms,
           all_time, strict_now, known_at_ms, predicate_text, seed_kind] = *taken;
    auto direction = direction_of(direction_text);
    if (!direction) return nullptr;
    auto predicate = parse_optional_json(predicate_text, "predicate");
    if (!predicate) return nullptr;
    auto scope = resolve_as_of(as_of_ms, all_time, strict_now, known_at_ms);
    if (!scope) return nullptr;
    TemporalGraph& graph = graph_of(self);
    return graph_call(
        [&] {
          // `seed_kind` goes on as plain text. Unlike `direction` it is not parsed beforehand, so
          // an error about it can only come back as a graph error, after the predicate and scope
          // have been accepted.
          return mirldb::graph::search_subgraph_filtered(
              graph, SemanticQuery{view_of(query), span_of(embedding)}, k, hops, *direction,
              entity_type, relation, *scope, *predicate, seed_kind);
        },
        subgraph_dict);
  });
}

PyObject* resolve_entity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return graph_entry([&]() -> PyObject* {
    static const Signature signature("resolve_entity",
                                     {{"name"}, {"k", kOptional}, {"predicate", kOptional}});
    // The name is taken as free text, not as an id: `text_or` has no check for NUL characters,
    // which `to_id` would refuse.
    auto taken = shared_args(self, signature, args, kwargs, text_or(""), u64_or(5),
                             to_optional_text);
    if (!taken) return nullptr;
    auto& [access, name, k, predicate_text] = *taken;
    auto predicate = parse_optional_json(predicate_text, "predicate");
    if (!predicate) return nullptr;
    TemporalGraph& graph = graph_of(self);
    return graph_call(
        [&] { return mirldb::graph::resolve_entity(graph, name, k, *predicate); },
        scored_list(entity_dict));
  });
}

// Python reads the part of each text before "--" as the signature that `help()` and `inspect`
// show. The defaults written there are display only; the real ones sit in the converters, so
// "k=10" and `u64_or(10)` must be changed together.
const PyMethodDef kReadMethods[] = {
    {"entity_property_history", with_keywords<entity_property_history>(), kArgs,
     "entity_property_history($self, id, key=None)\n--\n\n"
     "Versions of the entity's properties, oldest first (all keys in key order when key is "
     "None)."},
    {"get_entity", with_keywords<get_entity>(), kArgs,
     "get_entity($self, id)\n--\n\nThe entity with this id whatever its times, or None."},
    {"entities", with_keywords<entities>(), kArgs,
     "entities($self, entity_type=None, as_of_ms=None, all_time=False, strict_now=False, "
     "known_at_ms=None)\n--\n\nEntities visible in the time scope."},
    {"neighbors", with_keywords<neighbors>(), kArgs,
     "neighbors($self, id, direction=\"out\", relation=None, as_of_ms=None, all_time=False, "
     "strict_now=False, known_at_ms=None)\n--\n\nFacts touching the entity, by fact id."},
    {"history", with_keywords<history>(), kArgs,
     "history($self, entity_id)\n--\n\nEvery fact that ever touched the entity, oldest "
     "first."},
    {"stats", with_keywords<stats>(), kArgs,
     "stats($self)\n--\n\nRow counts and the number of indexed documents."},
    {"k_hop", with_keywords<k_hop>(), kArgs,
     "k_hop($self, seeds, k=1, direction=\"both\", as_of_ms=None, all_time=False, "
     "strict_now=False, known_at_ms=None, predicate=None)\n--\n\n"
     "The subgraph reached from the seeds within k levels."},
    {"semantic_entities", with_keywords<semantic_entities>(), kArgs,
     "semantic_entities($self, query=None, embedding=None, k=10, entity_type=None, "
     "as_of_ms=None, all_time=False, strict_now=False, known_at_ms=None, predicate=None)"
     "\n--\n\n(score, entity) pairs, best first; at most k."},
    {"semantic_facts", with_keywords<semantic_facts>(), kArgs,
     "semantic_facts($self, query=None, embedding=None, k=10, relation=None, as_of_ms=None, "
     "all_time=False, strict_now=False, known_at_ms=None, predicate=None)\n--\n\n"
     "(score, fact) pairs, best first; at most k."},
    {"search_subgraph", with_keywords<search_subgraph>(), kArgs,
     "search_subgraph($self, query=None, embedding=None, k=5, hops=1, direction=\"both\", "
     "entity_type=None, relation=None, as_of_ms=None, all_time=False, strict_now=False, "
     "known_at_ms=None, predicate=None, seed_kind=\"entity\")\n--\n\n"
     "Search hits expanded by hops levels."},
    {"resolve_entity", with_keywords<resolve_entity>(), kArgs,
     "resolve_entity($self, name, k=5, predicate=None)\n--\n\n"
     "(score, entity) pairs whose documents match the name, in any time scope."},
};

}  // namespace

// The span takes its length from the array, which has no closing null entry, so users must go by
// the size. The array is static, so the span stays valid for the life of the process.
std::span<const PyMethodDef> graph_read_methods() { return kReadMethods; }

}  // namespace spindrel_py::graph
