"""CoreAppender and CoreCheckpointer from Python: the class surface, appends
and their refusals, folding by the checkpointer and readers that follow it,
and several processes sharing one store."""

import gc
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

import pytest

import _spindrel
from appender_support import document_ids, make_store, vector_doc, wal_options
from core_engine_support import wal_records

TESTS = Path(__file__).parent


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "store"
    make_store(path)
    return path


@pytest.fixture
def short_lock_timeout(monkeypatch):
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0.05")


def run_child(code, *args, timeout=60):
    """Runs `code` in a fresh interpreter that can import the test helpers."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(TESTS), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=timeout)


def test_classes_are_registered_after_core_engine_and_have_no_constructor():
    names = _spindrel.__all__
    assert names.index("CoreEngine") + 1 == names.index("CoreAppender")
    assert names.index("CoreAppender") + 1 == names.index("CoreCheckpointer")
    assert names.index("CoreCheckpointer") < names.index("native_core_version")
    for cls in (_spindrel.CoreAppender, _spindrel.CoreCheckpointer):
        with pytest.raises(TypeError):
            cls()
    assert _spindrel.CoreAppender.append_vectors.__text_signature__ == "($self, documents_json)"
    assert _spindrel.CoreCheckpointer.checkpoint.__text_signature__ == "($self)"


@pytest.mark.parametrize("cls", [_spindrel.CoreAppender, _spindrel.CoreCheckpointer])
def test_open_argument_errors(cls):
    with pytest.raises(TypeError, match="options_json"):
        cls.open(42)
    with pytest.raises(ValueError, match=r"^InvalidArgument: invalid JSON payload: "):
        cls.open("{not json")
    # A NUL would cut the path short on its way to the system.
    with pytest.raises(ValueError, match="^InvalidArgument: store path must not contain a NUL"):
        cls.open(wal_options("store\x00elsewhere"))


def test_append_errors_map_to_value_error_and_log_nothing(store):
    appender = _spindrel.CoreAppender.open(wal_options(store))
    appender.append_vectors(json.dumps([vector_doc("a")]))
    before = (store / "docs.wal").read_bytes()
    cases = [
        (lambda: appender.append_deletes("[]"),
         "append_deletes requires at least one document id"),
        (lambda: appender.append_vectors(json.dumps([{**vector_doc("b"), "vector": [1.0] * 3}])),
         "vector dimension does not match index"),
        (lambda: appender.append_vectors(json.dumps([vector_doc("c"), vector_doc("  ")])),
         "document_id is required"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == f"InvalidArgument: {message}"
    assert (store / "docs.wal").read_bytes() == before
    with pytest.raises(TypeError, match="embeddings_json"):
        appender.append_embedded_documents("{}", 3)


def test_prepared_documents_append_and_fold_with_rising_lsns(store):
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    appender = _spindrel.CoreAppender.open(wal_options(store))
    plan_json = appender.prepare_documents(json.dumps([
        {"document_id": "t1", "text": "red fox jumps", "metadata": {"k": "v"}},
        {"document_id": "t2", "text": "lazy brown dog", "metadata": {}},
    ]))
    plan = json.loads(plan_json)
    assert plan["index_id"] == "docs" and plan["base_generation"] == 0
    embeddings = [vector_doc("x", i)["vector"] for i in range(len(plan["chunks_to_embed"]))]
    first = appender.append_embedded_documents(plan_json, json.dumps(embeddings))
    second = appender.append_deletes(json.dumps(["t2"]))
    assert second > first
    assert [op for op, _ in wal_records(store / "docs.wal")] == [
        "apply_embedded_documents", "delete_documents"]
    assert checkpointer.checkpoint() == 2
    assert checkpointer.checkpoint() == 0
    reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
    assert document_ids(reader) == ["t1"]
    assert json.loads(reader.get_document_text("docs", "t1")) == "red fox jumps"


def test_checkpoint_folds_into_a_new_commit_that_a_reader_sees_after_refresh(store):
    reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    appender = _spindrel.CoreAppender.open(wal_options(store))
    commit = (store / "docs.commit.json").read_bytes()
    for i in range(5):
        appender.append_vectors(json.dumps([vector_doc(f"d{i}", i)]))
    assert checkpointer.checkpoint() == 5
    assert (store / "docs.commit.json").read_bytes() != commit
    assert not (store / "docs.wal").exists()
    assert document_ids(reader) == []
    reader.refresh()
    assert document_ids(reader) == [f"d{i}" for i in range(5)]


def remove_log_by_checkpoint(store, tmp_path, checkpointer):
    assert checkpointer.checkpoint() == 1


def remove_log_by_writer(store, tmp_path, checkpointer):
    _spindrel.CoreEngine.open(wal_options(store)).close()


def remove_log_by_forced_pull(store, tmp_path, checkpointer):
    ahead, remote = tmp_path / "ahead", str(tmp_path / "remote")
    shutil.copytree(store, ahead)
    engine = _spindrel.CoreEngine.open(wal_options(ahead))
    engine.upsert_vectors("docs", json.dumps([vector_doc("remote", 3)]))
    engine.close()
    _spindrel.cloud.push(str(ahead), remote, "docs")
    _spindrel.cloud.sync(str(store), remote, "docs", force_pull=True)


@pytest.mark.parametrize("remove_log", [remove_log_by_checkpoint, remove_log_by_writer,
                                        remove_log_by_forced_pull])
def test_an_append_that_died_uncounted_after_the_log_was_removed_takes_no_later_stamp(
        store, tmp_path, remove_log):
    # The counter names the log's length so that appends need not read it.
    # Once the log is gone, an appender killed between its record and its
    # counter could leave a new log of that very length: the next append
    # then stamped that record's LSN again, and a fold dropped it.
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    appender = _spindrel.CoreAppender.open(wal_options(store))
    appender.append_vectors(json.dumps([vector_doc("a", 0)]))
    counted = (store / "docs.wal").stat().st_size
    remove_log(store, tmp_path, checkpointer)
    assert not (store / "docs.wal").exists()

    before = (store / "docs.lsn").read_bytes()
    dead = appender.append_vectors(json.dumps([vector_doc("b", 0)]))
    (store / "docs.lsn").write_bytes(before)  # killed before counting
    assert (store / "docs.wal").stat().st_size == counted, "records of one length"
    assert appender.append_vectors(json.dumps([vector_doc("c", 1)])) > dead
    checkpointer.checkpoint()
    reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
    assert {"b", "c"} <= set(document_ids(reader))


CHECKPOINT_LOOP = """
import json, pathlib, sys
import _spindrel
from appender_support import vector_doc, wal_options
store, stop = sys.argv[1], pathlib.Path(sys.argv[2])
appender = _spindrel.CoreAppender.open(wal_options(store))
checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
n = 0
while not stop.exists():
    appender.append_vectors(json.dumps([vector_doc("churn", n, v=n)]))
    checkpointer.checkpoint()
    n += 1
