"""The `cloud` submodule's surface: registration, exception, signatures,
argument conversion, error mapping, `keys` and `local_wal_ops`."""

import pathlib

import pytest

import _spindrel
from cloud_support import KEY, commit, leave_wal_records

cloud = _spindrel.cloud

FUNCTIONS = [
    ("keys", "(dir)",
     "Lists the index keys with a committed generation in a local MirlDB directory."),
    ("status", "(dir, remote, key, include_text=False, include_lexical=False)",
     "Compares `dir`'s committed generation against `remote` for a push under the\n"
     "given policy flags. Read-only on both ends."),
    ("push", "(dir, remote, key, include_text=False, include_lexical=False)",
     "Pushes `dir`'s committed generation to `remote`. Redacted by default: the\n"
     "payload-bearing text/lexical stores ship only with the explicit opt-ins."),
    ("pull", "(remote, dir, key)",
     "Restores `key`'s committed generation from `remote` into the local `dir`.\n"
     "The restore verifies the copy opens through the engine before reporting\n"
     "success (see `client_ops::pull`); the returned dict is the transfer report\n"
     "plus the opened `document_count`/`chunk_count`."),
    ("sync", "(dir, remote, key, include_text=False, include_lexical=False, force_push=False, "
     "force_pull=False)",
     "Synchronizes `key` between the local `dir` and `remote`: classifies local\n"
     "vs the recorded sidecar base vs remote, then runs at most one fast-forward\n"
     "transfer. Diverged/unknown lineage raises `RuntimeError` unless exactly one\n"
     "of `force_push`/`force_pull` overrides it; setting both is a `ValueError`."),
    ("verify", "(target, key)",
     "Re-hashes every artifact `key`'s committed generation pins in `target` (a\n"
     "local directory or object-store URL) against the manifest's checksums."),
    ("local_wal_ops", "(dir, key)",
     "The number of valid, replayable records in `dir`'s WAL for `key` (0 when\n"
     "the WAL is absent or empty). A pull-direction sync consults this BEFORE\n"
     "downloading blobs; deliberately not part of `managed_plan`, so push/status\n"
     "planning never pays an O(WAL bytes) scan."),
    ("managed_plan",
     "(dir, key, remote_id, remote_body_json=None, include_text=False, include_lexical=False)",
     "Builds the decision context for one managed (`fennimar://`) index: local\n"
     "identity + pointer document + artifact inventory, the remote head parsed\n"
     "from `remote_body_json`, the sidecar base trusted against `remote_id`\n"
     "(compared verbatim), and the three-pointer classification. Read-only."),
    ("managed_record_base", "(dir, key, remote_id, body_json)",
     "Records `body_json` as the sidecar base for `remote_id` (stored verbatim)\n"
     "after a successful managed transfer."),
    ("managed_pull_requirements", "(dir, key, body_json)",
     "The artifacts a pull of `body_json` must download into staging: everything\n"
     "the remote body pins that `dir` does not already hold byte-identically."),
    ("managed_materialize",
     "(dir, key, remote_id, body_json, staging_dir, discard_pending_wal=False, "
     "expected_local_snapshot_id=None)",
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
     "counts."),
]

SYNC_CONFLICT_DOC = (
    "A sync/restore refused because resolving it needs an explicit decision (diverged/unknown "
    "lineage, or a destination WAL holding acknowledged writes) \u2014 re-run with a force flag "
    "or checkpoint first. Subclasses RuntimeError, so pre-existing handlers keep working.")


