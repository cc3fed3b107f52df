// Document writes: JSON documents, deletes and payload updates, and the
// array-input upserts whose vectors (and multi-vector patches) arrive as
// NumPy arrays beside a small JSON sidecar, so that no vector value is ever
// written as JSON text.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/records.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreVectorDocument;
using mirldb::Metadata;
using mirldb::engine::MultiVecRecord;
using mirldb::engine::TextChange;
namespace records = mirldb::records;

// One row of the sidecar of `upsert_vectors_array`.
struct VectorRowSidecar {
  std::string document_id;
  Metadata metadata;
  std::optional<std::string> text;

  // Names the JSON keys a row is read from and the members they fill. Both tables are
  // function-local statics, built once on the first call, so the returned reference stays valid
  // for the life of the process.
  static const records::RecordSpec<VectorRowSidecar>& record_spec() {
    using T = VectorRowSidecar;
    static const records::Field<T> kFields[] = {
        records::field<&T::document_id>("document_id"),
        records::field<&T::metadata>("metadata", records::Presence::kDefaulted,
                                     /*omittable_in_array=*/true),
        records::field<&T::text>("text", records::Presence::kOptional,
                                 /*omittable_in_array=*/true),
    };
    static const records::RecordSpec<T> kSpec{"struct VectorRowSidecar", kFields};
    return kSpec;
  }
};

// One row of the sidecar of `upsert_multivector`.
struct MultiVecSidecar {
  std::string document_id;
  Metadata metadata;
  // Handed to the stored record as given. This file does not compare it with the list of known
  // encodings.
  std::string dtype;
  // Also handed on as given; the split of the patch buffer depends on `nbytes` alone.
  std::uint64_t patch_count = 0;
  // Length of this row's slice of `patch_bytes`. Zero is accepted and gives the row an empty
  // slice.
  std::uint64_t nbytes = 0;

  // Unlike the plain array sidecar, this one has no text key, so `upsert_multivector` never sets
  // the text of the documents it builds.
  static const records::RecordSpec<MultiVecSidecar>& record_spec() {
    using T = MultiVecSidecar;
    static const records::Field<T> kFields[] = {
        records::field<&T::document_id>("document_id"),
        records::field<&T::metadata>("metadata", records::Presence::kDefaulted),
        records::field<&T::dtype>("dtype"),
        records::field<&T::patch_count>("patch_count"),
        records::field<&T::nbytes>("nbytes"),
    };
    static const records::RecordSpec<T> kSpec{"struct MultiVecSidecar", kFields};
    return kSpec;
  }
};

PyObject* upsert_vectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("upsert_vectors", {{"index_id"}, {"documents_json"}});
    // The converters follow the order of the names in the signature, after the leading `access`.
    // `access` stays alive to the end of the lambda, so exclusive use of the engine covers both
    // the write and the building of its JSON reply.
    auto taken = exclusive_args(self, signature, args, kwargs, to_str,
                                json_arg<std::vector<CoreVectorDocument>>);
    if (!taken) return nullptr;
    auto& [access, index_id, documents] = *taken;
    return json_result(native_of(self).engine.upsert_vectors(index_id, documents));
  });
}

PyObject* delete_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("delete_documents", {{"index_id"}, {"document_ids_json"}});
    // The ids arrive as one JSON array of strings, and are fully parsed before the engine is
    // touched.
    auto taken = exclusive_args(self, signature, args, kwargs, to_str,
                                json_arg<std::vector<std::string>>);
    if (!taken) return nullptr;
    auto& [access, index_id, ids] = *taken;
    return json_result(native_of(self).engine.delete_documents(index_id, ids));
  });
}

// Changes a document's metadata, text or both without taking a vector. Both JSON arguments are
// parsed before the engine call, so a malformed `text_json` cannot leave the metadata already
// changed.
PyObject* update_document_payload(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "update_document_payload",
        {{"index_id"}, {"document_id"}, {"metadata_json"}, {"text_json"}});
    auto taken = exclusive_args(self, signature, args, kwargs, to_str, to_str, to_optional_str,
                                to_optional_str);
    if (!taken) return nullptr;
    auto& [access, index_id, document_id, metadata_text, text_text] = *taken;

    std::optional<Metadata> metadata;
    // Python None leaves `metadata` empty, which reaches the engine as "no metadata given" and is
    // distinct from an empty JSON object.
    if (metadata_text) {
      auto parsed = native_from_json<Metadata>(*metadata_text);
      if (!parsed) return nullptr;
      metadata = std::move(*parsed);
    }
    // Three states: left out (None), cleared (JSON null), set (a JSON string).
    TextChange text = TextChange::unchanged();
    if (text_text) {
      // Two layers of optional: the outer one tells whether the parse worked, the inner one
      // whether the JSON was null. So `null` gives a filled outer and an empty inner value, hence
      // cleared, while `"hi"` fills both and sets the text to hi.
      auto parsed = native_from_json<std::optional<std::string>>(*text_text);
      if (!parsed) return nullptr;
      text = *parsed ? TextChange::set(std::move(**parsed)) : TextChange::cleared();
    }
    return json_result(native_of(self).engine.update_document_payload(
        index_id, std::string(document_id), std::move(metadata), text));
  });
}

