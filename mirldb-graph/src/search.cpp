/*
 * Builds the engine filter of a graph query and runs vector or text searches against the semantic
 * index. The filter is one "$and" list: the kind, an optional key, the scope's time clauses and
 * the caller's predicate, whose property names are first moved under their own prefix. The search
 * checks or produces the query vector, wraps the chosen engine call in one closure, and repeats
 * that call with a growing limit until enough distinct documents are found or the engine has no
 * more to give.
 */
#include "mirldb-graph/src/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "mirldb-core/src/engine/text_query.h"
#include "mirldb-core/src/engine/text_search.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-graph/src/index.h"
#include "mirldb-graph/src/predicate.h"

namespace mirldb::graph {
namespace {

// The engine refuses stored vectors at this magnitude; a query beyond it
// would overflow the scores into infinities and rank nothing meaningfully.
constexpr float kMaxQueryMagnitude = 1e16f;

json::Value pair_clause(std::string_view key, json::Value value) {
  return json::Value(json::Object{json::Member{std::string(key), std::move(value)}});
}

// Gives {key: {op: time_key}}; the operand is the text of a time key, not a number.
json::Value op_clause(std::string_view key, std::string_view op, const std::string& time_key) {
  return pair_clause(key, pair_clause(op, json::Value(time_key)));
}

// Appends to the caller's array, which asof_filter joins under "$and", so the clauses of one scope
// must all hold. Each overload mirrors the Visibility overload for the same scope in model.cpp;
// change both together. For "$gt" to admit open rows as that rule does, kOpenEndKey has to compare
// greater than the time keys in use.
struct ScopeClauses {
  json::Array& out;

