// Late-interaction search: a query matrix of token vectors against the patch
// matrices that documents carry as multi-vector payloads, scored by MaxSim.
// Payloads are decoded on every call (nothing is cached), gathered into one
// flat patch list and scored in one parallel pass with the interpreter lock
// held throughout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"
#include "spindrel-python/src/engine/multivector_decode.h"
#include "spindrel-python/src/engine/query_methods.h"
#include "spindrel/src/maxsim.h"

namespace spindrel_py::engine {

namespace {

using mirldb::CoreError;
using mirldb::CoreResult;
using mirldb::CoreSearchHit;
using mirldb::CoreSearchResults;
using mirldb::engine::VectorOnlyIndex;

// Scores, best first; a NaN score ranks below every number, equal scores
// (and NaNs among themselves) by document id ascending.
bool ranks_before(const CoreSearchHit& a, const CoreSearchHit& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.document_id < b.document_id;
}

CoreResult<CoreSearchResults> search_multivector(const VectorOnlyIndex& index,
                                                 const float* query, std::size_t n_query,
                                                 std::size_t width, std::uint64_t top_k,
                                                 const mirldb::json::Value* filter) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const std::size_t dim = index.vector_dim();
  if (n_query == 0 || width != dim) {
    return base::fail(CoreError::invalid_argument("query dimension does not match index"));
  }
  ASSIGN_OR_RETURN(const auto admitted, index.resolve_filter(filter));

  std::vector<float> patches;
  std::vector<std::size_t> counts;
  std::vector<CoreSearchHit> hits;
  for (const std::string& document_id : admitted) {
    const auto document = index.documents.find(document_id);
    if (document == index.documents.end() || !document->second.multivec) continue;
    const auto& payload = *document->second.multivec;
    const std::size_t count = decode_patches(payload.dtype, payload.bytes, dim, patches);
    if (count == 0) continue;
    counts.push_back(count);
    hits.push_back({document_id, document_id, 0.0f, document->second.metadata});
  }
  CoreSearchResults results;
  if (hits.empty()) return results;

  auto scores = spindrel::maxsim::maxsim_scores(std::span<const float>(query, n_query * dim),
                                                n_query, dim, patches, counts);
  if (!scores) return base::fail(CoreError::internal(scores.error().message));
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = (*scores)[i];
  std::stable_sort(hits.begin(), hits.end(), ranks_before);
  results.total_considered = hits.size();
  if (hits.size() > top_k) hits.resize(static_cast<std::size_t>(top_k));
  results.hits = std::move(hits);
  return results;
}

PyObject* query_multivector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("query_multivector",
                                     {{"index_id"}, {"query"}, {"top_k"}, {"filter_json"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str, array_arg<float, 2>, to_u64,
                             filter_arg);
    if (!taken) return nullptr;
    auto& [access, index_id, query, top_k, filter_json] = *taken;
    const std::size_t n_query = query.rows();
    const std::size_t width = query.cols();
    if (n_query != 0 && width != 0 && !query.c_contiguous()) {
      return failed(not_contiguous_err("query"));
    }
    auto filter = native_optional_value(filter_json, "filter_json");
    if (!filter) return nullptr;
    const auto& indexes = native_of(self).engine.indexes;
    const auto found = indexes.find(index_id);
    if (found == indexes.end()) {
      return failed(raise_core(CoreError::invalid_argument("index not found")));
    }
    return json_result(search_multivector(found->second, query.data(), n_query, width, top_k,
                                          *filter ? &**filter : nullptr));
  });
}

const PyMethodDef kMultivectorMethods[] = {
    {"query_multivector", with_keywords(query_multivector), kArgs,
     "query_multivector($self, index_id, query, top_k, filter_json)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> multivector_query_methods() { return kMultivectorMethods; }

}  // namespace spindrel_py::engine
