// The seven argument-less module functions that report fixed facts about the
// native core and two process-wide values.
#pragma once

#include <array>

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// In registration order: blocks_skipped_by_mask, reset_blocks_skipped_by_mask,
// native_core_version, native_build_profile, native_core_abi_version,
// storage_schema_version, cuda_runtime_available.
std::array<PyMethodDef*, 7> constant_functions();

}  // namespace spindrel_py
