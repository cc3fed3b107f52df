// Module functions that expose ingest records without an engine or a store,
// so that one process can prepare documents for a store another one writes.
#pragma once

#include <array>

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// In registration order, each registered apart (other functions come between
// them): core_document_to_json, plan_segment_documents,
// build_embedded_documents_payload.
PyMethodDef* core_document_to_json_function();
PyMethodDef* plan_segment_documents_function();
PyMethodDef* build_embedded_documents_payload_function();

}  // namespace spindrel_py
