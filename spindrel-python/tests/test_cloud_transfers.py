"""push, pull, sync, status and verify from Python, with real stores, real
directory remotes and real processes for the lock and the pointer race."""

import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _spindrel
from cloud_support import DIM, KEY, commit, documents, hits, leave_wal_records, tree
from core_engine_support import open_options
from power_cut_support import cut_power, flushed_files, recorder_env

cloud = _spindrel.cloud
HERE = os.path.dirname(os.path.abspath(__file__))

TRANSFER_KEYS = ["index_key", "generation", "artifacts_written", "artifacts_skipped",
                 "bytes_written", "pointer_published"]
STATUS_KEYS = ["index_key", "local_generation", "remote_generation", "local_document_count",
               "remote_document_count", "local_chunk_count", "remote_chunk_count",
               "artifacts_to_upload", "bytes_to_upload", "ships_base", "in_sync",
               "sidecar_present", "sidecar_corrupt", "base_generation", "classification"]


@pytest.fixture
def ends(tmp_path):
    """A store with five committed documents, a remote and a fresh directory."""
    store, remote, fresh = (str(tmp_path / name) for name in ("store", "remote", "fresh"))
    commit(store, 0, 5)
    return store, remote, fresh


def test_round_trip_gives_the_sources_hits(ends):
    store, remote, fresh = ends
    pushed = cloud.push(store, remote, KEY, include_text=True, include_lexical=True)
    assert list(pushed) == TRANSFER_KEYS
    assert pushed["pointer_published"] is True and pushed["artifacts_skipped"] == 0
    pulled = cloud.pull(remote, fresh, KEY)
    assert list(pulled) == TRANSFER_KEYS + ["document_count", "chunk_count"]
    assert (pulled["document_count"], pulled["generation"]) == (5, pushed["generation"])
    assert hits(fresh) == hits(store)
    assert cloud.verify(fresh, KEY)["artifacts_verified"] == pushed["artifacts_written"]
    assert cloud.keys(fresh) == [KEY]


def test_push_is_redacted_by_default_and_skips_what_the_remote_holds(ends):
    store, remote, _ = ends
    pushed = cloud.push(store, remote, KEY)
    with open(os.path.join(remote, "docs.commit.json")) as handle:
        body = json.load(handle)["body"]
    assert body["sptext"] is None and body["splex"] is None
    again = cloud.push(store, remote, KEY, include_text=np.bool_(False))
    assert again == dict(pushed, artifacts_written=0,
                         artifacts_skipped=pushed["artifacts_written"], bytes_written=0,
                         pointer_published=False)
    status = cloud.status(store, remote, KEY)
    assert list(status) == STATUS_KEYS
    assert (status["sidecar_present"], status["base_generation"], status["in_sync"]) == (
        True, pushed["generation"], True)


def test_a_generation_pulled_back_without_text_stays_without_it(ends):
    # The store still holds the text files of its own base, which the pulled
    # commit no longer names: the next commit must not build on them.
    store, remote, fresh = ends
    cloud.push(store, remote, KEY)
    for path in (store, fresh):
        cloud.pull(remote, path, KEY)
        commit(path, 5, 1)
    assert hits(store) == hits(fresh)
    reader = _spindrel.CoreEngine.open_readonly(store, open_options(store))
    assert json.loads(reader.get_document_text(KEY, "d0000")) is None
    assert json.loads(reader.get_document_text(KEY, "d0005")) == "word5 shared text"


def test_status_reads_both_ends_and_writes_nothing(ends, tmp_path):
    store, remote, _ = ends
    before = tree(tmp_path)
    status = cloud.status(store, remote, KEY)
    assert tree(tmp_path) == before and not os.path.exists(remote)
    assert status["classification"] == "local_ahead"
    assert status["remote_generation"] is None and status["base_generation"] is None
    assert status["ships_base"] is True and status["in_sync"] is False


def test_sync_dictionaries(ends):
    store, remote, fresh = ends
    pushed = cloud.sync(store, remote, KEY)
    assert list(pushed) == TRANSFER_KEYS + ["classification", "action", "forced",
                                            "sidecar_corrupt"]
    assert (pushed["classification"], pushed["action"], pushed["forced"]) == (
        "local_ahead", "push", False)
    pulled = cloud.sync(fresh, remote, KEY)
    assert list(pulled)[-2:] == ["document_count", "chunk_count"]
    assert (pulled["classification"], pulled["action"]) == ("remote_ahead", "pull")
    assert cloud.sync(fresh, remote, KEY) == {
        "index_key": KEY, "classification": "in_sync", "action": "none", "forced": False,
        "sidecar_corrupt": False}