// The checks the two array upserts share once the sidecar is read: one row
// per sidecar entry, and rows that have a width.
PyResult<void> check_rows(const ArrayView<float, 2>& vectors, std::size_t sidecar_rows) {
  // Must pass before any row is copied: the callers size their loops by the sidecar and index the
  // matrix with the same counter, so 3 entries against 2 rows would read past the matrix.
  if (sidecar_rows != vectors.rows()) {
    return base::fail(raise(PyExc_ValueError, "vector row count " +
                                                  std::to_string(vectors.rows()) +
                                                  " does not match sidecar length " +
                                                  std::to_string(sidecar_rows)));
  }
  // A matrix of shape (0, 0) with an empty sidecar passes, since it has no row that could lack a
  // width; shape (2, 0) is refused.
  if (vectors.rows() > 0 && vectors.cols() == 0) {
    return base::fail(raise(PyExc_ValueError, "vectors must have a non-zero dimension"));
  }
  return {};
}

// Copies row `i` into its own vector. The pointer arithmetic holds only for a C-contiguous matrix
// and `i` below the row count, both checked by the callers first. With 4 columns, row 2 is the
// floats at 8 to 11.
std::vector<float> row(const ArrayView<float, 2>& vectors, std::size_t i) {
  const float* begin = vectors.data() + i * vectors.cols();
  return std::vector<float>(begin, begin + vectors.cols());
}

PyObject* upsert_vectors_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("upsert_vectors_array",
                                     {{"index_id"}, {"vectors"}, {"sidecar_json"}});
    // The sidecar is taken as plain text here and parsed further down, so a matrix with an
    // unsuitable layout is refused before the JSON is read.
    auto taken =
        exclusive_args(self, signature, args, kwargs, to_str, array_arg<float, 2>, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id, vectors, sidecar_text] = *taken;

    if (!vectors.c_contiguous()) return failed(not_contiguous_err("vectors"));
    auto sidecar = native_from_json<std::vector<VectorRowSidecar>>(sidecar_text);
    if (!sidecar) return nullptr;
    if (!check_rows(vectors, sidecar->size())) return nullptr;

    // One document per sidecar entry, filled by position: entry `i` describes matrix row `i`, and
    // nothing else links the two.
    std::vector<CoreVectorDocument> documents(sidecar->size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      // A mutable reference, so that strings and metadata can be moved out instead of copied. The
      // sidecar entries must not be read again after this loop.
      VectorRowSidecar& entry = (*sidecar)[i];
      documents[i].document_id = std::move(entry.document_id);
      documents[i].metadata = std::move(entry.metadata);
      documents[i].text = std::move(entry.text);
      documents[i].vector = row(vectors, i);
    }
    // From here on the path is the same as for the JSON upsert: the engine receives ordinary
    // documents that own their vectors, not views of the array.
    return json_result(native_of(self).engine.upsert_vectors(index_id, documents));
  });
}

