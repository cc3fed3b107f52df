"""Managed mode from Python: a stand-in service client (a plain directory as
the service's blob store) drives plan, push + record base, requirements,
staging and materialize."""

import json
import os
import shutil

import pytest

import _spindrel
from cloud_support import KEY, commit, hits, leave_wal_records, tree

cloud = _spindrel.cloud
REMOTE_ID = "fennimar://service/team/docs"
STATUS_KEYS = ["index_key", "local_generation", "remote_generation", "local_document_count",
               "remote_document_count", "local_chunk_count", "remote_chunk_count",
               "artifacts_to_upload", "bytes_to_upload", "ships_base", "in_sync",
               "sidecar_present", "sidecar_corrupt", "base_generation", "classification"]
SIDE_KEYS = ["snapshot_id", "logical_id", "generation", "has_text", "has_lexical"]


class Service:
    """Blobs by digest and one head body: what a managed service would hold."""

    def __init__(self, root):
        self.blobs = root / "blobs"
        self.blobs.mkdir(parents=True)
        self.head = None

    def push(self, store):
        plan = cloud.managed_plan(str(store), KEY, REMOTE_ID, self.head)
        for artifact in plan["local"]["artifacts"]:
            shutil.copyfile(store / artifact["name"], self.blobs / artifact["sha256"])
        self.head = plan["local"]["body_json"]
        cloud.managed_record_base(str(store), KEY, REMOTE_ID, self.head)
        return plan

    def stage(self, store, staging):
        staging.mkdir(exist_ok=True)
        needed = cloud.managed_pull_requirements(str(store), KEY, self.head)
        for artifact in needed:
            shutil.copyfile(self.blobs / artifact["sha256"], staging / artifact["sha256"])
        return needed


@pytest.fixture
def service(tmp_path):
    return Service(tmp_path / "service")


def test_plan_dictionary_and_a_pushed_then_pulled_store(tmp_path, service):
    source, dest = tmp_path / "source", tmp_path / "dest"
    commit(source, 0, 4)
    plan = service.push(source)
    assert list(plan) == STATUS_KEYS + ["local", "remote", "base", "base_is_current",
                                        "local_raw_snapshot_id"]
    assert list(plan["local"]) == SIDE_KEYS + ["legacy_redacted_id", "body_json",
                                               "pointer_document", "artifacts"]
    assert list(plan["local"]["artifacts"][0]) == ["name", "sha256", "size_bytes", "kind",
                                                   "is_base"]
    assert (plan["classification"], plan["local"]["has_text"]) == ("local_ahead", False)
    assert json.loads(plan["local"]["pointer_document"])["body"] == json.loads(
        plan["local"]["body_json"])
    assert plan["local_raw_snapshot_id"] != plan["local"]["snapshot_id"]

    after = cloud.managed_plan(str(source), KEY, REMOTE_ID, service.head)
    assert (after["classification"], after["in_sync"], after["base_is_current"]) == (
        "in_sync", True, True)
    assert list(after["base"]) == ["snapshot_id", "logical_id", "generation"]
    assert list(after["remote"]) == SIDE_KEYS

    pull_plan = cloud.managed_plan(str(dest), KEY, REMOTE_ID, service.head)
    assert pull_plan["classification"] == "remote_ahead"
    assert pull_plan["local"] is None and pull_plan["local_raw_snapshot_id"] is None
    staging = tmp_path / "staging"
    needed = service.stage(dest, staging)
    assert len(needed) == len(plan["local"]["artifacts"])
    pulled = cloud.managed_materialize(str(dest), KEY, REMOTE_ID, service.head, str(staging),
                                       expected_local_snapshot_id="")
    assert list(pulled)[-2:] == ["document_count", "chunk_count"]
    assert pulled["document_count"] == 4
    assert hits(dest)[0] == hits(source)[0]  # the vector answers; text stayed behind
    assert sorted(os.listdir(staging)) == sorted(a["sha256"] for a in needed)  # untouched
    assert cloud.managed_pull_requirements(str(dest), KEY, service.head) == []


