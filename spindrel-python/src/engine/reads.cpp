// Reads of what an index holds, without searching: document resources, stored
// texts, the paged listing, token lists and the dequantized chunk vectors.
// Absence is never an error here: a missing document reads as "null" or is
// left out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/batch_text.h"
#include "mirldb-core/src/engine/listing.h"
#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/records.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"
#include "spindrel-python/src/engine/query_methods.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreError;
using mirldb::CoreResult;
using mirldb::engine::CoreEngine;
using mirldb::engine::VectorOnlyIndex;
using mirldb::engine::is_blank_text;
namespace json = mirldb::json;
namespace records = mirldb::records;

// One chunk's vector as `get_vectors` returns it.
struct CoreStoredVector {
  // The document that owns the chunk, looked up from the chunk id when the result is built.
  std::string document_id;
  std::string chunk_id;
  std::vector<float> vector;

  // Used in the writing direction: `json_result` needs it to turn the rows of `get_vectors` into
  // JSON objects with these keys.
  static const records::RecordSpec<CoreStoredVector>& record_spec() {
    using T = CoreStoredVector;
    static const records::Field<T> kFields[] = {
        records::field<&T::document_id>("document_id"),
        records::field<&T::chunk_id>("chunk_id"),
        records::field<&T::vector>("vector"),
    };
    static const records::RecordSpec<T> kSpec{"struct CoreStoredVector", kFields};
    return kSpec;
  }
};

Raised index_not_found() { return raise_core(CoreError::invalid_argument("index not found")); }

// Returns a pointer into the engine's own map, or null for an unknown id. The pointer is good only
// while the caller holds its access to the engine.
const VectorOnlyIndex* find_index(const CoreEngine& engine, std::string_view index_id) {
  const auto found = engine.indexes.find(index_id);
  return found == engine.indexes.end() ? nullptr : &found->second;
}

// A Python string holding the JSON text `null`, not None, so callers can parse the reply like any
// other. The result is a new reference, or a null pointer if Python cannot allocate it.
PyObject* null_text() { return PyUnicode_FromStringAndSize("null", 4); }

// The shared prelude of the two single-document reads: the blank test comes
// before the index lookup.
PyResult<std::pair<const VectorOnlyIndex*, std::string_view>> single_document_args(
    PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature,
    std::optional<SharedBorrow>& access) {
  ASSIGN_OR_RETURN(auto taken, shared_args(self, signature, args, kwargs, to_str, to_str));
  auto& [borrow, index_id, document_id] = taken;
  // Moves the borrow into the caller's variable. Left in `taken`, it would end when this function
  // returns, while the caller still uses the returned index pointer.
  access.emplace(std::move(borrow));
  // As a result a blank document id is reported as such even when the index id is unknown too.
  if (is_blank_text(document_id)) {
    return base::fail(raise_core(CoreError::invalid_argument("document_id is required")));
  }
  const VectorOnlyIndex* index = find_index(native_of(self).engine, index_id);
  if (index == nullptr) return base::fail(index_not_found());
  // Both parts are borrowed: the index belongs to the engine and the id is a view, so neither may
  // outlive the call that supplied them.
  return std::pair{index, document_id};
}

PyObject* get_document(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("get_document", {{"index_id"}, {"document_id"}});
    // Declared before `found` and filled by the helper. It is destroyed after `found`, so the
    // engine stays borrowed for as long as the index pointer is in scope.
    std::optional<SharedBorrow> access;
    auto found = single_document_args(self, args, kwargs, signature, access);
    if (!found) return nullptr;
    const auto& [index, document_id] = *found;
    const auto document = index->documents.find(document_id);
    if (document == index->documents.end()) return null_text();
    auto text = json_str(
        json::write_compact(mirldb::engine::document_resource_payload(document_id,
                                                                      document->second)));
    if (!text) return nullptr;
    // Hands the reference over to the Python caller; without the release, the wrapper would drop
    // it on return.
    return text->release();
  });
}