PyObject* upsert_multivector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "upsert_multivector", {{"index_id"}, {"vectors"}, {"patch_bytes"}, {"sidecar_json"}});
    // Two arrays come in: the float matrix with one row per document, and a flat byte array
    // holding the patches of all the documents end to end.
    auto taken = exclusive_args(self, signature, args, kwargs, to_str, array_arg<float, 2>,
                                array_arg<std::uint8_t, 1>, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id, vectors, patch_bytes, sidecar_text] = *taken;

    if (!vectors.c_contiguous()) return failed(not_contiguous_err("vectors"));
    // The slices below are taken by plain pointer offsets, which would pick up the wrong bytes
    // from a strided view.
    if (!patch_bytes.c_contiguous()) return failed(not_contiguous_err("patch_bytes"));
    auto sidecar = native_from_json<std::vector<MultiVecSidecar>>(sidecar_text);
    if (!sidecar) return nullptr;
    if (!check_rows(vectors, sidecar->size())) return nullptr;

    // The byte ranges tile the buffer in row order. A sum beyond 64 bits can
    // match no buffer.
    std::uint64_t total = 0;
    bool overflow = false;
    for (const MultiVecSidecar& entry : *sidecar) {
      // The builtin stores the wrapped sum and returns true on overflow. Without the flag, sizes
      // of 2^64 - 1 and 2 would wrap to 1 and appear to match a one-byte buffer. Once the flag is
      // set, `||` short-circuits and nothing more is added.
      overflow = overflow || __builtin_add_overflow(total, entry.nbytes, &total);
    }
    // For a one-dimensional uint8 array the row count is the length in bytes.
    const std::size_t buffer_len = patch_bytes.rows();
    if (overflow) {
      return failed(raise(PyExc_ValueError, "patch_bytes length " + std::to_string(buffer_len) +
                                                " does not match sidecar nbytes sum (the sum "
                                                "overflows 64 bits)"));
    }
    // Equality is required, not just enough bytes. It keeps each slice inside the buffer and
    // leaves no byte without an owner.
    if (total != buffer_len) {
      return failed(raise(PyExc_ValueError, "patch_bytes length " + std::to_string(buffer_len) +
                                                " does not match sidecar nbytes sum " +
                                                std::to_string(total)));
    }

    std::vector<CoreVectorDocument> documents(sidecar->size());
    // Parallel to `documents`: slot `i` belongs to document `i`. The loop fills each slot, even
    // for a row with zero patch bytes.
    std::vector<std::optional<MultiVecRecord>> patches(sidecar->size());
    const std::uint8_t* bytes = patch_bytes.data();
    // Start of the current row's slice, equal to the sum of `nbytes` over the rows before it.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      MultiVecSidecar& entry = (*sidecar)[i];
      documents[i].document_id = std::move(entry.document_id);
      documents[i].metadata = std::move(entry.metadata);
      documents[i].vector = row(vectors, i);
      MultiVecRecord patch;
      patch.dtype = std::move(entry.dtype);
      patch.patch_count = entry.patch_count;
      // Copies the slice, so the record does not depend on the NumPy buffer. With sizes 12 and 20
      // the rows take bytes 0 to 11 and 12 to 31, and `offset` ends at 32, the checked buffer
      // length.
      patch.bytes.assign(bytes + offset, bytes + offset + entry.nbytes);
      offset += entry.nbytes;
      patches[i] = std::move(patch);
    }
    return json_result(native_of(self).engine.upsert_vectors(index_id, documents, patches));
  });
}

// CPython takes the first docstring line, up to the `--` marker, as the method's text signature.
// The parameter names there need to stay in step with the `Signature` inside each method.
const PyMethodDef kWriteMethods[] = {
    {"upsert_vectors", with_keywords<upsert_vectors>(), kArgs,
     "upsert_vectors($self, index_id, documents_json)\n--\n\n"},
    {"upsert_vectors_array", with_keywords<upsert_vectors_array>(), kArgs,
     "upsert_vectors_array($self, index_id, vectors, sidecar_json)\n--\n\n"
     "Array-input fast path for vector upsert.\n\n"
     "`vectors` is a contiguous (n, dim) float32 matrix, one row per document, and\n"
     "`sidecar_json` a parallel JSON array of {document_id, metadata, text} objects\n"
     "without vector values."},
    {"upsert_multivector", with_keywords<upsert_multivector>(), kArgs,
     "upsert_multivector($self, index_id, vectors, patch_bytes, sidecar_json)\n--\n\n"
     "Array-input upsert for late-interaction documents.\n\n"
     "`vectors` is the pooled (n, dim) float32 matrix (the indexed coarse rows);\n"
     "`patch_bytes` is every document's encoded patch matrix concatenated into one\n"
     "one-dimensional uint8 array, partitioned by the sidecar `nbytes`; `sidecar_json`\n"
     "is a parallel list of {document_id, metadata, dtype, patch_count, nbytes}."},
    {"delete_documents", with_keywords<delete_documents>(), kArgs,
     "delete_documents($self, index_id, document_ids_json)\n--\n\n"},
    {"update_document_payload", with_keywords<update_document_payload>(), kArgs,
     "update_document_payload($self, index_id, document_id, metadata_json, text_json)\n--\n\n"},
};

}  // namespace

// The span covers a static array, so it stays valid after the call. The table has no terminating
// null entry of its own.
std::span<const PyMethodDef> write_methods() { return kWriteMethods; }

}  // namespace spindrel_py::engine