def test_a_local_commit_after_the_plan_is_stale(tmp_path, service):
    source, dest = tmp_path / "source", tmp_path / "dest"
    commit(source, 0, 3)
    service.push(source)
    commit(dest, 50, 1)
    plan = cloud.managed_plan(str(dest), KEY, REMOTE_ID, service.head)
    staging = tmp_path / "staging"
    service.stage(dest, staging)
    commit(dest, 51, 1)
    before = (dest / "docs.commit.json").read_bytes()
    with pytest.raises(cloud.SyncConflictError) as stale:
        cloud.managed_materialize(str(dest), KEY, REMOTE_ID, service.head, str(staging),
                                  expected_local_snapshot_id=plan["local_raw_snapshot_id"])
    assert str(stale.value) == (
        "sync refused: local and remote are stale; the local store committed a new generation "
        "after this sync classified it; re-run the sync to reconcile")
    assert (dest / "docs.commit.json").read_bytes() == before
    with pytest.raises(cloud.SyncConflictError, match="stale"):
        cloud.managed_materialize(str(dest), KEY, REMOTE_ID, service.head, str(staging),
                                  expected_local_snapshot_id="")


@pytest.mark.parametrize("damage", ["missing", "corrupt"])
def test_a_bad_staged_blob_moves_nothing(tmp_path, service, damage):
    source, dest = tmp_path / "source", tmp_path / "dest"
    commit(source, 0, 3)
    service.push(source)
    staging = tmp_path / "staging"
    needed = service.stage(dest, staging)
    blob = staging / needed[-1]["sha256"]
    if damage == "missing":
        blob.unlink()
        expected = FileNotFoundError
    else:
        data = bytearray(blob.read_bytes())
        data[len(data) // 2] ^= 1
        blob.write_bytes(bytes(data))
        expected = RuntimeError
    with pytest.raises(expected) as raised:
        cloud.managed_materialize(str(dest), KEY, REMOTE_ID, service.head, str(staging))
    if damage == "missing":
        assert f'\\"{needed[-1]["name"]}\\" was not downloaded into the staging directory' in str(
            raised.value)
    assert not (dest / "docs.commit.json").exists()
    assert not (dest / "docs.fennimar").exists()


def test_pending_wal_refuses_unless_discarded(tmp_path, service):
    source, dest = tmp_path / "source", tmp_path / "dest"
    commit(source, 0, 3)
    service.push(source)
    cloud.managed_materialize(str(dest), KEY, REMOTE_ID, service.head,
                              str(service.blobs))
    commit(source, 3, 2)
    service.push(source)
    leave_wal_records(dest, 1)
    assert cloud.local_wal_ops(str(dest), KEY) == 1
    staging = tmp_path / "staging"
    service.stage(dest, staging)
    with pytest.raises(cloud.SyncConflictError, match="re-run the sync with --force-pull"):
        cloud.managed_materialize(str(dest), KEY, REMOTE_ID, service.head, str(staging))
    pulled = cloud.managed_materialize(str(dest), KEY, REMOTE_ID, service.head, str(staging),
                                       discard_pending_wal=True)
    assert pulled["document_count"] == 5
    assert not (dest / "docs.wal").exists()


def test_sidecar_trust_is_verbatim(tmp_path, service):
    source = tmp_path / "source"
    commit(source, 0, 2)
    service.push(source)
    other = cloud.managed_plan(str(source), KEY, REMOTE_ID + "/", service.head)
    assert (other["base"], other["sidecar_present"]) == (None, False)
    (source / "docs.fennimar").write_text("{}")
    corrupt = cloud.managed_plan(str(source), KEY, REMOTE_ID, service.head)
    assert (corrupt["sidecar_corrupt"], corrupt["sidecar_present"], corrupt["base"]) == (
        True, False, None)


@pytest.mark.parametrize("local_end", ["s3://b/x", ""])
def test_a_local_end_that_is_no_directory_path_is_refused(tmp_path, service, monkeypatch,
                                                           local_end):
    # An empty text used to name the working directory: run inside a store,
    # a plan read that store and a recorded base replaced its sidecar.
    store = tmp_path / "store"
    commit(store, 0, 2)
    service.push(store)
    monkeypatch.chdir(store)
    before = tree(tmp_path)
    for call in (lambda: cloud.managed_plan(local_end, KEY, REMOTE_ID, service.head),
                 lambda: cloud.managed_record_base(local_end, KEY, REMOTE_ID, "{}"),
                 lambda: cloud.managed_pull_requirements(local_end, KEY, service.head),
                 lambda: cloud.managed_materialize(local_end, KEY, REMOTE_ID, service.head,
                                                   str(tmp_path))):
        with pytest.raises(RuntimeError, match=r'^a managed transfer\'s local end must be a '
                                               rf'directory path, got "{local_end}"$'):
            call()
    assert tree(tmp_path) == before