PyObject* get_document_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("get_document_text", {{"index_id"}, {"document_id"}});
    std::optional<SharedBorrow> access;
    auto found = single_document_args(self, args, kwargs, signature, access);
    if (!found) return nullptr;
    const auto& [index, document_id] = *found;
    const auto document = index->documents.find(document_id);
    // A missing document and a document stored without text give the same reply. A stored empty
    // text is different and comes back as a quoted empty string.
    if (document == index->documents.end() || !document->second.text) return null_text();
    std::string out;
    // The reply is a JSON string, quoted and escaped, not the raw text, which is what keeps a text
    // reading "null" apart from the absent case.
    json::append_compact_string(out, *document->second.text);
    auto text = json_str(out);
    if (!text) return nullptr;
    return text->release();
  });
}

PyObject* get_document_texts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("get_document_texts",
                                     {{"index_id"}, {"document_ids_json"}});
    auto taken =
        shared_args(self, signature, args, kwargs, to_str, json_arg<std::vector<std::string>>);
    if (!taken) return nullptr;
    auto& [access, index_id, ids] = *taken;
    // The lookup runs without the interpreter lock, so it works on a copy of the id and not on a
    // view of the argument.
    const std::string owned_id(index_id);
    const CoreEngine& engine = native_of(self).engine;
    // Declared outside the block so the result outlives the unlocked section; the Python objects
    // are made from it only after the lock is back.
    CoreResult<std::map<std::string, std::string>> texts;
    {
      // Reacquires the lock when the block ends. No Python object may be touched inside it; the
      // shared borrow in `access` still covers the engine meanwhile.
      ReleaseGil unlocked;
      texts = mirldb::engine::get_document_texts(engine, owned_id, ids);
    }
    return json_result(std::move(texts));
  });
}

PyObject* list_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("list_documents",
                                     {{"index_id"}, {"filter_json"}, {"after"}, {"limit"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str, native_optional_value,
                             to_optional_str, to_optional_u64);
    if (!taken) return nullptr;
    auto& [access, index_id, filter, after, limit] = *taken;
    const std::string owned_id(index_id);
    std::optional<std::string> owned_after;
    // None leaves this empty and the listing has no starting id. An empty string is still passed
    // on as a given value.
    if (after) owned_after.emplace(*after);
    const CoreEngine& engine = native_of(self).engine;
    CoreResult<std::vector<json::Value>> listed;
    {
      ReleaseGil unlocked;
      // The filter pointer and the view of `owned_after` refer to locals of this lambda, which
      // outlive the unlocked call.
      listed = engine.list_documents(owned_id, filter ? &*filter : nullptr,
                                     owned_after ? std::optional<std::string_view>(*owned_after)
                                                 : std::nullopt,
                                     limit);
    }
    return json_result(std::move(listed));
  });
}

PyObject* document_token_lists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("document_token_lists", {{"index_id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id] = *taken;
    const VectorOnlyIndex* index = find_index(native_of(self).engine, index_id);
    if (index == nullptr) return failed(index_not_found());
    // Written straight from the records: a copy of every token list would
    // double the memory of a large index for nothing.
    std::string out = "{";
    // Puts commas between entries only: two documents a and b give `{"a":...,"b":...}`, and an
    // index with no documents gives `{}`.
    bool first = true;
    for (const auto& [document_id, record] : index->documents) {
      if (!first) out += ',';
      first = false;
      json::append_compact_string(out, document_id);
      out += ':';
      // Appends the record's token lists directly to `out`, so the complete reply exists once as a
      // native string before it becomes a Python one.
      records::append_json(out, record.chunk_tokens);
    }
    out += '}';
    auto text = json_str(out);
    if (!text) return nullptr;
    return text->release();
  });
}