"""


def test_a_refresh_under_a_stream_of_checkpoints_holds_what_was_appended_before_it(
        store, tmp_path):
    # The store takes longer to reload than the checkpoints take to land, so
    # one lands under nearly every reload pass; a refresh that succeeds must
    # still hold every record appended before it (it used to keep its old
    # state and report success).
    engine = _spindrel.CoreEngine.open(wal_options(store))
    rows = 30000
    engine.upsert_vectors("docs", json.dumps([vector_doc(f"bulk{i}", i) for i in range(rows)]))
    engine.close()
    stop = tmp_path / "stop"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(TESTS), os.environ.get("PYTHONPATH", "")]))
    churn = subprocess.Popen([sys.executable, "-c", CHECKPOINT_LOOP, str(store), str(stop)],
                             env=env)
    try:
        while not (store / "docs.wal").exists() and churn.poll() is None:
            time.sleep(0.01)
        appender = _spindrel.CoreAppender.open(wal_options(store))
        reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
        for i in range(20):
            appender.append_vectors(json.dumps([vector_doc("marker", i, v=i)]))
            try:
                reader.refresh()
            except RuntimeError as error:
                assert "refresh did not catch up" in str(error)
                continue
            marker = json.loads(reader.get_document("docs", "marker"))
            assert marker is not None and marker["metadata"] == {"v": str(i)}, (i, marker)
    finally:
        stop.touch()
        churn.wait(timeout=60)
    assert churn.returncode == 0


def test_checkpoint_is_bound_to_the_opening_thread(store, short_lock_timeout):
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    appender = _spindrel.CoreAppender.open(wal_options(store))
    appender.append_vectors(json.dumps([vector_doc("a")]))
    errors = []

    def from_another_thread():
        try:
            checkpointer.checkpoint()
        except BaseException as error:  # the refusal is not an Exception subclass
            errors.append(str(error))

    worker = threading.Thread(target=from_another_thread)
    worker.start()
    worker.join()
    assert len(errors) == 1
    assert "_spindrel::PyCoreCheckpointer is unsendable, but sent to another thread" in errors[0]
    assert checkpointer.checkpoint() == 1


def test_checkpointer_dropped_on_another_thread_keeps_its_lease(store, short_lock_timeout):
    holder = [_spindrel.CoreCheckpointer.open(wal_options(store))]
    reports = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(str(report.exc_value))
    try:
        worker = threading.Thread(target=holder.clear)
        worker.start()
        worker.join()
        gc.collect()
    finally:
        sys.unraisablehook = previous_hook
    assert reports == [
        "_spindrel::PyCoreCheckpointer is unsendable, but is being dropped on another thread"]
    with pytest.raises(ValueError) as raised:
        _spindrel.CoreCheckpointer.open(wal_options(store))
    assert str(raised.value) == (
        "InvalidArgument: another process holds the mirldb checkpointer lease")


def test_engine_only_record_fails_the_checkpoint(store):
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    appender = _spindrel.CoreAppender.open(wal_options(store))
    lsn = appender.append_vectors(json.dumps([vector_doc("a")]))
    body = b'python_side_op\n{"lsn":%d}' % (lsn + 1)
    length = struct.pack(">I", len(body))
    with open(store / "docs.wal", "ab") as log:
        log.write(length + body + struct.pack(">I", zlib.crc32(length + body)))
    with pytest.raises(RuntimeError) as raised:
        checkpointer.checkpoint()
    assert str(raised.value) == (
        "Unsupported: the store's WAL has records only the Python engine can replay; "
        "open it with a writer to recover before checkpointing")


def test_hand_cut_wal_tail_is_repaired_by_the_next_append(store):
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    appender = _spindrel.CoreAppender.open(wal_options(store))
    for i in range(3):
        appender.append_vectors(json.dumps([vector_doc(f"d{i}", i)]))
    log = store / "docs.wal"
    data = log.read_bytes()
    log.write_bytes(data[:-5])  # the last frame loses its end
    lsn = appender.append_vectors(json.dumps([vector_doc("after", 5)]))
    records = wal_records(log)
    assert [payload["vectors"][0]["document_id"] for _, payload in records] == [
        "d0", "d1", "after"]
    assert records[-1][1]["lsn"] == lsn
    assert checkpointer.checkpoint() == 3
    reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
    assert document_ids(reader) == ["after", "d0", "d1"]


APPENDER_CHILD = """
import json, sys
import _spindrel
from appender_support import vector_doc, wal_options
store, tag = sys.argv[1], sys.argv[2]
appender = _spindrel.CoreAppender.open(wal_options(store))
for i in range(40):
    lsn = appender.append_vectors(json.dumps([vector_doc(f"{tag}-{i}", i)]))
    print(lsn, flush=True)