  void operator()(const scope::Current&) const {
    out.push_back(pair_clause("expired_at", json::Value(kOpenEndKey)));
    out.push_back(pair_clause("invalid_at", json::Value(kOpenEndKey)));
  }
  void operator()(const scope::StrictNow& s) const {
    const std::string t = time_key(s.t);
    out.push_back(op_clause("valid_at", "$lte", t));
    out.push_back(op_clause("invalid_at", "$gt", t));
    out.push_back(op_clause("created_at", "$lte", t));
    out.push_back(op_clause("expired_at", "$gt", t));
  }
  void operator()(const scope::EventTime& s) const {
    const std::string a = time_key(s.a);
    out.push_back(op_clause("valid_at", "$lte", a));
    out.push_back(op_clause("invalid_at", "$gt", a));
  }
  void operator()(const scope::BiTemporal& s) const {
    const std::string a = time_key(s.a);
    const std::string k = time_key(s.k);
    out.push_back(op_clause("valid_at", "$lte", a));
    out.push_back(op_clause("created_at", "$lte", k));
    out.push_back(op_clause("expired_at", "$gt", k));
    // An open expired_at also passes "$gt" k, so the flag is needed to tell a row really closed
    // after k from one never closed. The first kind is admitted whatever its invalid_at; the
    // second must still have invalid_at after a. For k 100 and a 60, a row with invalid_at 50
    // passes with expired_at 200 but not with an open one.
    json::Array expired_after_k{pair_clause("expired_at_is_open", json::Value("false")),
                                op_clause("expired_at", "$gt", k)};
    json::Array either{pair_clause("$and", json::Value(std::move(expired_after_k))),
                       op_clause("invalid_at", "$gt", a)};
    out.push_back(pair_clause("$or", json::Value(std::move(either))));
  }
  void operator()(const scope::AllTime&) const {}
};

}  // namespace

namespace namespace_property_predicate {

// Recurses through "$and", "$or" and "$not" and rebuilds the predicate; an empty object is refused
// at any level it reaches. For example {"age": 3, "$not": {"x": 1}} becomes {"$not":
// {"property:x": 1}, "property:age": 3}.
base::Expected<json::Value, std::string> walk(const json::Value& predicate) {
  if (!predicate.is_object()) {
    return base::fail(std::string("property predicate must be an object"));
  }
  const json::Object& members = predicate.as_object();
  if (members.empty()) {
    return base::fail(std::string("property predicate must be a non-empty object"));
  }
  std::vector<const json::Member*> sorted;
  sorted.reserve(members.size());
  for (const json::Member& member : members) sorted.push_back(&member);
  // Output follows key order whatever order the caller wrote; the stable sort keeps members with a
  // repeated key in their given order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });

  json::Object out;
  for (const json::Member* member : sorted) {
    const std::string& key = member->key;
    if (key == "$and" || key == "$or") {
      if (!member->value.is_array()) {
        return base::fail(key + " requires a list of predicates");
      }
      json::Array rewritten;
      for (const json::Value& element : member->value.as_array()) {
        ASSIGN_OR_RETURN(json::Value inner, walk(element));
        rewritten.push_back(std::move(inner));
      }
      out.push_back(json::Member{key, json::Value(std::move(rewritten))});
    } else if (key == "$not") {
      ASSIGN_OR_RETURN(json::Value inner, walk(member->value));
      out.push_back(json::Member{key, std::move(inner)});
    } else if (!key.empty() && key.front() == '$') {
      return base::fail("unsupported property predicate operator " + quoted_form(key));
    } else {
      // The prefix keeps a property named "kind" or "type" from being read as the index's own key.
      // The value is copied untouched, so operators inside it, such as a comparison, are not
      // rewritten.
      out.push_back(json::Member{"property:" + key, member->value});
    }
  }
  return json::Value(std::move(out));
}

}  // namespace namespace_property_predicate

GraphResult<json::Value> asof_filter(std::string_view kind,
                                     const std::optional<std::pair<std::string, std::string>>& key,
                                     const TimeScope& scope, const json::Value* predicate) {
  json::Array clauses;
  clauses.push_back(pair_clause("kind", json::Value(kind)));
  if (key) clauses.push_back(pair_clause(key->first, json::Value(key->second)));
  std::visit(ScopeClauses{clauses}, scope);
  // The predicate is taken as the caller gave it and validated here, before the walk, which relies
  // on a validated shape.
  if (predicate != nullptr) {
    ASSIGN_OR_RETURN(json::Value validated, validate_property_predicate(*predicate));
    auto rewritten = namespace_property_predicate::walk(validated);
    if (!rewritten) return base::fail(GraphError::invalid_argument(rewritten.error()));
    clauses.push_back(std::move(*rewritten));
  }
  return pair_clause("$and", json::Value(std::move(clauses)));
}

GraphResult<std::vector<IndexHit>> SemanticIndex::search(
    std::optional<std::string_view> text, std::optional<std::span<const float>> vector,
    Embedder* embedder, std::uint64_t top_k, std::optional<json::Value> filter,
    std::string_view prefix) {
  const json::Value* filter_ptr = filter ? &*filter : nullptr;
  // Runs the query for `asked` hits; set up below.
  std::function<CoreResult<CoreSearchResults>(std::uint64_t)> query;
  // Declared outside the branches because the closure refers to the plan and to the floats held
  // here, and it still runs in the loop below.
  std::vector<std::vector<float>> embeddings;
  std::optional<engine::QueryPlan> plan;
  // A vector wins when both inputs are given; the text and the embedder are then ignored.
  if (vector) {
    if (vector->size() != dimension_) {
      return base::fail(GraphError::invalid_argument(
          "query embedding has dimension " + std::to_string(vector->size()) +
          " but the index is " + std::to_string(dimension_)));
    }
    for (float x : *vector) {
      if (!std::isfinite(x) || std::fabs(x) >= kMaxQueryMagnitude) {
        return base::fail(GraphError::invalid_argument(
            "query embedding contains a non-finite or out-of-range value"));
      }
    }
    query = [&](std::uint64_t asked) {
      return engine::query_vector(engine_, index_id_, *vector, asked, filter_ptr);
    };
  } else if (text) {
    if (embedder == nullptr) {
      return base::fail(GraphError::invalid_argument(
          "a text query needs an embedder (or pass a precomputed embedding)"));
    }
    const std::string_view mode = index_text_ ? engine::kHybridMode : engine::kVectorMode;
    ASSIGN_OR_RETURN(plan, engine::prepare_query_text(*text, mode));
    // If the plan needs no embedding, the embedder is not called and the engine gets an empty
    // optional.
    if (plan->requires_embedding) {
      ASSIGN_OR_RETURN(embeddings, embedder->embed({std::string(*text)}, EmbedKind::Query));
      RETURN_IF_ERROR(check_embedding_shape(embeddings));
    }
    std::optional<std::span<const float>> embedding;
    if (!embeddings.empty()) {
      // The same bounds as for a caller's vector, but reported as an embedding error because the
      // caller's input was not at fault.
      for (float x : embeddings.front()) {
        if (!std::isfinite(x) || std::fabs(x) >= kMaxQueryMagnitude) {
          return base::fail(GraphError::embedding(
              "embedder returned a non-finite or out-of-range value"));
        }
      }
      embedding = std::span<const float>(embeddings.front());
    }
    // The span is captured by value since the local optional ends with this branch; the floats it
    // views live on in embeddings.
    query = [&, embedding](std::uint64_t asked) {
      return engine::search_embedded_text(engine_, index_id_, *plan, embedding, asked, filter_ptr);
    };
  } else {
    return base::fail(
        GraphError::invalid_argument("provide a query string or a precomputed embedding"));
  }

  // The engine answers chunk by chunk, and a long text is several chunks:
  // each document is kept once, at its best hit. When repeats leave fewer
  // than top_k documents and the engine may hold more, it is asked again
  // for twice as many.
  std::vector<IndexHit> hits;
  // With top_k 3 and chunks from documents A, A, B, two documents remain, so 6 are asked for next.
  for (std::uint64_t asked = top_k;;) {
    ASSIGN_OR_RETURN(CoreSearchResults results, query(asked));
    const std::size_t answered = results.hits.size();
    // Each query starts again from the best hit, so the previous round's list is dropped rather
    // than extended.
    hits.clear();
    std::unordered_set<std::string> seen;
    for (CoreSearchHit& hit : results.hits) {
      if (hits.size() == top_k) break;
      // The set stores its own copy of the id, which leaves the original free to be moved on the
      // next line.
      if (!seen.insert(hit.document_id).second) continue;
      std::string id = std::move(hit.document_id);
      if (id.size() >= prefix.size() && std::string_view(id).substr(0, prefix.size()) == prefix) {
        id.erase(0, prefix.size());
      }
      hits.push_back(IndexHit{std::move(id), hit.score});
    }
    // Stops when top_k is met, when fewer hits came back than asked for, which means the engine
    // has run out, or when doubling would overflow.
    if (hits.size() >= top_k || answered < asked || asked > UINT64_MAX / 2) break;
    asked *= 2;
  }
  return hits;
}

}  // namespace mirldb::graph