// The chunk ids that `ids` name, in first-reached order: a document id names
// its chunks in stored order, otherwise an id may name one chunk.
CoreResult<std::vector<std::string>> requested_chunks(const VectorOnlyIndex& index,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::string> chunks;
  // Holds views, not copies. They point at strings in `index` or `ids`, which stay put during the
  // call; views into `chunks` would break when that vector grows and moves its strings.
  std::unordered_set<std::string_view> taken;
  const auto take = [&](const std::string& chunk_id) {
    // `insert` reports whether the id was new, so a repeat is dropped and the first position wins.
    if (taken.insert(chunk_id).second) chunks.push_back(chunk_id);
  };
  for (const std::string& id : ids) {
    // One blank id fails the whole request, even if earlier ids already named chunks.
    if (is_blank_text(id)) return base::fail(CoreError::invalid_argument("id is required"));
    // A document id takes precedence over a chunk id of the same name. If document d has chunks d0
    // and d1, the ids d1, d yield d1, d0: the chunk was reached first and is not repeated. An id
    // that is neither adds nothing.
    if (const auto document = index.documents.find(id); document != index.documents.end()) {
      for (const auto& chunk : document->second.chunks) take(chunk.chunk_id);
    } else if (index.chunk_documents.contains(id)) {
      take(id);
    }
  }
  return chunks;
}

CoreResult<std::vector<CoreStoredVector>> stored_vectors(const VectorOnlyIndex& index,
                                                         const std::vector<std::string>& ids) {
  ASSIGN_OR_RETURN(std::vector<std::string> chunks, requested_chunks(index, ids));
  std::vector<CoreStoredVector> out;
  // Returns before the native index is asked for, so a request that names nothing known gives an
  // empty list and cannot fail on that step.
  if (chunks.empty()) return out;
  ASSIGN_OR_RETURN(const mirldb::engine::SpindrelNativeIndex* native, index.spindrel_index());
  ASSIGN_OR_RETURN(auto vectors, native->reconstruct_chunks(chunks));
  out.reserve(vectors.size());
  for (auto& [chunk_id, vector] : vectors) {
    const auto document = index.chunk_documents.find(chunk_id);
    // A vector whose chunk has no owning document is left out, since its row could not name one.
    // The result can therefore be shorter than the list of requested chunks.
    if (document == index.chunk_documents.end()) continue;
    // The owner's id is copied because it belongs to the const index, while the chunk id and
    // vector are moved out of the local result. The lookup above must come first, as it still
    // needs `chunk_id`.
    out.push_back({document->second, std::move(chunk_id), std::move(vector)});
  }
  return out;
}

PyObject* get_vectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("get_vectors", {{"index_id"}, {"ids_json"}});
    auto taken =
        shared_args(self, signature, args, kwargs, to_str, json_arg<std::vector<std::string>>);
    if (!taken) return nullptr;
    auto& [access, index_id, ids] = *taken;
    const VectorOnlyIndex* index = find_index(native_of(self).engine, index_id);
    if (index == nullptr) return failed(index_not_found());
    // `index` points into the engine, so the vectors are gathered while `access` is held. The
    // interpreter lock is kept here as well, unlike in the reads that open a `ReleaseGil` block.
    return json_result(stored_vectors(*index, ids));
  });
}

const PyMethodDef kReadMethods[] = {
    {"get_document", with_keywords<get_document>(), kArgs,
     "get_document($self, index_id, document_id)\n--\n\n"},
    {"get_document_text", with_keywords<get_document_text>(), kArgs,
     "get_document_text($self, index_id, document_id)\n--\n\n"},
    {"get_document_texts", with_keywords<get_document_texts>(), kArgs,
     "get_document_texts($self, index_id, document_ids_json)\n--\n\n"},
    {"get_vectors", with_keywords<get_vectors>(), kArgs,
     "get_vectors($self, index_id, ids_json)\n--\n\n"},
    {"list_documents", with_keywords<list_documents>(), kArgs,
     "list_documents($self, index_id, filter_json, after, limit)\n--\n\n"},
    {"document_token_lists", with_keywords<document_token_lists>(), kArgs,
     "document_token_lists($self, index_id)\n--\n\n"},
};

}  // namespace

// Returns a view of the static table, so nothing has to be freed or kept alive by the caller.
std::span<const PyMethodDef> read_methods() { return kReadMethods; }

}  // namespace spindrel_py::engine
