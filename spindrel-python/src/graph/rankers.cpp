// The graph submodule's ranking functions over plain Python values: fusion
// of ranked lists, maximal marginal relevance, and the two rerankers by a
// per-id number. They touch no graph and keep the interpreter lock.
#include "spindrel-python/src/graph/rankers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spindrel-python/src/graph/graph_object.h"

namespace spindrel_py::graph {
namespace {

using Kind = Param::Kind;

// A stable merge sort in which `a` goes before `b` only when `before(a, b)`:
// with NaN scores `before` is no strict weak order, and this sort still
// gives a well-defined stable reordering.
template <typename T, typename Before>
void stable_sort_by(std::vector<T>& items, Before before) {
  std::vector<T> buffer(items.size());
  for (std::size_t width = 1; width < items.size(); width *= 2) {
    for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, items.size());
      const std::size_t hi = std::min(lo + 2 * width, items.size());
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t out = lo;
      while (i < mid && j < hi) {
        // Take from the right only when it strictly goes first.
        buffer[out++] = before(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
      }
      while (i < mid) buffer[out++] = std::move(items[i++]);
      while (j < hi) buffer[out++] = std::move(items[j++]);
    }
    items.swap(buffer);
  }
}

// A str's text, NULs and all (these functions only compare texts).
PyResult<std::string> to_text(PyObject* object, std::string_view arg) {
  ASSIGN_OR_RETURN(std::string_view text, to_str(object, arg));
  return std::string(text);
}

PyResult<std::vector<std::string>> to_text_list(PyObject* object, std::string_view arg) {
  std::vector<std::string> texts;
  RETURN_IF_ERROR(for_each_item(object, arg, [&](PyObject* item) -> PyResult<void> {
    ASSIGN_OR_RETURN(std::string text, to_text(item, arg));
    texts.push_back(std::move(text));
    return {};
  }));
  return texts;
}

PyResult<std::vector<std::vector<std::string>>> to_ranked_lists(PyObject* object,
                                                                std::string_view arg) {
  std::vector<std::vector<std::string>> lists;
  RETURN_IF_ERROR(for_each_item(object, arg, [&](PyObject* item) -> PyResult<void> {
    ASSIGN_OR_RETURN(std::vector<std::string> list, to_text_list(item, arg));
    lists.push_back(std::move(list));
    return {};
  }));
  return lists;
}

// float() of the value, narrowed to single precision; left out: `fallback`.
auto f32_or(float fallback) {
  return [fallback](PyObject* object, std::string_view arg) -> PyResult<float> {
    if (object == nullptr) return fallback;
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return base::fail(name_argument_in_type_error(arg));
    return narrow_to_f32(value);
  };
}

struct Candidate {
  std::string id;
  std::vector<float> vector;
};

PyResult<std::vector<Candidate>> to_candidates(PyObject* object, std::string_view arg) {
  std::vector<Candidate> candidates;
  RETURN_IF_ERROR(for_each_item(object, arg, [&](PyObject* item) -> PyResult<void> {
    if (!PyTuple_Check(item)) return base::fail(cast_error(arg, item, "PyTuple"));
    if (PyTuple_Size(item) != 2) {
      return base::fail(raise(PyExc_TypeError,
                              "argument '" + std::string(arg) + "': expected a tuple of length 2"
                              ", got one of length " + std::to_string(PyTuple_Size(item))));
    }
    Candidate candidate;
    ASSIGN_OR_RETURN(candidate.id, to_text(PyTuple_GetItem(item, 0), arg));
    ASSIGN_OR_RETURN(candidate.vector, to_f32_list(PyTuple_GetItem(item, 1), arg));
    candidates.push_back(std::move(candidate));
    return {};
  }));
  return candidates;
}

// A dict from str to an unsigned 64-bit int; a negative or too large value
// is the interpreter's OverflowError.
PyResult<std::unordered_map<std::string, std::uint64_t>> to_count_map(PyObject* object,
                                                                     std::string_view arg) {
  if (!PyDict_Check(object)) return base::fail(cast_error(arg, object, "PyDict"));
  // A value's `__index__` may change the caller's dict: walk a copy.
  PyRef copy(PyDict_Copy(object));
  if (!copy) return base::fail(Raised{});
  std::unordered_map<std::string, std::uint64_t> counts;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(copy.get(), &position, &key, &value)) {
    ASSIGN_OR_RETURN(std::string id, to_text(key, arg));
    ASSIGN_OR_RETURN(std::uint64_t count, to_u64(value, arg));
    counts[std::move(id)] = count;
  }
  return counts;
}

