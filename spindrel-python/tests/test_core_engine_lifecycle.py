import gc
import json
import pathlib
import sys
import threading

import pytest

import _spindrel
from core_engine_support import engine_with_index, open_options


@pytest.fixture
def fast_lock(monkeypatch):
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0")


def test_in_memory_engine_lifecycle_calls_succeed_repeatedly():
    engine = _spindrel.CoreEngine()
    for method in ("persist", "refresh", "close", "discard", "close", "discard"):
        assert getattr(engine, method)() is None


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        _spindrel.CoreEngine(1)
    with pytest.raises(TypeError):
        _spindrel.CoreEngine(path="x")


@pytest.mark.parametrize("method, signature", [
    ("open", "(options_json)"),
    ("open_readonly", "(path, options_json)"),
    ("close", "($self)"),
    ("applied_lsn", "($self, index_id)"),
    ("create_index", "($self, index_id, vector_dim, bit_width)"),
    ("set_session_overrides", "($self, index_id, ann_nprobe, rescore_oversample)"),
    ("upsert_multivector", "($self, index_id, vectors, patch_bytes, sidecar_json)"),
    ("update_document_payload", "($self, index_id, document_id, metadata_json, text_json)"),
    ("prepare_text_upsert",
     "($self, index_id, documents_json, store_text, index_text, chunk_character_limit)"),
    ("apply_text_upsert_array", "($self, plan_json, embeddings, embedding_time_ms)"),
])
def test_text_signatures(method, signature):
    assert getattr(_spindrel.CoreEngine, method).__text_signature__ == signature


def test_class_surface():
    assert _spindrel.CoreEngine.__name__ == "CoreEngine"
    assert _spindrel.CoreEngine.__doc__ == "Private Python-owned MirlDB native engine handle."
    assert _spindrel.CoreEngine.__text_signature__ == "()"
    assert "without persisting" in _spindrel.CoreEngine.discard.__doc__


def test_open_ignores_read_only_and_takes_the_writer_lock(tmp_path, fast_lock):
    store = tmp_path / "store"
    first = _spindrel.CoreEngine.open(open_options(store, read_only=True))
    assert store.is_dir()
    with pytest.raises(ValueError, match="^InvalidArgument: another writer holds the mirldb lock$"):
        _spindrel.CoreEngine.open(open_options(store))
    first.persist()  # writable: no index yet, nothing to commit
    first.discard()
    second = _spindrel.CoreEngine.open(open_options(store))
    second.close()
    _spindrel.CoreEngine.open(open_options(store)).close()


def test_dropping_the_engine_releases_the_lock(tmp_path, fast_lock):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    del engine
    gc.collect()
    _spindrel.CoreEngine.open(open_options(tmp_path)).discard()


@pytest.mark.parametrize("options, message", [
    ("{", "EOF while parsing"),
    ('{"path": "x"}', "missing field `read_only`"),
    ("[]", "invalid length 0"),
    ('{"path": "x", "path": "y"}', "duplicate field `path`"),
])
def test_open_refuses_bad_options(options, message):
    with pytest.raises(ValueError, match="^InvalidArgument: invalid JSON payload: .*" + message):
        _spindrel.CoreEngine.open(options)


def test_open_argument_types():
    with pytest.raises(TypeError, match="argument 'options_json'"):
        _spindrel.CoreEngine.open(b"{}")
    with pytest.raises(TypeError):
        _spindrel.CoreEngine.open()
    with pytest.raises(TypeError, match="argument 'path'"):
        _spindrel.CoreEngine.open_readonly(pathlib.Path("/tmp"), open_options("/tmp"))


def test_open_readonly_uses_the_path_argument_and_creates_nothing(tmp_path):
    missing = tmp_path / "missing"
    elsewhere = tmp_path / "elsewhere"
    engine = _spindrel.CoreEngine.open_readonly(str(missing), open_options(elsewhere))
    assert not missing.exists() and not elsewhere.exists()
    assert engine.refresh() is None
    with pytest.raises(ValueError, match="^InvalidArgument: read-only engine cannot persist$"):
        engine.persist()
    with pytest.raises(ValueError, match="^InvalidArgument: engine is open read-only$"):
        engine.create_index("docs", 8, 4)
    assert engine.close() is None
    # After close the handle is in memory and writable.
    engine.create_index("docs", 8, 4)
    engine.persist()


def test_open_readonly_still_needs_the_options_path(tmp_path):
    options = json.loads(open_options(tmp_path))
    del options["path"]
    with pytest.raises(ValueError, match="missing field `path`"):
        _spindrel.CoreEngine.open_readonly(str(tmp_path), json.dumps(options))


def test_open_readonly_takes_no_lock(tmp_path, fast_lock):
    writer = _spindrel.CoreEngine.open(open_options(tmp_path))
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    reader.close()
    writer.discard()


def test_writes_after_close_stay_in_memory(tmp_path):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path, commit_mode="wal",
                                                    acquire_writer_lock=False))
    engine.create_index("docs", 8, 4)
    engine.discard()
    engine.upsert_vectors("docs", json.dumps([{"document_id": "a", "vector": [1.0] * 8,
                                               "metadata": {}}]))
    assert not (tmp_path / "docs.wal").exists()
    assert engine.persist() is None


