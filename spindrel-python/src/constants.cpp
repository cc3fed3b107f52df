/*
 * Answers seven Python calls that take no arguments, from three sources: constants defined here, a
 * process-wide atomic counter, and queries to the native libraries. Each function ignores its two
 * parameters and returns a new Python object. The method definitions pair the functions with their
 * Python names, and constant_functions hands out pointers to those definitions for registration.
 * The interpreter lock is released just for the CUDA query.
 */
#include "spindrel-python/src/constants.h"

#include "mirldb-gpu/src/availability.h"
#include "spindrel/src/lib.h"
#include "spindrel/src/scan_kernels.h"

namespace spindrel_py {
namespace {

// These three values are written by hand and returned to Python unchanged; nothing in this file
// derives them from the build or from stored data.
constexpr const char* kNativeCoreVersion = "2.1.0";
constexpr long kNativeCoreAbiVersion = 8;
constexpr long kStorageSchemaVersion = 1;

PyObject* blocks_skipped_by_mask(PyObject*, PyObject*) {
  // Relaxed order is enough because the counter guards no other data. A value read while searches
  // run on other threads is a snapshot that may be out of date at once.
  return PyLong_FromUnsignedLongLong(
      spindrel::BLOCKS_SKIPPED_BY_MASK.load(std::memory_order_relaxed));
}

PyObject* reset_blocks_skipped_by_mask(PyObject*, PyObject*) {
  // This is a plain store, not an exchange, so counts added since the last sample are lost. If a
  // caller reads 40 and another thread adds 2 before the reset, those 2 are never seen.
  spindrel::BLOCKS_SKIPPED_BY_MASK.store(0, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* native_core_version(PyObject*, PyObject*) {
  return PyUnicode_FromString(kNativeCoreVersion);
}

PyObject* native_build_profile(PyObject*, PyObject*) {
  // The profile is asked of the kernels themselves, so the answer describes their build and not
  // that of this binding file.
  return PyUnicode_FromString(spindrel::search::kernels::build_profile());
}

PyObject* native_core_abi_version(PyObject*, PyObject*) {
  return PyLong_FromLong(kNativeCoreAbiVersion);
}

PyObject* storage_schema_version(PyObject*, PyObject*) {
  return PyLong_FromLong(kStorageSchemaVersion);
}

PyObject* cuda_runtime_available(PyObject*, PyObject*) {
  // Declared outside the block so that the answer outlives ReleaseGil, and the Python bool is made
  // after the lock is held again.
  bool available;
  {
    // The first call may load the driver library; others wait for it.
    ReleaseGil unlocked;
    available = mirldb::gpu::cuda_runtime_available();
  }
  return PyBool_FromLong(available);
}

PyMethodDef kBlocksSkipped = {
    "blocks_skipped_by_mask", blocks_skipped_by_mask, METH_NOARGS,
    "blocks_skipped_by_mask($module, /)\n--\n\n"
    "Returns the process-global count of SIMD blocks skipped by the mask path.\n\n"
    "The counter is meant for benchmarking. Sample it before and after a workload:\n"
    "searches from every thread in the process add to it."};

PyMethodDef kResetBlocksSkipped = {
    "reset_blocks_skipped_by_mask", reset_blocks_skipped_by_mask, METH_NOARGS,
    "reset_blocks_skipped_by_mask($module, /)\n--\n\n"
    "Resets the process-global SIMD mask block-skip counter used for benchmarking.\n\n"
    "The reset affects every thread of the process, so the counter must not serve\n"
    "as a per-request production metric."};

PyMethodDef kNativeCoreVersionDef = {"native_core_version", native_core_version, METH_NOARGS,
                                     "native_core_version($module, /)\n--\n\n"};

PyMethodDef kNativeBuildProfileDef = {
    "native_build_profile", native_build_profile, METH_NOARGS,
    "native_build_profile($module, /)\n--\n\n"
    "Reports the build profile with which the native code was compiled.\n\n"
    "Debug kernels are about 100 times slower and otherwise cannot be told apart\n"
    "at run time."};

PyMethodDef kNativeCoreAbiVersionDef = {"native_core_abi_version", native_core_abi_version,
                                        METH_NOARGS, "native_core_abi_version($module, /)\n--\n\n"};

PyMethodDef kStorageSchemaVersionDef = {"storage_schema_version", storage_schema_version,
                                        METH_NOARGS, "storage_schema_version($module, /)\n--\n\n"};

PyMethodDef kCudaRuntimeAvailableDef = {"cuda_runtime_available", cuda_runtime_available,
                                        METH_NOARGS, "cuda_runtime_available($module, /)\n--\n\n"};

}  // namespace

// The pointers refer to static definitions, so they stay valid after the returned array is gone.
// The order must stay the one listed in the header.
std::array<PyMethodDef*, 7> constant_functions() {
  return {&kBlocksSkipped,          &kResetBlocksSkipped,      &kNativeCoreVersionDef,
          &kNativeBuildProfileDef,  &kNativeCoreAbiVersionDef, &kStorageSchemaVersionDef,
          &kCudaRuntimeAvailableDef};
}

}  // namespace spindrel_py