def test_a_base_recorded_for_another_remote_is_not_trusted(ends, tmp_path):
    store, remote, _ = ends
    cloud.push(store, remote, KEY)
    mirror = str(tmp_path / "mirror")
    shutil.copytree(remote, mirror)
    assert cloud.status(store, mirror, KEY)["sidecar_present"] is False
    synced = cloud.sync(store, mirror, KEY)
    assert (synced["classification"], synced["action"]) == ("in_sync", "none")
    assert cloud.status(store, mirror, KEY)["sidecar_present"] is True
    assert cloud.status(store, remote, KEY)["sidecar_present"] is False


def test_sync_refusal_is_a_sync_conflict_and_writes_nothing(ends, tmp_path):
    store, remote, _ = ends
    cloud.push(store, remote, KEY)
    commit(store, 5, 1)
    (tmp_path / "store" / "docs.fennimar").write_text("[]")
    before = tree(tmp_path)
    with pytest.raises(cloud.SyncConflictError) as refused:
        cloud.sync(store, remote, KEY)
    assert str(refused.value).startswith("sync refused: local and remote are unknown; re-run")
    assert str(refused.value).endswith("so the recorded base could not be trusted)")
    assert tree(tmp_path) == before


def test_the_store_itself_and_an_empty_target_are_refused(ends, tmp_path, monkeypatch):
    # A push to its own directory would publish a redacted pointer over the
    # store's commit; an empty target would name the working directory.
    store, remote, _ = ends
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    answers = hits(store)
    before = tree(tmp_path)
    for own in (store, store + "/", store + "/.", os.path.relpath(store)):
        for call in (lambda: cloud.push(own, store, KEY), lambda: cloud.push(store, own, KEY),
                     lambda: cloud.pull(own, store, KEY), lambda: cloud.sync(store, own, KEY)):
            with pytest.raises(RuntimeError, match="is the store directory itself"):
                call()
    for call in (lambda: cloud.push(store, "", KEY), lambda: cloud.pull("", remote, KEY),
                 lambda: cloud.sync(store, "", KEY), lambda: cloud.status(store, "", KEY),
                 lambda: cloud.verify("", KEY)):
        with pytest.raises(RuntimeError, match="^target is empty"):
            call()
    assert tree(tmp_path) == before and hits(store) == answers


def test_keys_that_are_no_file_name_and_buckets_that_are_none_are_refused(ends, tmp_path):
    # A key "a/b" used to put a pulled copy in a subdirectory no open reads,
    # and one with a control character or too long made a store hold an
    # index under a key the engine refuses to create;
    # a bucket ".." was collapsed out of the request path, addressing the
    # prefix's first part as the bucket. A pull refused such a key only after
    # making its destination and lock files.
    store, remote, fresh = ends
    cloud.push(store, remote, KEY)
    before = tree(tmp_path)
    for key in ("a/b", "a\\b", ".", "..", "k\ty", "k" * 240):
        for call in (lambda: cloud.status(store, remote, key),
                     lambda: cloud.verify(remote, key)):
            with pytest.raises(RuntimeError, match="is not a plain name"):
                call()
    for key in ("a/b", "a\\b", ".", "..", "../up", "k\ty", "k" * 240):
        for call in (lambda: cloud.push(store, remote, key),
                     lambda: cloud.pull(remote, fresh, key),
                     lambda: cloud.sync(store, remote, key),
                     lambda: cloud.sync(fresh, remote, key, force_pull=True),
                     lambda: cloud.managed_materialize(fresh, key, remote, "{}", remote)):
            with pytest.raises(RuntimeError, match="is not a plain name"):
                call()
    for bucket in (".", ".."):
        with pytest.raises(RuntimeError, match="names no bucket"):
            cloud.push(store, f"s3://{bucket}/victim/p", KEY)
    assert tree(tmp_path) == before and not os.path.exists(fresh)