"""


def test_four_processes_append_at_once_and_every_record_lands_once(store):
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    children = [subprocess.Popen(
        [sys.executable, "-c", APPENDER_CHILD, str(store), f"p{p}"], stdout=subprocess.PIPE,
        text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
            [str(TESTS), os.environ.get("PYTHONPATH", "")]))) for p in range(4)]
    per_process = []
    for child in children:
        out, _ = child.communicate(timeout=60)
        assert child.returncode == 0
        per_process.append([int(line) for line in out.split()])
    for lsns in per_process:
        assert lsns == sorted(lsns) and len(set(lsns)) == 40
    everything = sorted(lsn for lsns in per_process for lsn in lsns)
    assert len(set(everything)) == 160
    assert [payload["lsn"] for _, payload in wal_records(store / "docs.wal")] == everything

    assert checkpointer.checkpoint() == 160
    reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
    assert sorted(document_ids(reader)) == sorted(
        f"p{p}-{i}" for p in range(4) for i in range(40))
    assert json.loads(reader.stats("docs"))["chunk_count"] == 160


BUSY_APPENDER = """
import json, pathlib, sys
import _spindrel
from appender_support import vector_doc, wal_options
store, tag, stop = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
appender = _spindrel.CoreAppender.open(wal_options(store))
n = 0
while n < 20 or not stop.exists():
    appender.append_vectors(json.dumps([vector_doc(f"{tag}-{n}", n)]))
    n += 1