def test_registration_order_and_exception_class():
    assert cloud.__all__ == ["SyncConflictError"] + [name for name, _, _ in FUNCTIONS]
    assert "cloud" in _spindrel.__all__
    error = cloud.SyncConflictError
    assert error.__bases__ == (RuntimeError,)
    assert (error.__module__, error.__name__) == ("cloud", "SyncConflictError")
    assert error.__doc__ == SYNC_CONFLICT_DOC
    with pytest.raises(RuntimeError):
        raise error("refused")


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_signatures_and_docstrings(name, signature, doc):
    function = getattr(cloud, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


@pytest.mark.parametrize("call, fragment", [
    (lambda d: cloud.keys(pathlib.Path(d)), "argument 'dir'"),
    (lambda d: cloud.keys(d.encode()), "argument 'dir'"),
    (lambda d: cloud.push(d, d, KEY, 1), "argument 'include_text'"),
    (lambda d: cloud.sync(d, d, KEY, force_pull=0), "argument 'force_pull'"),
    (lambda d: cloud.pull(d, d), "key"),
    (lambda d: cloud.verify(d, KEY, extra=1), "extra"),
    (lambda d: cloud.managed_plan(d, KEY, None), "argument 'remote_id'"),
    (lambda d: cloud.managed_materialize(d, KEY, "r", "{}", d, expected_local_snapshot_id=1),
     "argument 'expected_local_snapshot_id'"),
])
def test_wrong_arguments_raise_type_error_before_any_work(tmp_path, call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(str(tmp_path / "store"))
    assert not (tmp_path / "store").exists()


@pytest.mark.parametrize("call", [
    lambda d: cloud.push(d, d + "\0x", KEY),
    lambda d: cloud.pull(d + "/r", d, "do\0cs"),
    lambda d: cloud.keys(d + "\0"),
    lambda d: cloud.managed_materialize(d, KEY, "r", "{}", d + "\0"),
])
def test_embedded_nul_is_refused_not_truncated(tmp_path, call):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(str(tmp_path / "store"))
    assert list(tmp_path.iterdir()) == []


def test_both_force_flags_fail_before_any_store_is_touched(tmp_path):
    with pytest.raises(ValueError) as raised:
        # The remote names an unsupported scheme: any core step would say so.
        cloud.sync(str(tmp_path / "a"), "gs://x", KEY, force_push=True, force_pull=True)
    assert str(raised.value) == "force_push and force_pull are mutually exclusive"
    assert list(tmp_path.iterdir()) == []


def test_invalid_json_bodies_name_their_label(tmp_path):
    with pytest.raises(ValueError, match=r"^body is not valid JSON: .+ at line 1 column"):
        cloud.managed_pull_requirements(str(tmp_path), KEY, "{")
    with pytest.raises(ValueError, match=r"^remote body is not valid JSON: "):
        cloud.managed_plan(str(tmp_path), KEY, "r", "[1,")


def test_error_mapping(tmp_path):
    store = tmp_path / "store"
    commit(store, 0, 2)
    remote = str(tmp_path / "remote")
    # NotFound: no commit to push.
    with pytest.raises(FileNotFoundError) as missing:
        cloud.push(str(tmp_path / "empty"), remote, KEY)
    assert str(missing.value) == (
        'artifact "no committed generation to export for index key \\"docs\\"" not found')
    # Io: the sidecar's place is a directory.
    (store / "docs.fennimar").mkdir()
    with pytest.raises(OSError) as io:
        cloud.status(str(store), remote, KEY)
    assert type(io.value) is OSError
    (store / "docs.fennimar").rmdir()
    # PendingWal: SyncConflictError.
    leave_wal_records(store, 1)
    with pytest.raises(cloud.SyncConflictError, match="holds 1 uncheckpointed WAL operation"):
        cloud.pull(remote, str(store), KEY)
    # Other and PointerConflict-like failures: RuntimeError, not a subclass.
    for call in (lambda: cloud.push(str(store), "gs://bucket", KEY),
                 lambda: cloud.pull(remote, "s3://bucket/x", KEY)):
        with pytest.raises(RuntimeError) as other:
            call()
        assert type(other.value) is RuntimeError
    assert str(other.value) == 'pull\'s local end must be a directory path, got "s3://bucket/x"'


def test_keys(tmp_path):
    for name in ("b.commit.json", "a.commit.json", "a.commit.json.tmp", "x.json",
                 "C.commit.json"):
        (tmp_path / name).write_text("")
    (tmp_path / "d.commit.json").mkdir()
    assert cloud.keys(str(tmp_path)) == ["C", "a", "b", "d"]
    (tmp_path / ".commit.json").write_text("")
    assert cloud.keys(str(tmp_path))[0] == ""
    for not_a_dir in (str(tmp_path / "absent"), str(tmp_path / "x.json"), "s3://bucket/p", ""):
        assert cloud.keys(not_a_dir) == []


def test_local_wal_ops(tmp_path):
    assert cloud.local_wal_ops(str(tmp_path), KEY) == 0
    # What a managed pull into a new directory counts first.
    assert cloud.local_wal_ops(str(tmp_path / "not yet made"), KEY) == 0
    commit(tmp_path, 0, 1)
    leave_wal_records(tmp_path, 3)
    wal = tmp_path / "docs.wal"
    with open(wal, "ab") as handle:
        handle.write(b"\x00\x00\x01")  # a torn tail
    assert cloud.local_wal_ops(str(tmp_path), KEY) == 3
    with pytest.raises(RuntimeError, match="escapes store root"):
        cloud.local_wal_ops(str(tmp_path), "../outside")
