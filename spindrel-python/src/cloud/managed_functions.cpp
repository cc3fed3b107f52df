// The managed-mode functions: plan, record base, pull requirements and
// materialize. Unlike the plain transfers they parse their JSON arguments
// before the interpreter lock is released.
#include <optional>
#include <string>
#include <vector>

#include "mirldb-cloud-core/src/managed.h"
#include "mirldb-core/src/json/writer.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/cloud/cloud.h"
#include "spindrel-python/src/engine/engine_object.h"

namespace spindrel_py::cloud {
namespace {

namespace core = mirldb::cloud;
using Kind = Param::Kind;
using mirldb::json::Value;

// A null object stands for an argument that was left out and means false; anything else, None
// included, goes to to_bool_flag.
PyResult<bool> optional_flag(PyObject* object, std::string_view arg) {
  if (object == nullptr) return false;
  return engine::to_bool_flag(object, arg);
}

// Reads a required string argument and parses it. `arg` goes to the string conversion and `label`
// into the JSON error, so the two messages can name the value differently.
PyResult<Value> body_arg(PyObject* object, std::string_view arg, std::string_view label) {
  ASSIGN_OR_RETURN(const std::string_view text, to_str(object, arg));
  return parse_body(label, text);
}

// Shared path of the functions that return core data: `work` runs without the interpreter lock and
// must touch no Python object, while `build` runs with the lock held and makes the Python result.
template <typename Work, typename Build>
PyResult<PyRef> run_released(Work&& work, Build&& build) {
  // The inner scope ends the release before the result is looked at, because both to_py_err and
  // `build` need the lock. The core result stays in this local while `build` reads it by
  // reference.
  auto result = [&] {
    ReleaseGil unlocked;
    return work();
  }();
  if (!result) return base::fail(to_py_err(result.error()));
  return build(*result);
}

// Five side keys followed by four more, nine in all. The body is serialized again from its parsed
// value in compact form, while pointer_document is passed on as the text it is.
PyResult<PyRef> local_dict(const core::ManagedLocal& local) {
  ASSIGN_OR_RETURN(PyRef head, side_dict(local.side));
  ASSIGN_OR_RETURN(PyRef artifacts, artifact_list(local.artifacts));
  return DictBuilder(std::move(head))
      .set("legacy_redacted_id", py_str(local.legacy_redacted_id))
      .set("body_json", py_str(mirldb::json::write_compact(local.body)))
      .set("pointer_document", py_str(local.pointer_document))
      .set("artifacts", std::move(artifacts))
      .finish();
}

// Fifteen status keys come first, then five of the plan, so the dictionary has twenty. The nested
// parts are built before the final chain, and a failure in one of them returns at once.
PyResult<PyRef> plan_dict(const core::ManagedPlan& plan) {
  ASSIGN_OR_RETURN(PyRef head, status_dict(plan.status));
  // `local`, `remote` and `base` start as None and are replaced only if the plan has that part, so
  // a caller finds all three keys whatever the plan holds. The assignment releases the reference
  // to None.
  PyRef local = PyRef::borrow(Py_None);
  if (plan.local.has_value()) {
    ASSIGN_OR_RETURN(local, local_dict(*plan.local));
  }
  PyRef remote = PyRef::borrow(Py_None);
  if (plan.remote.has_value()) {
    ASSIGN_OR_RETURN(remote, side_dict(*plan.remote));
  }
  PyRef base = PyRef::borrow(Py_None);
  if (plan.base.has_value()) {
    // A base has three keys only; the has_text and has_lexical of side_dict are not among them.
    ASSIGN_OR_RETURN(base, DictBuilder()
                               .set("snapshot_id", py_str(plan.base->snapshot_id))
                               .set("logical_id", py_str(plan.base->logical_id))
                               .set("generation", py_u64(plan.base->generation))
                               .finish());
  }
  return DictBuilder(std::move(head))
      .set("local", std::move(local))
      .set("remote", std::move(remote))
      .set("base", std::move(base))
      .set("base_is_current", py_bool(plan.base_is_current))
      .set("local_raw_snapshot_id", py_optional_str(plan.local_raw_snapshot_id))
      .finish();
}

PyResult<PyRef> plan_body(PyObject* args, PyObject* kwargs) {
  // The indexes into `bound` below follow this order, from 0 for dir to 5 for include_lexical. An
  // argument added in the middle shifts every later index.
  static const Signature kSignature(
      "managed_plan", {{"dir"}, {"key"}, {"remote_id"}, {"remote_body_json", Kind::kOptional},
                       {"include_text", Kind::kOptional}, {"include_lexical", Kind::kOptional}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string dir, to_path(bound[0], "dir"));
  ASSIGN_OR_RETURN(const std::string key, to_path(bound[1], "key"));
  // The view owns no text. The argument tuple and the keyword copy made by KeywordsCopied keep the
  // argument objects alive until the call returns, and so through the released section as well.
  ASSIGN_OR_RETURN(const std::string_view remote_id, to_str(bound[2], "remote_id"));
  ASSIGN_OR_RETURN(const std::optional<std::string_view> remote_text,
                   to_optional_str(bound[3], "remote_body_json"));
  core::TransferPolicy policy;
  // Both policy fields are overwritten, so an omitted flag means false whatever TransferPolicy
  // starts with.
  ASSIGN_OR_RETURN(policy.include_text, optional_flag(bound[4], "include_text"));
  ASSIGN_OR_RETURN(policy.include_lexical, optional_flag(bound[5], "include_lexical"));
  // Stays empty when there is no text. The JSON text `null` is different: it parses, and the
  // optional then holds a value. Parsing comes after all conversions, so a bad flag is reported
  // before bad JSON.
  std::optional<Value> remote_body;
  if (remote_text.has_value()) {
    ASSIGN_OR_RETURN(remote_body, parse_body("remote body", *remote_text));
  }
  return run_released(
      [&] { return core::managed_plan(dir, key, remote_id, remote_body, policy); },
      [](const core::ManagedPlan& plan) { return plan_dict(plan); });
}

PyResult<PyRef> record_base_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("managed_record_base",
                                    {{"dir"}, {"key"}, {"remote_id"}, {"body_json"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string dir, to_path(bound[0], "dir"));
  ASSIGN_OR_RETURN(const std::string key, to_path(bound[1], "key"));
  ASSIGN_OR_RETURN(const std::string_view remote_id, to_str(bound[2], "remote_id"));
  ASSIGN_OR_RETURN(const Value body, body_arg(bound[3], "body_json", "body"));
  // Releases the lock in the same way as run_released, but has no result to convert: success
  // returns None. The inner scope takes the lock back before an error is raised.
  auto result = [&] {
    ReleaseGil unlocked;
    return core::managed_record_base(dir, key, remote_id, body);
  }();
  if (!result) return base::fail(to_py_err(result.error()));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> requirements_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("managed_pull_requirements",
                                    {{"dir"}, {"key"}, {"body_json"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string dir, to_path(bound[0], "dir"));
  ASSIGN_OR_RETURN(const std::string key, to_path(bound[1], "key"));
  ASSIGN_OR_RETURN(const Value body, body_arg(bound[2], "body_json", "body"));
  // When nothing needs to be downloaded, the caller gets an empty list.
  return run_released([&] { return core::managed_pull_requirements(dir, key, body); },
                      [](const std::vector<core::ArtifactRef>& refs) { return artifact_list(refs); });
}

PyResult<PyRef> materialize_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature(
      "managed_materialize",
      {{"dir"}, {"key"}, {"remote_id"}, {"body_json"}, {"staging_dir"},
       {"discard_pending_wal", Kind::kOptional},
       {"expected_local_snapshot_id", Kind::kOptional}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string dir, to_path(bound[0], "dir"));
  ASSIGN_OR_RETURN(const std::string key, to_path(bound[1], "key"));
  ASSIGN_OR_RETURN(const std::string_view remote_id, to_str(bound[2], "remote_id"));
  // Only the type is checked here; the text is parsed after the remaining arguments. A wrong
  // staging_dir, flag or pin therefore raises before a body that is not valid JSON.
  ASSIGN_OR_RETURN(const std::string_view body_text, to_str(bound[3], "body_json"));
  ASSIGN_OR_RETURN(const std::string staging_dir, to_path(bound[4], "staging_dir"));
  ASSIGN_OR_RETURN(const bool discard_pending_wal, optional_flag(bound[5], "discard_pending_wal"));
  // Kept as an optional so that the core can tell a call without a pin from one that gives a pin,
  // whatever its text.
  ASSIGN_OR_RETURN(const std::optional<std::string_view> pin,
                   to_optional_str(bound[6], "expected_local_snapshot_id"));
  ASSIGN_OR_RETURN(const Value body, parse_body("body", body_text));
  // A core failure of kind SyncRefused or PendingWal reaches Python as SyncConflictError through
  // to_py_err. On success the result is the eight-key pull dictionary.
  return run_released(
      [&] {
        return core::managed_materialize(dir, key, remote_id, body, staging_dir,
                                         discard_pending_wal, pin);
      },
      [](const core::PullOutcome& outcome) { return pull_dict(outcome); });
}

// A call goes from KeywordsCopied through function_entry to the body. kArgs belongs with
// with_keywords, since the entry takes three arguments. The interpreter reads the docstring up to
// the `--` line as the call signature, so its parameters and defaults must be kept in step with
// the Signature in the body.
PyMethodDef kPlan = {
    "managed_plan", with_keywords<function_entry<plan_body>>(), kArgs,
    "managed_plan(dir, key, remote_id, remote_body_json=None, include_text=False, "
    "include_lexical=False)\n--\n\n"
    "Builds the decision context for one managed (`fennimar://`) index: local\n"
    "identity + pointer document + artifact inventory, the remote head parsed\n"
    "from `remote_body_json`, the sidecar base trusted against `remote_id`\n"
    "(compared verbatim), and the three-pointer classification. Read-only."};

PyMethodDef kRecordBase = {
    "managed_record_base", with_keywords<function_entry<record_base_body>>(), kArgs,
    "managed_record_base(dir, key, remote_id, body_json)\n--\n\n"
    "Records `body_json` as the sidecar base for `remote_id` (stored verbatim)\n"
    "after a successful managed transfer."};

PyMethodDef kRequirements = {
    "managed_pull_requirements", with_keywords<function_entry<requirements_body>>(), kArgs,
    "managed_pull_requirements(dir, key, body_json)\n--\n\n"
    "The artifacts a pull of `body_json` must download into staging: everything\n"
    "the remote body pins that `dir` does not already hold byte-identically."};

PyMethodDef kMaterialize = {
    "managed_materialize", with_keywords<function_entry<materialize_body>>(), kArgs,
    "managed_materialize(dir, key, remote_id, body_json, staging_dir, "
    "discard_pending_wal=False, expected_local_snapshot_id=None)\n--\n\n"
    "Restores a managed pull from `staging_dir` (holding `<sha256>` blob files)\n"
    "into `dir`, verifies the candidate opens through the engine BEFORE the\n"
    "pointer moves, and records the sidecar base against `remote_id`. Runs\n"
    "under the engine's single-writer lock; refuses when the destination WAL\n"
    "holds acknowledged operations unless `discard_pending_wal` (the\n"
    "force-pull semantics) truncates them. `expected_local_snapshot_id` pins\n"
    "the local state the caller classified (`\"\"` = classified as absent;\n"
    "`None` = no pin, the plain-pull semantics): a local commit landing after\n"
    "classification refuses with `SyncConflictError` instead of being\n"
    "overwritten. Returns the transfer report plus the opened document/chunk\n"
    "counts."};

}  // namespace

// Points at the static entries above, which the function objects refer to for as long as they
// live. The order here is the order of the names in the module's `__all__`, after the transfer
// functions.
std::array<PyMethodDef*, 4> managed_functions() {
  return {&kPlan, &kRecordBase, &kRequirements, &kMaterialize};
}

}  // namespace spindrel_py::cloud
