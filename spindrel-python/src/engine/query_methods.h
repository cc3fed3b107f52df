// The searching and reading methods of `CoreEngine`, one group per file.
// Each table ends before the sentinel; the class's method table appends
// them after its own groups.
#pragma once

#include <span>

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::engine {

// query_vector, query_vector_array, query_vectors_batch,
// query_vectors_batch_array, query_vectors_batch_array_out.
std::span<const PyMethodDef> vector_query_methods();
// query_multivector.
std::span<const PyMethodDef> multivector_query_methods();
// prepare_query_text, search_embedded_text, search_embedded_text_array,
// search_embedded_text_batch.
std::span<const PyMethodDef> text_query_methods();
// get_document, get_document_text, get_document_texts, get_vectors,
// list_documents, document_token_lists.
std::span<const PyMethodDef> read_methods();

}  // namespace spindrel_py::engine
