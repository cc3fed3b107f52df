// The `cloud` submodule of `_spindrel`: push, pull, sync, status and verify
// of committed generations, and the managed-mode functions a Python service
// client drives. Every function converts its arguments, releases the
// interpreter lock for all of its core work and raises core failures
// through `to_py_err`.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "mirldb-cloud-core/src/error.h"
#include "mirldb-cloud-core/src/generation_inventory.h"
#include "mirldb-cloud-core/src/managed.h"
#include "mirldb-cloud-core/src/manifest_transfer.h"
#include "mirldb-cloud-core/src/status.h"
#include "mirldb-core/src/json/value.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::cloud {

// Adds the submodule "cloud" (its exception, then its eleven functions) to
// `parent`. Returns 0, or -1 with the exception set.
int register_cloud(PyObject* parent);

// The class `cloud.SyncConflictError` (a RuntimeError), created on first use
// and kept for the process. Borrowed; null with an exception set on failure.
PyObject* sync_conflict_error_type();

// Raises the Python exception of a cloud failure: NotFound as
// FileNotFoundError, Io as OSError, SyncRefused and PendingWal as
// SyncConflictError, the rest as RuntimeError; the text is the display text.
Raised to_py_err(const mirldb::cloud::ArtifactStoreError& error);

// ValueError "{label} is not valid JSON: {reader's text}".
PyResult<mirldb::json::Value> parse_body(std::string_view label, std::string_view text);

// Result dictionaries, keys in their documented order.
PyResult<PyRef> transfer_dict(const mirldb::cloud::TransferReport& report);
PyResult<PyRef> status_dict(const mirldb::cloud::StatusReport& report);
PyResult<PyRef> side_dict(const mirldb::cloud::ManagedSide& side);
PyResult<PyRef> artifact_list(const std::vector<mirldb::cloud::ArtifactRef>& artifacts);
// The pull result: the transfer dictionary plus the opened counts.
PyResult<PyRef> pull_dict(const mirldb::cloud::PullOutcome& outcome);

// Inserts into a dict in call order; the first failure is kept.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}
  DictBuilder& set(const char* key, PyRef value);
  // A dict taken over from a builder of the keys that come first.
  explicit DictBuilder(PyRef dict) : dict_(std::move(dict)) {}
  PyResult<PyRef> finish();

 private:
  PyRef dict_;
  bool failed_ = false;
};

PyRef py_u64(std::uint64_t value);
PyRef py_optional_u64(const std::optional<std::uint64_t>& value);
PyRef py_bool(bool value);
PyRef py_str(std::string_view text);
PyRef py_optional_str(const std::optional<std::string>& text);

// The function tables, in registration order.
std::array<PyMethodDef*, 7> transfer_functions();
std::array<PyMethodDef*, 4> managed_functions();

}  // namespace spindrel_py::cloud