PyResult<PyRef> str_list(const std::vector<std::string>& texts) {
  PyRef list(PyList_New(0));
  if (!list) return base::fail(Raised{});
  for (const std::string& text : texts) {
    PyRef item(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return base::fail(Raised{});
  }
  return list;
}

// A vector's squared norm in single precision, summed from -0.0 in index
// order.
float squared_norm(const std::vector<float>& v) {
  float sum = -0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

// Cosine similarity in single precision: the dot product over the shorter
// length, each norm over its whole vector (given squared), sums from -0.0 in
// index order; 0 when either norm is 0.
float cosine(const std::vector<float>& a, float a_norm2, const std::vector<float>& b,
             float b_norm2) {
  float dot = -0.0f;
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) dot += a[i] * b[i];
  if (a_norm2 != 0.0f && b_norm2 != 0.0f) return dot / (std::sqrt(a_norm2) * std::sqrt(b_norm2));
  return 0.0f;
}

PyObject* rrf(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("rrf", {{"ranked_lists"}, {"k", Kind::kOptional}});
    auto taken = take_args(
        signature, args, kwargs, [] { return PyResult<bool>(true); }, to_ranked_lists,
        f32_or(1.0f));
    if (!taken) return nullptr;
    auto& [entered, lists, k] = *taken;

    std::unordered_map<std::string_view, std::size_t> slot;
    std::vector<std::pair<std::string_view, double>> sums;  // first-seen order
    const double k_wide = static_cast<double>(k);
    for (const std::vector<std::string>& list : lists) {
      for (std::size_t p = 0; p < list.size(); ++p) {
        auto [found, inserted] = slot.try_emplace(list[p], sums.size());
        if (inserted) sums.emplace_back(list[p], 0.0);
        sums[found->second].second += 1.0 / (static_cast<double>(p) + k_wide);
      }
    }
    stable_sort_by(sums, [](const auto& a, const auto& b) { return a.second > b.second; });

    PyRef result(PyList_New(0));
    if (!result) return nullptr;
    for (const auto& [id, sum] : sums) {
      PyRef pair(Py_BuildValue("(s#d)", id.data(), static_cast<Py_ssize_t>(id.size()),
                               static_cast<double>(narrow_to_f32(sum))));
      if (!pair || PyList_Append(result.get(), pair.get()) < 0) return nullptr;
    }
    return result.release();
  });
}

PyObject* maximal_marginal_relevance(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("maximal_marginal_relevance",
                                     {{"query"}, {"candidates"}, {"lambda", Kind::kOptional}});
    auto taken = take_args(
        signature, args, kwargs, [] { return PyResult<bool>(true); }, to_f32_list,
        to_candidates, f32_or(0.5f));
    if (!taken) return nullptr;
    auto& [entered, query, candidates, lambda] = *taken;

    // Each candidate's penalty is its greatest similarity to any candidate,
    // its own 0 included (so never negative); a NaN takes no part. Kept per
    // candidate, not as a matrix: n candidates cost n floats, not n * n.
    const std::size_t n = candidates.size();
    std::vector<float> norms(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = squared_norm(candidates[i].vector);
    std::vector<float> most_similar(n, 0.0f);
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const float s = cosine(candidates[i].vector, norms[i], candidates[j].vector, norms[j]);
        if (std::isnan(s)) continue;
        most_similar[i] = std::max(most_similar[i], s);
        most_similar[j] = std::max(most_similar[j], s);
      }
    }
    const float keep = -1.0f + lambda;
    const float query_norm2 = squared_norm(query);
    std::vector<std::pair<std::size_t, float>> scored;
    scored.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float relevance = cosine(query, query_norm2, candidates[i].vector, norms[i]);
      const float penalty_term = most_similar[i] * keep;
      const float relevance_term = relevance * lambda;
      scored.emplace_back(i, penalty_term + relevance_term);
    }
    stable_sort_by(scored, [](const auto& a, const auto& b) { return a.second > b.second; });

    std::vector<std::string> order;
    order.reserve(n);
    for (const auto& [i, score] : scored) order.push_back(candidates[i].id);
    return release_or_null(str_list(order));
  });
}

// Reorders `ids` stably by the key each id gets from `counts` (absent ids
// get `missing`), ascending or descending.
PyObject* rerank(PyObject* args, PyObject* kwargs, const Signature& signature,
                 std::uint64_t missing, bool descending) {
  auto taken = take_args(
      signature, args, kwargs, [] { return PyResult<bool>(true); }, to_text_list, to_count_map);
  if (!taken) return nullptr;
  auto& [entered, ids, counts] = *taken;
  std::vector<std::pair<std::uint64_t, std::string>> keyed;
  keyed.reserve(ids.size());
  for (std::string& id : ids) {
    const auto found = counts.find(id);
    keyed.emplace_back(found == counts.end() ? missing : found->second, std::move(id));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  std::vector<std::string> order;
  order.reserve(keyed.size());
  for (auto& [key, id] : keyed) order.push_back(std::move(id));
  return release_or_null(str_list(order));
}

PyObject* node_distance_reranker(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("node_distance_reranker", {{"ids"}, {"distances"}});
    // Ids without a distance go after every id with one.
    return rerank(args, kwargs, signature, std::numeric_limits<std::uint64_t>::max(), false);
  });
}

PyObject* episode_mentions_reranker(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("episode_mentions_reranker", {{"ids"}, {"mention_counts"}});
    return rerank(args, kwargs, signature, 0, true);
  });
}

PyMethodDef rrf_def = {"rrf", with_keywords<rrf>(), kArgs, "rrf(ranked_lists, k=1.0)\n--\n\n"};
PyMethodDef mmr_def = {"maximal_marginal_relevance", with_keywords<maximal_marginal_relevance>(),
                       kArgs, "maximal_marginal_relevance(query, candidates, lambda=0.5)\n--\n\n"};
PyMethodDef node_distance_def = {"node_distance_reranker", with_keywords<node_distance_reranker>(),
                                 kArgs, "node_distance_reranker(ids, distances)\n--\n\n"};
PyMethodDef episode_mentions_def = {
    "episode_mentions_reranker", with_keywords<episode_mentions_reranker>(), kArgs,
    "episode_mentions_reranker(ids, mention_counts)\n--\n\n"};

}  // namespace

std::array<PyMethodDef*, 4> ranking_functions() {
  return {&rrf_def, &mmr_def, &node_distance_def, &episode_mentions_def};
}

}  // namespace spindrel_py::graph