def test_pull_refuses_a_generation_holding_another_keys_state(ends):
    # Every digest holds, but the state is the index "docs"'s: the pulled
    # key used to report success and then open as "docs".
    store, remote, fresh = ends
    cloud.push(store, remote, KEY, include_text=True, include_lexical=True)
    shutil.copytree(os.path.join(remote, "docs.gen"), os.path.join(remote, "other.gen"))
    with open(os.path.join(remote, "docs.commit.json")) as handle:
        body = json.loads(json.dumps(json.load(handle)["body"]).replace('"docs"', '"other"'))
    canonical = json.dumps(body, sort_keys=True, ensure_ascii=True).encode()
    with open(os.path.join(remote, "other.commit.json"), "w") as handle:
        json.dump({"body": body, "body_sha256": hashlib.sha256(canonical).hexdigest(),
                   "schema_version": 1}, handle)
    assert cloud.verify(remote, "other")["artifacts_verified"] > 0
    commit(fresh, 100, 2)
    answers = hits(fresh)
    with pytest.raises(RuntimeError, match="under index key other names index key docs"):
        cloud.pull(remote, fresh, "other")
    assert not os.path.exists(os.path.join(fresh, "other.commit.json"))
    assert hits(fresh) == answers


@pytest.mark.parametrize("how", ["pull", "sync"])
def test_a_key_whose_index_id_another_local_key_holds_is_not_restored(tmp_path, how):
    # Two keys holding one index id make every open of the store fail; the
    # restore used to report success and leave the store so.
    def index_keyed(path, key, document):
        engine = _spindrel.CoreEngine.open(open_options(path))
        engine.create_index_with_options(json.dumps({
            "index_id": "shared", "index_key": key, "client_id_hash": "c", "name": "n",
            "model": "m", "provider": "p", "task": "t", "route_profile": "r",
            "storage_profile": "s", "vector_dim": 8, "bit_width": 4}))
        engine.upsert_vectors("shared", json.dumps([
            {"document_id": document, "vector": [1.0] * 8, "metadata": {}}]))
        engine.close()

    local, other, remote = (str(tmp_path / name) for name in ("local", "other", "remote"))
    index_keyed(local, "k1", "local doc")
    index_keyed(other, "k2", "other doc")
    cloud.push(other, remote, "k2")

    def restore(key):
        return cloud.pull(remote, local, key) if how == "pull" else cloud.sync(local, remote, key)

    before = tree(local)
    with pytest.raises(RuntimeError, match='^index key "k2" holds index id "shared", which index '
                                           'key "k1" of the local store holds already; the store '
                                           'would no longer open$'):
        restore("k2")
    assert not os.path.exists(os.path.join(local, "k2.commit.json"))
    after = tree(local)  # the artifacts staged before the check stay, unnamed
    assert {name: after[name] for name in before} == before
    assert all(name.startswith("k2.gen/") for name in set(after) - set(before)
               if name != ".mirldb.sync.lock")
    # A newer generation of the key that holds the id goes through.
    cloud.push(local, remote, "k1")
    clone = str(tmp_path / "clone")
    shutil.copytree(local, clone)
    engine = _spindrel.CoreEngine.open(open_options(clone))
    engine.upsert_vectors("shared", json.dumps([
        {"document_id": "newer doc", "vector": [0.5] * 8, "metadata": {}}]))
    engine.close()
    cloud.push(clone, remote, "k1")
    restore("k1")
    reader = _spindrel.CoreEngine.open_readonly(local, open_options(local))
    listed = json.loads(reader.list_documents("shared", None, None, 10))
    assert [document["document_id"] for document in listed] == ["local doc", "newer doc"]


@pytest.mark.parametrize("how", ["pull", "sync"])
def test_a_key_the_store_path_leaves_no_room_for_is_not_restored(tmp_path, how):
    # Creating such a key is refused; a restore of it reported success and
    # left the store refusing every writable open, for all of its indexes.
    key = "k" * 239
    source, remote = str(tmp_path / "source"), str(tmp_path / "remote")
    engine = _spindrel.CoreEngine.open(open_options(source))
    engine.create_index(key, 8, 4)
    engine.upsert_vectors(key, json.dumps([{"document_id": "d", "vector": [1.0] * 8,
                                            "metadata": {}}]))
    engine.close()
    cloud.push(source, remote, key)

    local = str(tmp_path)
    while len(local) < 3500:
        local = os.path.join(local, "d" * 200)
    local = os.path.join(local, "e" * (3770 - len(local) - 1))
    engine = _spindrel.CoreEngine.open(open_options(local))
    with pytest.raises(ValueError, match="leave no room for the index's files"):
        engine.create_index(key, 8, 4)
    engine.create_index("other", 8, 4)
    engine.close()

    with pytest.raises(RuntimeError, match="leave no room for the index's files"):
        cloud.pull(remote, local, key) if how == "pull" else cloud.sync(local, remote, key)
    assert not os.path.exists(os.path.join(local, key + ".commit.json"))
    _spindrel.CoreEngine.open(open_options(local)).close()


