// keys, status, push, pull, sync, verify and local_wal_ops.
#include <optional>
#include <string>
#include <vector>

#include "mirldb-cloud-core/src/client_ops.h"
#include "mirldb-cloud-core/src/sync_commands.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/cloud/cloud.h"
#include "spindrel-python/src/engine/engine_object.h"

namespace spindrel_py::cloud {
namespace {

namespace core = mirldb::cloud;
using Kind = Param::Kind;

// A flag left out is false; True, False or a NumPy boolean scalar otherwise.
PyResult<bool> optional_flag(PyObject* object, std::string_view arg) {
  // The null test comes before the conversion, so to_bool_flag sees just the arguments the caller
  // actually passed.
  if (object == nullptr) return false;
  return engine::to_bool_flag(object, arg);
}

// Runs `work` with the interpreter lock released and raises its error, or
// hands its value to `build` with the lock held again.
template <typename Work, typename Build>
PyResult<PyRef> run_released(Work&& work, Build&& build) {
  // The lambda exists to bound the life of ReleaseGil: its destructor takes the lock back as the
  // lambda returns, before the result is looked at. While `work` runs, other Python threads may
  // run too, so it must touch no Python object and read native values alone. The callers here
  // capture std::string and plain flag values for that reason.
  auto result = [&] {
    ReleaseGil unlocked;
    return work();
  }();
  // Raising and building both create Python objects, which needs the lock. They therefore stand
  // after the lambda and must not be moved into it.
  if (!result) return base::fail(to_py_err(result.error()));
  return build(*result);
}

// The path is converted to a std::string before run_released, so the listing reads no Python
// memory while the lock is released. Each body below follows the same three steps: bind, convert
// to native values, then run.
PyResult<PyRef> keys_body(PyObject* args, PyObject* kwargs) {
  // Being a function-local static, the signature is built on the first call and reused by later
  // ones.
  static const Signature kSignature("keys", {{"dir"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string dir, to_path(bound[0], "dir"));
  return run_released([&] { return core::list_index_keys(dir); },
                      [](const std::vector<std::string>& keys) -> PyResult<PyRef> {
                        PyRef list(PyList_New(0));
                        // PyList_New has already set the Python exception when it returns null, so
                        // the failure carries just the Raised marker and no new error.
                        if (!list) return base::fail(Raised{});
                        for (const std::string& key : keys) {
                          PyRef text = py_str(key);
                          // PyList_Append takes a reference of its own, so `text` can drop its
                          // reference at the end of every pass. A failure part way gives up the
                          // partly filled list instead of returning it.
                          if (!text || PyList_Append(list.get(), text.get()) < 0) {
                            return base::fail(Raised{});
                          }
                        }
                        return list;
                      });
}

// dir, remote, key and the two transfer opt-ins: the arguments of status,
// push and (before its force flags) sync.
struct TransferArgs {
  std::string dir;
  std::string remote;
  std::string key;
  // Holds the two opt-in flags, which are both false when the caller leaves them out.
  core::TransferPolicy policy;
};

// Reads slots 0 to 4 by position, so a signature that uses this helper must begin with dir,
// remote, key, include_text and include_lexical in that order. Conversion stops at the first
// failure: if both `remote` and `include_text` are bad, the error is about `remote`.
PyResult<TransferArgs> transfer_args(const std::vector<PyObject*>& bound) {
  TransferArgs out;
  ASSIGN_OR_RETURN(out.dir, to_path(bound[0], "dir"));
  ASSIGN_OR_RETURN(out.remote, to_path(bound[1], "remote"));
  ASSIGN_OR_RETURN(out.key, to_path(bound[2], "key"));
  ASSIGN_OR_RETURN(out.policy.include_text, optional_flag(bound[3], "include_text"));
  ASSIGN_OR_RETURN(out.policy.include_lexical, optional_flag(bound[4], "include_lexical"));
  return out;
}

// `in` is captured by reference in the released work, which is sound because run_released finishes
// the work before it returns and `in` outlives that call.
PyResult<PyRef> status_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature(
      "status", {{"dir"}, {"remote"}, {"key"}, {"include_text", Kind::kOptional},
                 {"include_lexical", Kind::kOptional}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const TransferArgs in, transfer_args(bound));
  return run_released([&] { return core::sync_status(in.dir, in.remote, in.key, in.policy); },
                      [](const core::StatusReport& report) { return status_dict(report); });
}

// Takes the same five arguments as status, so a caller can ask for the status with a set of flags
// and then push with the same set.
PyResult<PyRef> push_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature(
      "push", {{"dir"}, {"remote"}, {"key"}, {"include_text", Kind::kOptional},
               {"include_lexical", Kind::kOptional}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const TransferArgs in, transfer_args(bound));
  return run_released(
      [&] { return core::push_generation(in.dir, in.remote, in.key, in.policy); },
      [](const core::TransferReport& report) { return transfer_dict(report); });
}

// The source comes first here, so slot 0 is `remote` and slot 1 is `dir`, the reverse of status,
// push and sync. Reading these slots through transfer_args would swap the two ends. There are no
// opt-in flags, so no policy is passed on.
PyResult<PyRef> pull_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("pull", {{"remote"}, {"dir"}, {"key"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string remote, to_path(bound[0], "remote"));
  ASSIGN_OR_RETURN(const std::string dir, to_path(bound[1], "dir"));
  ASSIGN_OR_RETURN(const std::string key, to_path(bound[2], "key"));
  return run_released([&] { return core::pull_generation(remote, dir, key); },
                      [](const core::PullOutcome& outcome) { return pull_dict(outcome); });
}

// Builds the result of a sync in layers: the transfer report if there is one, then four entries
// that are always set, then the counts if an index was opened. With neither a report nor an opened
// index, the dict has five keys: index_key, classification, action, forced and sidecar_corrupt.
PyResult<PyRef> sync_dict(const core::SyncOutcome& outcome) {
  PyRef head;
  if (outcome.report.has_value()) {
    ASSIGN_OR_RETURN(head, transfer_dict(*outcome.report));
  } else {
    // Without a report there is no transfer dict to start from, so index_key is taken from the
    // outcome itself and the caller can still tell which index the result is about.
    ASSIGN_OR_RETURN(head, DictBuilder().set("index_key", py_str(outcome.index_key)).finish());
  }
  // The builder takes over the finished head by move, and the entries below are added to that same
  // dict.
  DictBuilder dict(std::move(head));
  dict.set("classification", py_str(outcome.classification))
      .set("action", py_str(outcome.action))
      .set("forced", py_bool(outcome.forced))
      .set("sidecar_corrupt", py_bool(outcome.sidecar_corrupt));
  // The counts are tested apart from the report, so Python code must check that these two keys are
  // present instead of inferring it from the other entries.
  if (outcome.opened.has_value()) {
    dict.set("document_count", py_u64(outcome.opened->document_count))
        .set("chunk_count", py_u64(outcome.opened->chunk_count));
  }
  // The results of the set calls above are not looked at, so finish() is the place where a failed
  // entry can still be reported.
  return dict.finish();
}

// The first five parameters match transfer_args, and the two force flags follow in slots 5 and 6.
// A new parameter must go after them, or these indexes have to move with it.
PyResult<PyRef> sync_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature(
      "sync", {{"dir"}, {"remote"}, {"key"}, {"include_text", Kind::kOptional},
               {"include_lexical", Kind::kOptional}, {"force_push", Kind::kOptional},
               {"force_pull", Kind::kOptional}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const TransferArgs in, transfer_args(bound));
  ASSIGN_OR_RETURN(const bool force_push, optional_flag(bound[5], "force_push"));
  ASSIGN_OR_RETURN(const bool force_pull, optional_flag(bound[6], "force_pull"));
  // The conflict is refused before run_released, so no sync work has begun when the ValueError is
  // raised.
  if (force_push && force_pull) {
    return base::fail(raise(PyExc_ValueError, "force_push and force_pull are mutually exclusive"));
  }
  // At most one flag is true at this point, so the order of the two tests does not decide
  // anything. For example, force_push=False with force_pull=True gives Pull, and leaving both out
  // gives None.
  const core::ForceMode force = force_push   ? core::ForceMode::Push
                                : force_pull ? core::ForceMode::Pull
                                             : core::ForceMode::None;
  return run_released(
      [&] { return core::sync_generation(in.dir, in.remote, in.key, in.policy, force); },
      [](const core::SyncOutcome& outcome) { return sync_dict(outcome); });
}

// The returned dict has no pass or fail entry. An error from verify_target becomes a Python
// exception in run_released, and the counts are returned just when the call succeeds.
PyResult<PyRef> verify_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("verify", {{"target"}, {"key"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string target, to_path(bound[0], "target"));
  ASSIGN_OR_RETURN(const std::string key, to_path(bound[1], "key"));
  return run_released([&] { return core::verify_target(target, key); },
                      [](const core::VerifyReport& report) {
                        return DictBuilder()
                            .set("index_key", py_str(report.index_key))
                            .set("generation", py_u64(report.generation))
                            .set("artifacts_verified", py_u64(report.artifacts_verified))
                            .set("bytes_verified", py_u64(report.bytes_verified))
                            .finish();
                      });
}

PyResult<PyRef> local_wal_ops_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("local_wal_ops", {{"dir"}, {"key"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(const std::string dir, to_path(bound[0], "dir"));
  ASSIGN_OR_RETURN(const std::string key, to_path(bound[1], "key"));
  // The filesystem path is built inside the released work, which is allowed because it is made
  // from a native string.
  return run_released([&] { return core::pending_wal_ops(std::filesystem::path(dir), key); },
                      [](std::uint64_t count) -> PyResult<PyRef> {
                        PyRef value = py_u64(count);
                        // A null reference must not travel on as a success. The check is made here
                        // because the integer is returned directly, without a DictBuilder whose
                        // finish() could report the failure.
                        if (!value) return base::fail(Raised{});
                        return value;
                      });
}

// CPython function objects keep a pointer to their PyMethodDef, so these definitions are
// namespace-level objects that last as long as the process. The text before the "--" line is what
// Python shows as the function's signature.
PyMethodDef kKeys = {
    "keys", with_keywords<function_entry<keys_body>>(), kArgs,
    "keys(dir)\n--\n\n"
    "Lists the index keys with a committed generation in a local MirlDB directory."};

// The defaults in the signature text are for display. The values used come from optional_flag, so
// the text and kSignature must be kept in step by hand.
PyMethodDef kStatus = {
    "status", with_keywords<function_entry<status_body>>(), kArgs,
    "status(dir, remote, key, include_text=False, include_lexical=False)\n--\n\n"
    "Compares `dir`'s committed generation against `remote` for a push under the\n"
    "given policy flags. Read-only on both ends."};

PyMethodDef kPush = {
    "push", with_keywords<function_entry<push_body>>(), kArgs,
    "push(dir, remote, key, include_text=False, include_lexical=False)\n--\n\n"
    "Pushes `dir`'s committed generation to `remote`. Redacted by default: the\n"
    "payload-bearing text/lexical stores ship only with the explicit opt-ins."};

PyMethodDef kPull = {
    "pull", with_keywords<function_entry<pull_body>>(), kArgs,
    "pull(remote, dir, key)\n--\n\n"
    "Restores `key`'s committed generation from `remote` into the local `dir`.\n"
    "The restore verifies the copy opens through the engine before reporting\n"
    "success (see `client_ops::pull`); the returned dict is the transfer report\n"
    "plus the opened `document_count`/`chunk_count`."};

PyMethodDef kSync = {
    "sync", with_keywords<function_entry<sync_body>>(), kArgs,
    "sync(dir, remote, key, include_text=False, include_lexical=False, "
    "force_push=False, force_pull=False)\n--\n\n"
    "Synchronizes `key` between the local `dir` and `remote`: classifies local\n"
    "vs the recorded sidecar base vs remote, then runs at most one fast-forward\n"
    "transfer. Diverged/unknown lineage raises `RuntimeError` unless exactly one\n"
    "of `force_push`/`force_pull` overrides it; setting both is a `ValueError`."};

PyMethodDef kVerify = {
    "verify", with_keywords<function_entry<verify_body>>(), kArgs,
    "verify(target, key)\n--\n\n"
    "Re-hashes every artifact `key`'s committed generation pins in `target` (a\n"
    "local directory or object-store URL) against the manifest's checksums."};

PyMethodDef kLocalWalOps = {
    "local_wal_ops", with_keywords<function_entry<local_wal_ops_body>>(), kArgs,
    "local_wal_ops(dir, key)\n--\n\n"
    "The number of valid, replayable records in `dir`'s WAL for `key` (0 when\n"
    "the WAL is absent or empty). A pull-direction sync consults this BEFORE\n"
    "downloading blobs; deliberately not part of `managed_plan`, so push/status\n"
    "planning never pays an O(WAL bytes) scan."};

}  // namespace

// The array size is part of the declared type. An eighth entry without a new size fails to
// compile, but removing an entry without lowering the size would leave a null pointer at the end.
std::array<PyMethodDef*, 7> transfer_functions() {
  return {&kKeys, &kStatus, &kPush, &kPull, &kSync, &kVerify, &kLocalWalOps};
}

}  // namespace spindrel_py::cloud
