/*
 * Fills a module object in stages: five type objects, then the functions, then whatever the cloud
 * and graph registrars add. Fetching a type can fail separately from registering it, so each
 * fetched type is tested before it is dereferenced. A failure returns -1 at once without undoing
 * earlier registrations, so a module that got -1 may be partly filled.
 */
#include "spindrel-python/src/module_body.h"

#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/cloud/cloud.h"
#include "spindrel-python/src/constants.h"
#include "spindrel-python/src/core_json_functions.h"
#include "spindrel-python/src/engine/appender_class.h"
#include "spindrel-python/src/engine/checkpointer_class.h"
#include "spindrel-python/src/engine/core_engine.h"
#include "spindrel-python/src/graph/module.h"
#include "spindrel-python/src/index/id_map_index.h"
#include "spindrel-python/src/index/rodir_ozire_index.h"
#include "spindrel-python/src/ingest_functions.h"
#include "spindrel-python/src/wal_segment_functions.h"

namespace spindrel_py {

int module_body(PyObject* module) {
  // Classes first, then the module functions, then the submodules.
  auto rodir_ozire_index = index::rodir_ozire_index_type();
  // An empty result has to leave here, because the next statement dereferences it. The other four
  // classes follow the same fetch, test, register pattern.
  if (!rodir_ozire_index) return -1;
  if (register_object(module, "RodirOzireIndex", *rodir_ozire_index) < 0) return -1;
  auto id_map_index = index::id_map_index_type();
  if (!id_map_index) return -1;
  if (register_object(module, "IdMapIndex", *id_map_index) < 0) return -1;
  auto core_engine = engine::core_engine_type();
  if (!core_engine) return -1;
  if (register_object(module, "CoreEngine", *core_engine) < 0) return -1;
  auto core_appender = engine::core_appender_type();
  if (!core_appender) return -1;
  if (register_object(module, "CoreAppender", *core_appender) < 0) return -1;
  auto core_checkpointer = engine::core_checkpointer_type();
  if (!core_checkpointer) return -1;
  if (register_object(module, "CoreCheckpointer", *core_checkpointer) < 0) return -1;
  // The definitions come as a list, so a function added to constant_functions is registered here
  // with no edit to this loop.
  for (PyMethodDef* def : constant_functions()) {
    if (register_function(module, def) < 0) return -1;
  }
  if (register_function(module, core_document_to_json_function()) < 0) return -1;
  if (register_function(module, round_trip_core_json_function()) < 0) return -1;
  if (register_function(module, plan_segment_documents_function()) < 0) return -1;
  if (register_function(module, build_embedded_documents_payload_function()) < 0) return -1;
  for (PyMethodDef* def : wal_segment_functions()) {
    if (register_function(module, def) < 0) return -1;
  }
  // Moving this call after the graph one would change the registration order.
  if (cloud::register_cloud(module) < 0) return -1;
  if (graph::register_module(module) < 0) return -1;
  return 0;
}

}  // namespace spindrel_py
