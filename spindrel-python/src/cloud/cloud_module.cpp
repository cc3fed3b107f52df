/*
 * Builds the `cloud` submodule and turns core values and errors into Python objects. Result
 * dictionaries are chained through DictBuilder: each value is converted to a PyRef, a failed
 * conversion arrives as null, and finish reports it at the end of the chain. The `Raised` result
 * carries no error of its own; it says that a Python exception is already pending. All of this
 * creates or changes Python objects, so it runs with the interpreter lock held, before or after
 * the core work.
 */
#include <string>

#include "base/src/utf8.h"
#include "mirldb-core/src/json/reader.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/cloud/cloud.h"

namespace spindrel_py::cloud {
namespace {

using mirldb::cloud::ArtifactStoreErrorKind;

constexpr const char* kSyncConflictErrorDoc =
    "A sync/restore refused because resolving it needs an explicit decision (diverged/unknown "
    "lineage, or a destination WAL holding acknowledged writes) \u2014 re-run with a force flag "
    "or checkpoint first. Subclasses RuntimeError, so pre-existing handlers keep working.";

// Holds one strong reference that is not given back, so the borrowed pointers handed out stay
// valid.
PyObject* sync_conflict_error_cell = nullptr;

}  // namespace

PyObject* sync_conflict_error_type() {
  if (sync_conflict_error_cell == nullptr) {
    // The name needs its dot: the part before it becomes the class's `__module__`, here "cloud".
    // If creation fails the cell stays null, and the next call tries again.
    sync_conflict_error_cell = PyErr_NewExceptionWithDoc(
        "cloud.SyncConflictError", kSyncConflictErrorDoc, PyExc_RuntimeError, nullptr);
  }
  return sync_conflict_error_cell;
}

Raised to_py_err(const mirldb::cloud::ArtifactStoreError& error) {
  PyObject* type = PyExc_RuntimeError;
  switch (error.kind()) {
    case ArtifactStoreErrorKind::NotFound: type = PyExc_FileNotFoundError; break;
    case ArtifactStoreErrorKind::Io: type = PyExc_OSError; break;
    case ArtifactStoreErrorKind::SyncRefused:
    case ArtifactStoreErrorKind::PendingWal:
      type = sync_conflict_error_type();
      // Creating the class has already set an exception, which stands in for the conflict error.
      if (type == nullptr) return {};
      break;
    // These kinds keep the RuntimeError chosen at the top.
    case ArtifactStoreErrorKind::PointerConflict:
    case ArtifactStoreErrorKind::Integrity:
    case ArtifactStoreErrorKind::Core:
    case ArtifactStoreErrorKind::Other: break;
  }
  // Operating-system texts and names may carry bytes that are not UTF-8.
  return raise(type, base::utf8_lossy(error.to_string()));
}

// The label opens the message: with "remote body" the text starts "remote body is not valid JSON:
// ". A failure raises at once, so call this before the interpreter lock is released.
PyResult<mirldb::json::Value> parse_body(std::string_view label, std::string_view text) {
  auto parsed = mirldb::json::parse(text);
  if (!parsed) {
    return base::fail(raise(PyExc_ValueError, std::string(label) + " is not valid JSON: " +
                                                  parsed.error().description));
  }
  return std::move(parsed).value();
}

DictBuilder& DictBuilder::set(const char* key, PyRef value) {
  if (failed_) return *this;
  // A null value is a conversion that failed with its exception set. PyDict_SetItemString takes
  // its own reference, and the one in `value` is released on return.
  if (!dict_ || !value || PyDict_SetItemString(dict_.get(), key, value.get()) < 0) failed_ = true;
  return *this;
}

// Gives the dictionary away, so call it once, as the last step of a chain. A failure in an earlier
// set surfaces only here, and the partly filled dictionary goes with the builder.
PyResult<PyRef> DictBuilder::finish() {
  if (failed_ || !dict_) return base::fail(Raised{});
  return std::move(dict_);
}

PyRef py_u64(std::uint64_t value) { return PyRef(PyLong_FromUnsignedLongLong(value)); }
PyRef py_optional_u64(const std::optional<std::uint64_t>& value) {
  // None, True and False are shared objects; borrow adds a reference, which the PyRef later gives
  // back.
  return value ? py_u64(*value) : PyRef::borrow(Py_None);
}
PyRef py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
// The bytes must be valid UTF-8: the strict decoder otherwise raises UnicodeDecodeError and
// returns null, which fails the whole dictionary. Error texts in to_py_err are made lossy
// beforehand instead.
PyRef py_str(std::string_view text) {
  return PyRef(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyRef py_optional_str(const std::optional<std::string>& text) {
  return text ? py_str(*text) : PyRef::borrow(Py_None);
}

PyResult<PyRef> transfer_dict(const mirldb::cloud::TransferReport& report) {
  return DictBuilder()
      .set("index_key", py_str(report.index_key))
      .set("generation", py_u64(report.generation))
      .set("artifacts_written", py_u64(report.artifacts_written))
      .set("artifacts_skipped", py_u64(report.artifacts_skipped))
      .set("bytes_written", py_u64(report.bytes_written))
      .set("pointer_published", py_bool(report.pointer_published))
      .finish();
}

// Extends the six transfer keys with two counts, so the result has eight keys and the counts come
// last.
PyResult<PyRef> pull_dict(const mirldb::cloud::PullOutcome& outcome) {
  ASSIGN_OR_RETURN(PyRef dict, transfer_dict(outcome.report));
  return DictBuilder(std::move(dict))
      .set("document_count", py_u64(outcome.opened.document_count))
      .set("chunk_count", py_u64(outcome.opened.chunk_count))
      .finish();
}

// An absent optional becomes None and not 0, so a caller can tell an unknown count from an empty
// index. The key itself is present either way.
PyResult<PyRef> status_dict(const mirldb::cloud::StatusReport& report) {
  return DictBuilder()
      .set("index_key", py_str(report.index_key))
      .set("local_generation", py_optional_u64(report.local_generation))
      .set("remote_generation", py_optional_u64(report.remote_generation))
      .set("local_document_count", py_optional_u64(report.local_document_count))
      .set("remote_document_count", py_optional_u64(report.remote_document_count))
      .set("local_chunk_count", py_optional_u64(report.local_chunk_count))
      .set("remote_chunk_count", py_optional_u64(report.remote_chunk_count))
      .set("artifacts_to_upload", py_u64(report.artifacts_to_upload))
      .set("bytes_to_upload", py_u64(report.bytes_to_upload))
      .set("ships_base", py_bool(report.ships_base))
      .set("in_sync", py_bool(report.in_sync))
      .set("sidecar_present", py_bool(report.sidecar_present))
      .set("sidecar_corrupt", py_bool(report.sidecar_corrupt))
      .set("base_generation", py_optional_u64(report.base_generation))
      .set("classification", py_optional_str(report.classification))
      .finish();
}

PyResult<PyRef> side_dict(const mirldb::cloud::ManagedSide& side) {
  return DictBuilder()
      .set("snapshot_id", py_str(side.snapshot_id))
      .set("logical_id", py_str(side.logical_id))
      .set("generation", py_u64(side.generation))
      .set("has_text", py_bool(side.has_text))
      .set("has_lexical", py_bool(side.has_lexical))
      .finish();
}

// No artifacts gives an empty list, not None. If one entry fails, the list built so far is dropped
// and nothing partial is returned.
PyResult<PyRef> artifact_list(const std::vector<mirldb::cloud::ArtifactRef>& artifacts) {
  PyRef list(PyList_New(0));
  if (!list) return base::fail(Raised{});
  for (const auto& artifact : artifacts) {
    ASSIGN_OR_RETURN(PyRef entry, DictBuilder()
                                      .set("name", py_str(artifact.name))
                                      .set("sha256", py_str(artifact.sha256))
                                      .set("size_bytes", py_u64(artifact.size_bytes))
                                      .set("kind", py_str(artifact.kind))
                                      .set("is_base", py_bool(artifact.is_base))
                                      .finish());
    if (PyList_Append(list.get(), entry.get()) < 0) return base::fail(Raised{});
  }
  return list;
}

// The new module's `__all__` gets 1 + 7 + 4 = 12 names, the exception first. The parent is touched
// last, so an earlier failure leaves it without a half-filled `cloud`.
int register_cloud(PyObject* parent) {
  PyRef module(PyModule_New("cloud"));
  if (!module) return -1;
  PyObject* error_type = sync_conflict_error_type();
  if (error_type == nullptr) return -1;
  if (register_object(module.get(), "SyncConflictError", error_type) < 0) return -1;
  // keys, status, push, pull, sync, verify, local_wal_ops, then the managed four.
  for (PyMethodDef* def : transfer_functions()) {
    if (register_function(module.get(), def) < 0) return -1;
  }
  for (PyMethodDef* def : managed_functions()) {
    if (register_function(module.get(), def) < 0) return -1;
  }
  return register_object(parent, "cloud", module.get());
}

}  // namespace spindrel_py::cloud