def test_applied_lsn():
    engine = engine_with_index()
    assert engine.applied_lsn("docs") == 0
    assert engine.applied_lsn(index_id="docs") == 0
    for key in ("Docs", " docs", "missing"):
        with pytest.raises(ValueError, match="^InvalidArgument: index not found$"):
            engine.applied_lsn(key)
    with pytest.raises(TypeError, match="argument 'index_id'"):
        engine.applied_lsn(1)


def test_call_from_another_thread_is_refused_before_any_work():
    engine = engine_with_index()
    caught = []

    def call():
        try:
            engine.create_index("other", 8, 4)
        except BaseException as error:  # noqa: B902 - the panic is not an Exception
            caught.append(error)

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    assert len(caught) == 1
    assert not isinstance(caught[0], Exception)
    assert "_spindrel::PyCoreEngine is unsendable, but sent to another thread" in str(caught[0])
    with pytest.raises(ValueError, match="index not found"):
        engine.stats("other")


def test_a_thread_that_inherits_an_ended_owners_ident_is_refused(monkeypatch):
    # Each engine is dropped away from its owner: those reports are expected.
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    holder = {}

    def make():
        holder["engine"] = engine_with_index()
        holder["owner"] = threading.get_ident()

    def call():
        holder["caller"] = threading.get_ident()
        try:
            holder["engine"].create_index("other", 8, 4)
        except BaseException as error:  # noqa: B902 - the panic is not an Exception
            holder["error"] = error

    # A thread started after the owner ended usually gets its ident back;
    # try a few so the check meets that case.
    for _ in range(8):
        holder.pop("engine", None)
        for target in (make, call):
            thread = threading.Thread(target=target)
            thread.start()
            thread.join()
        if holder["caller"] == holder["owner"]:
            break
    error = holder.pop("error", None)
    holder.clear()
    gc.collect()
    assert "unsendable, but sent to another thread" in str(error)


def test_drop_on_another_thread_is_reported_and_leaks(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = {}
    thread = threading.Thread(target=lambda: holder.update(engine=engine_with_index()))
    thread.start()
    thread.join()
    del holder["engine"]
    gc.collect()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert str(reports[0].exc_value) == (
        "_spindrel::PyCoreEngine is unsendable, but is being dropped on another thread")


class Reentrant:
    """An integer whose conversion calls back into the engine."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 8

    def __float__(self):
        self.call()
        return 2.0


def test_reentrant_calls_hit_the_borrow_flag():
    engine = engine_with_index()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        engine.create_index("other", Reentrant(lambda: engine.stats("docs")), 4)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        engine.set_session_overrides("docs", None, Reentrant(lambda: engine.compact("docs")))
    # Both failed calls released their borrow.
    engine.create_index("other", 8, 4)
    engine.compact("docs")


def test_failed_close_keeps_the_store_and_its_lock(tmp_path, fast_lock):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.create_index("docs", 8, 4)
    try:
        engine.close()
    except RuntimeError as error:
        # A build that cannot commit indexes says so and keeps the handle open.
        assert str(error).startswith("Unsupported: ")
        with pytest.raises(ValueError, match="another writer holds the mirldb lock"):
            _spindrel.CoreEngine.open(open_options(tmp_path))
        engine.discard()
    _spindrel.CoreEngine.open(open_options(tmp_path)).discard()


def test_created_index_is_gone_after_discard_and_reopen(tmp_path):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.create_index("docs", 8, 4)
    engine.discard()
    reopened = _spindrel.CoreEngine.open(open_options(tmp_path))
    with pytest.raises(ValueError, match="index not found"):
        reopened.stats("docs")
    reopened.discard()


CLOSED_STREAMS_CHILD = """
import json, os, sys
import _spindrel
sys.path.insert(0, {here!r})
from appender_support import vector_doc, wal_options
store = {store!r}
for fd in (0, 1, 2):
    os.close(fd)
engine = _spindrel.CoreEngine.open(wal_options(store, durability="fsync"))
engine.upsert_vectors("docs", json.dumps([vector_doc("w0", 0)]))
on_streams = []
for fd in (0, 1, 2):
    try:
        os.fstat(fd)
        on_streams.append(os.readlink(f"/proc/self/fd/{{fd}}"))
    except OSError:
        pass
# A library's diagnostic, as a daemon that never reopened its streams writes it.
for fd in (0, 1, 2):
    try:
        os.write(fd, b"diagnostic line\\n")
    except OSError:
        pass
engine.upsert_vectors("docs", json.dumps([vector_doc("w1", 1)]))
engine.discard()
with open(store + "/report.json", "w") as out:
    json.dump(on_streams, out)
os._exit(0)
"""


def test_a_host_without_standard_streams_keeps_store_files_off_them(tmp_path, run_python):
    # With 0, 1 and 2 closed the log opened on 2, and any diagnostic written
    # to stderr overwrote its header: the store no longer opened and every
    # logged write was lost.
    from appender_support import document_ids, make_store, wal_options
    store = tmp_path / "store"
    make_store(store)
    done = run_python(CLOSED_STREAMS_CHILD.format(here=str(pathlib.Path(__file__).parent),
                                                  store=str(store)))
    assert done.returncode == 0, done.stderr
    # Left closed, or filled with /dev/null as a daemon's streams are.
    assert set(json.loads((store / "report.json").read_text())) <= {"/dev/null"}
    engine = _spindrel.CoreEngine.open(wal_options(store))
    assert sorted(document_ids(engine)) == ["w0", "w1"]