@pytest.mark.parametrize("key", [".fennimar-verify-keep", ".fennimar-verify-k"])
def test_a_restore_removes_only_scratch_left_by_an_earlier_restore(ends, tmp_path, key):
    # Keys may start like the restore's scratch directories; their committed
    # "<key>.gen" directory was taken for abandoned scratch and removed.
    store, remote, _ = ends
    local = str(tmp_path / "local")
    engine = _spindrel.CoreEngine.open(open_options(local))
    engine.create_index(key, DIM, 4)
    engine.upsert_vectors(key, json.dumps(documents(0, 3)))
    engine.close()
    abandoned = os.path.join(local, ".fennimar-verify-a1B2c3")
    os.mkdir(abandoned)
    cloud.push(store, remote, KEY, include_text=True, include_lexical=True)
    cloud.pull(remote, local, KEY)
    assert not os.path.exists(abandoned)
    assert hits(local) == hits(store)
    reader = _spindrel.CoreEngine.open_readonly(local, open_options(local))
    listed = json.loads(reader.list_documents(key, None, None, 10))
    assert [document["document_id"] for document in listed] == ["d0000", "d0001", "d0002"]


def test_pull_over_wal_records_changes_nothing(ends, tmp_path):
    store, remote, fresh = ends
    cloud.push(store, remote, KEY)
    commit(fresh, 100, 1)
    leave_wal_records(fresh, 2)
    before = tree(fresh)
    with pytest.raises(cloud.SyncConflictError) as refused:
        cloud.pull(remote, fresh, KEY)
    assert str(refused.value) == (
        "the destination database holds 2 uncheckpointed WAL operation(s); checkpoint them by "
        "opening the store once (or discard them with `sync --force-pull`) before restoring "
        "over this directory")
    after = tree(fresh)
    for lock_file in (".mirldb.lock", ".mirldb.intent.lock"):
        before.pop(lock_file, None)
        after.pop(lock_file, None)
    assert after == before


FORCED_PULL = """
import _spindrel
_spindrel.cloud.sync({fresh!r}, {remote!r}, "docs", force_pull=True)
"""