print(n)
"""


def _checkpoint(store, checkpointer, remote):
    return checkpointer.checkpoint()


def _open_a_writer(store, checkpointer, remote):
    _spindrel.CoreEngine.open(wal_options(store)).close()
    return 1


def _force_a_pull(store, checkpointer, remote):
    _spindrel.cloud.sync(str(store), remote, "docs", force_pull=True)
    return 1


@pytest.mark.parametrize("take_the_store", [_checkpoint, _open_a_writer, _force_a_pull])
def test_exclusive_takers_get_through_a_stream_of_appends(store, tmp_path, monkeypatch,
                                                          take_the_store):
    # Appenders that never pause keep the shared lock held without a gap; a
    # checkpoint, a writer's open and a forced pull must still get in (each
    # timed out with three or more appenders), and no record may be folded
    # twice or lost.
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "2")
    remote = str(tmp_path / "remote")
    _spindrel.cloud.push(str(store), remote, "docs")
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    stop = tmp_path / "stop"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(TESTS), os.environ.get("PYTHONPATH", "")]))
    children = [subprocess.Popen(
        [sys.executable, "-c", BUSY_APPENDER, str(store), f"p{p}", str(stop)],
        stdout=subprocess.PIPE, text=True, env=env) for p in range(4)]
    taken = []
    try:
        while not (store / "docs.wal").exists():
            time.sleep(0.01)
        for _ in range(4):
            time.sleep(0.1)
            taken.append(take_the_store(store, checkpointer, remote))
    finally:
        stop.touch()
        appended = [int(child.communicate(timeout=60)[0]) for child in children]
    assert all(count > 0 for count in taken[1:]), taken
    if take_the_store is _checkpoint:
        assert sum(taken) + checkpointer.checkpoint() == sum(appended)
    elif take_the_store is _open_a_writer:
        checkpointer.checkpoint()
        reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
        assert json.loads(reader.stats("docs"))["document_count"] == sum(appended)


def test_second_checkpointer_in_another_process_fails_with_the_lease_text(store, short_lock_timeout):
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    done = run_child(
        "import sys, _spindrel\n"
        "from appender_support import wal_options\n"
        "try:\n"
        "    _spindrel.CoreCheckpointer.open(wal_options(sys.argv[1]))\n"
        "except ValueError as e:\n"
        "    print(e)\n", store)
    assert done.stdout.strip() == (
        "InvalidArgument: another process holds the mirldb checkpointer lease"), done.stderr
    assert checkpointer.checkpoint() == 0


HOLDER_CHILD = """
import subprocess, sys, time
import _spindrel
from appender_support import wal_options
checkpointer = _spindrel.CoreCheckpointer.open(wal_options(sys.argv[1]))
writer = _spindrel.CoreEngine.open(wal_options(sys.argv[2]))
# Inherits every descriptor that is not close-on-exec.
sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                           close_fds=False)
print(sleeper.pid, flush=True)
time.sleep(60)
"""


def test_a_child_started_by_a_lock_holder_does_not_keep_the_locks(tmp_path, short_lock_timeout):
    leased, written = tmp_path / "leased", tmp_path / "written"
    make_store(leased)
    make_store(written)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(TESTS), os.environ.get("PYTHONPATH", "")]))
    with subprocess.Popen([sys.executable, "-c", HOLDER_CHILD, str(leased), str(written)],
                          stdout=subprocess.PIPE, text=True, env=env) as holder:
        sleeper_pid = int(holder.stdout.readline())
        try:
            with pytest.raises(ValueError, match="checkpointer lease"):
                _spindrel.CoreCheckpointer.open(wal_options(leased))
            holder.kill()
            holder.wait()
            # The holder is gone; its child lives on with whatever it inherited.
            os.kill(sleeper_pid, 0)
            _spindrel.CoreCheckpointer.open(wal_options(leased))
            _spindrel.CoreEngine.open(wal_options(written)).discard()
        finally:
            holder.kill()
            try:
                os.kill(sleeper_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_appender_threads_share_one_appender(store):
    appender = _spindrel.CoreAppender.open(wal_options(store))
    lsns = []

    def work(tag):
        for i in range(20):
            lsns.append(appender.append_vectors(json.dumps([vector_doc(f"{tag}{i}", i)])))

    threads = [threading.Thread(target=work, args=(t,)) for t in "abc"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(set(lsns)) == 60


def test_compact_then_persist_writes_a_new_base_even_without_changes(store):
    engine = _spindrel.CoreEngine.open(wal_options(store))
    engine.upsert_vectors("docs", json.dumps([vector_doc("a"), vector_doc("b", 1)]))
    engine.persist()
    engine.delete_documents("docs", json.dumps(["b"]))
    engine.persist()
    bases = lambda: {p.name for p in (store / "docs.gen").glob("g*.json")}
    before = bases()
    engine.persist()
    assert bases() == before
    engine.compact("docs")
    engine.persist()
    assert len(bases() - before) == 1
    engine.persist()  # the flag was cleared by the base it wrote
    assert len(bases() - before) == 1
    engine.close()
    reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
    assert document_ids(reader) == ["a"]
    # The rewritten base keeps the cumulative delete counters.
    counters = json.loads(reader.stats("docs"))
    assert (counters["delete_count"], counters["deleted_chunk_count"]) == (1, 1)


def test_a_store_moved_away_keeps_its_appender_and_checkpointer_off_the_one_at_its_path(store):
    # Both reopen the store by its path at each call: once another store sat
    # there, appends were acknowledged into it and a second checkpointer
    # folded its log beside its own.
    appender = _spindrel.CoreAppender.open(wal_options(store))
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    appender.append_vectors(json.dumps([vector_doc("a1")]))
    moved = store.parent / "moved"
    os.rename(store, moved)
    make_store(store)
    other = _spindrel.CoreCheckpointer.open(wal_options(store))
    with pytest.raises(ValueError, match="moved or replaced since this appender was opened"):
        appender.append_vectors(json.dumps([vector_doc("a2")]))
    with pytest.raises(ValueError, match="checkpoint lock file was removed or replaced"):
        checkpointer.checkpoint()
    assert other.checkpoint() == 0
    del checkpointer, other
    gc.collect()
    for path, expected in ((moved, ["a1"]), (store, [])):
        reader = _spindrel.CoreEngine.open(wal_options(path))
        assert document_ids(reader) == expected, path
        reader.close()


@pytest.mark.parametrize("change", ["removed and made again", "moved, nothing in its place",
                                    "moved, a plain directory in its place"])
def test_an_appender_refuses_whatever_now_lies_at_its_path(store, change):
    # A store removed and made again at once may get the very inode number
    # of the old directory: its birth time tells them apart. A refusal makes
    # nothing at the path. Between calls the appender holds no descriptor:
    # it would keep the store's file system from being unmounted.
    descriptors = len(os.listdir("/proc/self/fd"))
    appender = _spindrel.CoreAppender.open(wal_options(store))
    appender.append_vectors(json.dumps([vector_doc("a1")]))
    assert len(os.listdir("/proc/self/fd")) == descriptors
    if change == "removed and made again":
        shutil.rmtree(store)
        make_store(store)
    else:
        os.rename(store, store.parent / "moved")
        if change != "moved, nothing in its place":
            store.mkdir()
    before = sorted(os.listdir(store)) if store.exists() else None
    with pytest.raises(ValueError, match="^InvalidArgument: the store was moved or replaced since "
                                         "this appender was opened; open it again$"):
        appender.append_vectors(json.dumps([vector_doc("a2")]))
    assert (sorted(os.listdir(store)) if store.exists() else None) == before
    if change == "removed and made again":
        reader = _spindrel.CoreEngine.open(wal_options(store))
        assert document_ids(reader) == []
        reader.close()