def kill_forced_pull_in_its_window(fresh, remote):
    """Runs a forced pull of `remote` into `fresh` in a child held at the
    pointer's lock, and kills it once the log is set aside."""
    lock = os.open(os.path.join(fresh, ".docs.commit.json.lock"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        child = subprocess.Popen(
            [sys.executable, "-c", FORCED_PULL.format(fresh=fresh, remote=remote)],
            env=dict(os.environ, MIRLDB_PERSIST_LOCK_TIMEOUT="60"))
        deadline = time.monotonic() + 30
        while not any(".wal.set-aside" in name for name in os.listdir(fresh)):
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.005)
        child.kill()
        child.wait()
    finally:
        os.close(lock)


def document_ids(path):
    reader = _spindrel.CoreEngine.open_readonly(path, open_options(path))
    return [d["document_id"] for d in json.loads(reader.list_documents(KEY, None, None, 100))]


COMMITTED = [f"d{i:04d}" for i in range(5)]
LOGGED = [f"d{i:04d}" for i in (*range(5), 9000, 9001)]
REMOTE = [f"d{i:04d}" for i in range(8)]


@pytest.mark.parametrize("then", ["writable open", "appender", "forced pull", "forced pull back",
                                  "forced pull in sync"])
def test_a_forced_pull_killed_before_its_pointer_moves_keeps_the_logged_writes(
        ends, tmp_path, then):
    # A forced pull sets the log aside before it moves the pointer. Killed in
    # between, it leaves the pointer at the commit the log was written
    # against: those writes stand until a forced pull runs to its end.
    store, remote, fresh = ends
    cloud.push(store, remote, KEY)
    cloud.pull(remote, fresh, KEY)
    remote_at_commit = str(tmp_path / "remote-at-commit")
    shutil.copytree(remote, remote_at_commit)
    commit(store, 5, 3)
    cloud.push(store, remote, KEY)
    leave_wal_records(fresh, 2)
    pointer_path = os.path.join(fresh, "docs.commit.json")
    with open(pointer_path, "rb") as f:
        pointer = f.read()
    kill_forced_pull_in_its_window(fresh, remote)
    with open(pointer_path, "rb") as f:
        assert f.read() == pointer
    # The writes are still pending: a plain pull refuses to restore over them.
    assert cloud.local_wal_ops(fresh, KEY) == 2
    with pytest.raises(cloud.SyncConflictError, match="holds 2 uncheckpointed WAL operation"):
        cloud.pull(remote, fresh, KEY)

    if then == "writable open":
        _spindrel.CoreEngine.open(open_options(fresh, commit_mode="wal")).close()
        expected = LOGGED
    elif then == "appender":
        # Stamped beside the set-aside writes, an append would clash with them.
        appender = _spindrel.CoreAppender.open(open_options(fresh, commit_mode="wal"))
        with pytest.raises(ValueError, match="open the store with a writer once"):
            appender.append_deletes('["d0000"]')
        _spindrel.CoreEngine.open(open_options(fresh, commit_mode="wal")).close()
        expected = LOGGED
    elif then == "forced pull":
        cloud.sync(fresh, remote, KEY, force_pull=True)
        expected = REMOTE
    elif then == "forced pull back":
        # Run to their ends, two forced pulls discard the writes for good,
        # even the one that brings their commit back.
        cloud.sync(fresh, remote, KEY, force_pull=True)
        cloud.sync(fresh, remote_at_commit, KEY, force_pull=True)
        expected = COMMITTED
    else:
        cloud.sync(fresh, remote_at_commit, KEY, force_pull=True)
        expected = COMMITTED
    assert document_ids(fresh) == expected
    assert cloud.local_wal_ops(fresh, KEY) == 0
    assert not [name for name in os.listdir(fresh) if ".wal.set-aside" in name]
    _spindrel.CoreEngine.open(open_options(fresh, commit_mode="wal")).close()
    assert document_ids(fresh) == expected


HOLD_WRITER = """
import sys, time, _spindrel
sys.path.insert(0, {here!r})
from core_engine_support import open_options
engine = _spindrel.CoreEngine.open(open_options({store!r}))
print("held", flush=True)
sys.stdin.readline()
engine.discard()
"""


@pytest.mark.parametrize("key_bytes", [175, 176, 239])
def test_a_forced_pull_discards_the_log_of_the_longest_keys(tmp_path, key_bytes):
    # The log is set aside under a name that holds a digest after the key: past
    # 175 bytes that name was too long for the file system, and the pull failed.
    key = "k" * key_bytes
    store, remote, other = (str(tmp_path / name) for name in ("store", "remote", "other"))

    def write(path, document_id, create=False):
        engine = _spindrel.CoreEngine.open(open_options(path, commit_mode="wal"))
        if create:
            engine.create_index(key, DIM, 4)
        engine.upsert_vectors_array(key, np.ones((1, DIM), np.float32),
                                    json.dumps([{"document_id": document_id}]))
        return engine

    write(store, "x", create=True).close()
    cloud.push(store, remote, key)
    cloud.pull(remote, other, key)
    write(other, "y").close()
    cloud.push(other, remote, key)
    write(store, "logged").discard()
    assert cloud.local_wal_ops(store, key) == 1
    assert cloud.sync(store, remote, key, force_pull=True)["pointer_published"]
    assert cloud.local_wal_ops(store, key) == 0
    assert not [name for name in os.listdir(store) if "set-aside" in name]
    reader = _spindrel.CoreEngine.open(open_options(store, commit_mode="wal"))
    assert [d["document_id"] for d in json.loads(reader.list_documents(key, None, None, 10))] == [
        "x", "y"]


def test_pull_waits_for_a_writer_then_raises(ends, monkeypatch):
    store, remote, _ = ends
    cloud.push(store, remote, KEY)
    writer = subprocess.Popen([sys.executable, "-c", HOLD_WRITER.format(here=HERE, store=store)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "held\n"
        monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0.5")
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="another writer holds the mirldb lock"):
            cloud.pull(remote, store, KEY)
        assert time.monotonic() - start >= 0.45

        # With a long deadline the pull lets other threads run while it waits.
        monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "60")
        outcome = []
        thread = threading.Thread(target=lambda: outcome.append(cloud.pull(remote, store, KEY)))
        thread.start()
        thread.join(timeout=0.3)
        assert thread.is_alive()
        writer.stdin.write("\n")
        writer.stdin.flush()
        thread.join()
        assert outcome and outcome[0]["document_count"] == 5
    finally:
        writer.kill()
        writer.communicate()


PUSH_CHILD = """
import sys, _spindrel
try:
    print(repr(_spindrel.cloud.push({store!r}, {remote!r}, "docs")))
except Exception as error:
    print(type(error).__name__, error)
"""


def test_two_processes_pushing_one_head_exactly_one_publishes(tmp_path):
    base, first, second = (tmp_path / name for name in ("base", "first", "second"))
    remote = str(tmp_path / "remote")
    commit(base, 0, 6)
    cloud.push(str(base), remote, KEY)
    # Two generations of one lineage: no artifact name differs in content, so
    # only the pointer can decide between them.
    shutil.copytree(base, first)
    commit(first, 6, 2)
    shutil.copytree(first, second)
    commit(second, 8, 2)

    # Each push waits in the open of an artifact that only it ships, after it
    # has read the remote head: a write lease on that file holds the open
    # until the lease is given up. Both then race for the same pointer.
    previous_handler = signal.signal(signal.SIGIO, signal.SIG_IGN)  # lease-break notices
    leases = []
    try:
        previous = pushed_artifacts(base)
        for store in (first, second):
            shipped = pushed_artifacts(store)
            name = sorted(shipped - previous)[-1]
            previous = shipped
            fd = os.open(store / name, os.O_RDONLY)
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
            leases.append(fd)
        children = [subprocess.Popen([sys.executable, "-c",
                                      PUSH_CHILD.format(store=str(store), remote=remote)],
                                     stdout=subprocess.PIPE, text=True)
                    for store in (first, second)]
        try:
            deadline = time.monotonic() + 30
            # A lease whose holder is asked to give way reads as a read lease.
            while any(fcntl.fcntl(fd, fcntl.F_GETLEASE) == fcntl.F_WRLCK for fd in leases):
                assert all(child.poll() is None for child in children), "a push ended early"
                assert time.monotonic() < deadline, "a push never opened its artifact"
                time.sleep(0.01)
            for fd in leases:
                fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
            outputs = [child.communicate(timeout=60)[0].strip() for child in children]
        finally:
            for child in children:
                child.kill()
                child.communicate()
    finally:
        for fd in leases:
            os.close(fd)
        signal.signal(signal.SIGIO, previous_handler)
    published = [o for o in outputs if "'pointer_published': True" in o]
    conflicts = [o for o in outputs if o.startswith("RuntimeError pointer \"docs\" "
                                                    "compare-and-swap failed: expected "
                                                    "generation Some(")]
    assert len(published) == 1 and len(conflicts) == 1, outputs
    assert cloud.verify(remote, KEY)["artifacts_verified"] > 0


def test_a_pipe_in_a_remote_is_refused_not_waited_on(ends, run_python):
    # A pull holds the destination's writer lock: a remote artifact that is a
    # named pipe without a writer must not hold it for ever. (In a child: a
    # wait would otherwise hold the whole run.)
    store, remote, fresh = ends
    cloud.push(store, remote, KEY)
    artifact = os.path.join(remote, f"{KEY}.gen", "g1.spim")
    os.remove(artifact)
    os.mkfifo(artifact)
    code = ("import _spindrel\n"
            "for call in (lambda: _spindrel.cloud.pull(%r, %r, %r),\n"
            "             lambda: _spindrel.cloud.verify(%r, %r)):\n"
            "    try:\n"
            "        call()\n"
            "    except Exception as error:\n"
            "        print(type(error).__name__, error)\n" % (remote, fresh, KEY, remote, KEY))
    done = run_python(code, timeout=30)
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and all("not a regular file" in line for line in lines), done
    _spindrel.CoreEngine.open(open_options(fresh)).close()


def test_a_push_overtaken_by_a_pull_into_its_store_records_no_base(tmp_path):
    # A push takes no store lock: a pull may replace the store's lineage
    # while it runs. The pushed base must not be recorded over the pull's, or
    # a later sync would take the store and that remote for one lineage and
    # publish the pulled one over the remote's.
    store, other = tmp_path / "store", tmp_path / "other"
    remote, other_remote = str(tmp_path / "remote"), str(tmp_path / "other-remote")
    commit(store, 0, 6)
    # Another lineage whose files share no name with the store's: its base
    # comes after three commits.
    for first in (0, 1, 2):
        commit(other, 100 + first, 1, seed=7)
    _spindrel.CoreEngine.open(open_options(other)).compact(KEY)
    cloud.push(str(other), other_remote, KEY)

    # The push waits in the open of one of the store's artifacts, holding
    # what it read of the store, until the lease on that file is given up.
    previous_handler = signal.signal(signal.SIGIO, signal.SIG_IGN)
    fd = os.open(store / sorted(pushed_artifacts(store))[0], os.O_RDONLY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        child = subprocess.Popen([sys.executable, "-c",
                                  PUSH_CHILD.format(store=str(store), remote=remote)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while fcntl.fcntl(fd, fcntl.F_GETLEASE) == fcntl.F_WRLCK:
                assert child.poll() is None, "the push ended early"
                assert time.monotonic() < deadline, "the push never opened the artifact"
                time.sleep(0.01)
            pulled = cloud.pull(other_remote, str(store), KEY)
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
            output = child.communicate(timeout=60)[0].strip()
        finally:
            child.kill()
            child.communicate()
    finally:
        os.close(fd)
        signal.signal(signal.SIGIO, previous_handler)
    assert "'pointer_published': True" in output, output
    assert hits(store)[0] == hits(other)[0]  # the vectors: the push left the text behind
    assert cloud.status(str(store), other_remote, KEY)["classification"] == "in_sync"
    assert cloud.status(str(store), remote, KEY)["sidecar_present"] is False
    with pytest.raises(cloud.SyncConflictError):
        cloud.sync(str(store), remote, KEY)
    assert cloud.verify(remote, KEY)["generation"] == 1
    assert pulled["generation"] == cloud.verify(other_remote, KEY)["generation"]


def pushed_artifacts(store):
    """The names a default (redacted) push of the store ships."""
    plan = cloud.managed_plan(str(store), KEY, "inventory")
    return {artifact["name"] for artifact in plan["local"]["artifacts"]}


def test_verify_reports_changed_and_missing_artifacts(ends, tmp_path):
    store, remote, _ = ends
    cloud.push(store, remote, KEY)
    report = cloud.verify(remote, KEY)
    assert list(report) == ["index_key", "generation", "artifacts_verified", "bytes_verified"]
    artifacts = {name: data for name, data in tree(remote).items()
                 if name.startswith("docs.gen/")}
    assert report["bytes_verified"] == sum(len(d) for d in artifacts.values())
    name = sorted(artifacts)[0]
    path = tmp_path / "remote" / name
    path.write_bytes(bytes([artifacts[name][0] ^ 1]) + artifacts[name][1:])
    with pytest.raises(RuntimeError, match=r"failed checksum: manifest records [0-9a-f]{64}, "
                                           r"computed [0-9a-f]{64}$"):
        cloud.verify(remote, KEY)
    path.unlink()
    with pytest.raises(FileNotFoundError):
        cloud.verify(remote, KEY)
    with pytest.raises(FileNotFoundError, match="no committed generation to verify"):
        cloud.verify(remote, "other")


PULL_CHILD = """
import sys, _spindrel
print("start", flush=True)
_spindrel.cloud.pull({remote!r}, {dest!r}, "docs")
print("done", flush=True)
"""

COUNT_CHILD = """
import json, sys, _spindrel
sys.path.insert(0, {here!r})
from core_engine_support import open_options
reader = _spindrel.CoreEngine.open_readonly({dest!r}, open_options({dest!r}))
print(json.loads(reader.stats("docs"))["document_count"])
"""


def test_pull_killed_at_random_points_leaves_the_old_generation_or_the_new(tmp_path, run_python):
    import random
    source, remote, start = (str(tmp_path / name) for name in ("source", "remote", "start"))
    commit(source, 0, 300)
    cloud.push(source, remote, KEY, include_text=True, include_lexical=True)
    cloud.pull(remote, start, KEY)
    commit(source, 300, 200)
    cloud.push(source, remote, KEY, include_text=True, include_lexical=True)

    rng = random.Random(7)
    for attempt in range(6):
        dest = str(tmp_path / f"dest{attempt}")
        shutil.copytree(start, dest)
        child = subprocess.Popen([sys.executable, "-c", PULL_CHILD.format(remote=remote,
                                                                          dest=dest)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "start\n"
        time.sleep(rng.uniform(0, 0.05))
        child.kill()
        child.communicate()
        counted = run_python(COUNT_CHILD.format(here=HERE, dest=dest))
        assert counted.returncode == 0, counted.stderr
        assert int(counted.stdout) in (300, 500), attempt
        # Whatever the kill left, the next pull completes and verifies.
        assert cloud.pull(remote, dest, KEY)["document_count"] == 500
        assert cloud.verify(dest, KEY)["generation"] == cloud.verify(remote, KEY)["generation"]


TRANSFER_CHILD = """
import sys, _spindrel
cloud = _spindrel.cloud
cloud.push({source!r}, {remote!r}, "docs", include_text=True, include_lexical=True)
cloud.pull({remote!r}, {dest!r}, "docs")
"""


def test_a_power_cut_after_a_push_and_a_pull_loses_nothing_they_reported(tmp_path, run_python):
    # Pushes and pulls into directories flushed nothing: a power cut soon
    # after a pull that had succeeded left its new segments empty, and the
    # store no longer opened, nor could any pull repair it.
    env = recorder_env(tmp_path)
    source, remote, dest, fresh = (str(tmp_path / name)
                                   for name in ("source", "remote", "dest", "fresh"))
    commit(source, 0, 300)
    cloud.push(source, remote, KEY, include_text=True, include_lexical=True)
    cloud.pull(remote, dest, KEY)
    commit(source, 300, 200)
    # File times come from a clock that ticks coarsely: everything above was
    # written well before the mark.
    time.sleep(0.1)
    since_ns = time.time_ns() - 20_000_000
    moved = run_python(TRANSFER_CHILD.format(source=source, remote=remote, dest=dest), env=env)
    assert moved.returncode == 0, moved.stderr
    synced = flushed_files(env)

    cut = cut_power(remote, since_ns, synced) + cut_power(dest, since_ns, synced)
    counted = run_python(COUNT_CHILD.format(here=HERE, dest=dest))
    assert counted.returncode == 0, (cut, counted.stderr)
    assert int(counted.stdout) == 500
    assert hits(dest) == hits(source)
    assert cloud.pull(remote, fresh, KEY)["document_count"] == 500
    assert cloud.status(dest, remote, KEY)["sidecar_corrupt"] is False


CLOSED_STREAMS_PUSH = """
import os, sys
sys.path.insert(0, {here!r})
import _spindrel
from cloud_support import commit
commit({store!r}, 0, 5)
os.environ.update({{"AWS_ENDPOINT": "http://127.0.0.1:{port}", "AWS_ACCESS_KEY_ID": "k",
                   "AWS_SECRET_ACCESS_KEY": "s", "AWS_REGION": "us-east-1"}})
for fd in (0, 1, 2):
    os.close(fd)
try:
    _spindrel.cloud.push({store!r}, "s3://bucket/p", "docs")
except Exception:
    pass
os._exit(0)
"""


def test_a_host_without_standard_streams_keeps_the_http_connection_off_them(tmp_path):
    # The client's socket took descriptor 2: whatever the host wrote to its
    # "stderr" went into the request sent to the object store.
    import socket
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(60)
    code = CLOSED_STREAMS_PUSH.format(here=HERE, store=str(tmp_path / "store"),
                                      port=server.getsockname()[1])
    child = subprocess.Popen([sys.executable, "-c", code])
    streams = []
    try:
        connection, _ = server.accept()
        for fd in (0, 1, 2):
            try:
                streams.append(os.readlink(f"/proc/{child.pid}/fd/{fd}"))
            except OSError:
                pass
        connection.close()
    finally:
        assert child.wait(timeout=60) == 0
        server.close()
    assert not [stream for stream in streams if stream.startswith("socket:")], streams
