"""Logged and external writes reaching an engine: `fold_wal_segment` stamps an
unstamped segment above the applied LSN, a WAL-mode open replays what a
killed writer logged, and a read-only handle follows another process's
appends and commits through `refresh`."""

import json
import math
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import _spindrel
from core_engine_support import open_options

HERE = os.path.dirname(os.path.abspath(__file__))
DIM = 8


def index_options(index_id="docs"):
    return json.dumps({"index_id": index_id, "index_key": index_id, "client_id_hash": index_id,
                       "name": "n", "model": "m", "provider": "p", "task": "t",
                       "route_profile": "r", "storage_profile": "s", "vector_dim": DIM,
                       "bit_width": 4})


def upsert_record(document_id, axis):
    vector = [0.0] * DIM
    vector[axis % DIM] = 1.0
    return {"op": "upsert_vectors",
            "payload": {"vectors": [{"document_id": document_id, "metadata": {},
                                     "patch_matrix": None, "text": None, "tokens": None,
                                     "vector": vector}]}}


def segment(count, prefix="s"):
    return _spindrel.encode_wal_segment(
        json.dumps([upsert_record(f"{prefix}{i}", i) for i in range(count)]))


def document_ids(engine):
    return [d["document_id"] for d in json.loads(engine.list_documents("docs", None, None, None))]


@pytest.fixture
def generation_engine(tmp_path):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path / "store"))
    engine.create_index_with_options(index_options())
    engine.persist()
    yield engine
    engine.discard()


def test_fold_worked_values(generation_engine):
    engine = generation_engine
    three = segment(3)
    assert engine.fold_wal_segment("docs", segment(1, "w"), 10) == 1  # watermark to 10
    assert engine.applied_lsn("docs") == 10
    assert engine.fold_wal_segment("docs", three, 11) == 3
    assert engine.applied_lsn("docs") == 13
    assert engine.fold_wal_segment("docs", three, 11) == 0
    assert engine.fold_wal_segment("docs", three, 12) == 1
    assert engine.applied_lsn("docs") == 14
    with pytest.raises(ValueError, match="LSN stamping would overflow u64"):
        engine.fold_wal_segment("docs", segment(2), 2**64 - 1)
    with pytest.raises(ValueError, match="first_lsn must be at least 1"):
        engine.fold_wal_segment("docs", three, 0)
    assert engine.applied_lsn("docs") == 14


def test_folded_records_are_durable_after_persist(tmp_path, generation_engine):
    engine = generation_engine
    first = engine.applied_lsn("docs") + 1
    assert engine.fold_wal_segment("docs", segment(2), first) == 2
    engine.close()
    reopened = _spindrel.CoreEngine.open(open_options(tmp_path / "store"))
    assert document_ids(reopened) == ["s0", "s1"]
    assert reopened.applied_lsn("docs") == first + 1


@pytest.mark.parametrize("segment_arg, exception, text", [
    (bytearray(b"QZMWAL01"), TypeError, "segment"),
    (b"QZM", RuntimeError, "shorter than the file header"),
])
def test_fold_argument_refusals(generation_engine, segment_arg, exception, text):
    with pytest.raises(exception, match=text):
        generation_engine.fold_wal_segment("docs", segment_arg, 1)


@pytest.mark.parametrize("blank", [
    upsert_record("  ", 0),
    upsert_record("", 1),
    {"op": "delete_documents", "payload": {"document_ids": ["s0", " "]}},
    {"op": "apply_embedded_documents",
     "payload": {"documents": [{"document_id": "\t", "chunk_ids": ["c"]}],
                 "added_chunks": [{"chunk_id": "c", "embedding": [1.0] * DIM}]}},
])
def test_fold_refuses_a_blank_document_id(generation_engine, blank):
    # A blank id could be neither read nor deleted once stored.
    engine = generation_engine
    first = engine.applied_lsn("docs") + 1
    assert engine.fold_wal_segment("docs", segment(1), first) == 1
    mixed = _spindrel.encode_wal_segment(json.dumps([upsert_record("ok", 2), blank]))
    with pytest.raises(ValueError, match="document_id is required"):
        engine.fold_wal_segment("docs", mixed, first + 1)
    # The record before it stays applied, as a fold applies record by record.
    assert document_ids(engine) == ["ok", "s0"]


def patch_record(document_id, values, dtype="float32", patch_count=None):
    record = upsert_record(document_id, 0)
    data = struct.pack(f"<{len(values)}f", *values)
    record["payload"]["vectors"][0]["patch_matrix"] = {
        "bytes": list(data), "dtype": dtype,
        "patch_count": len(values) // DIM if patch_count is None else patch_count}
    return record


THREE_PATCHES = [float(i) for i in range(3 * DIM)]


@pytest.mark.parametrize("bad, text", [
    (patch_record("short", THREE_PATCHES[:-1], patch_count=3), "does not hold 3 float32 patches"),
    (patch_record("count", THREE_PATCHES, patch_count=9), "does not hold 9 float32 patches"),
    (patch_record("dtype", THREE_PATCHES, dtype="bfloat7"),
     "dtype must be float32, float16 or int8"),
    (patch_record("inf", [math.inf] * DIM), "non-finite or out-of-range value"),
])
def test_fold_refuses_patches_a_live_write_refuses(generation_engine, bad, text):
    # Stored, such a patch is read with another dtype or size, or scores
    # every query infinite against its document.
    engine = generation_engine
    first = engine.applied_lsn("docs") + 1
    mixed = _spindrel.encode_wal_segment(
        json.dumps([patch_record("ok", THREE_PATCHES), bad]))
    with pytest.raises(ValueError, match=text):
        engine.fold_wal_segment("docs", mixed, first)
    assert document_ids(engine) == ["ok"]


def test_fold_refuses_a_wal_mode_store(tmp_path):
    mixed = segment(1)
    wal_engine = _spindrel.CoreEngine.open(open_options(tmp_path / "w", commit_mode="wal"))
    wal_engine.create_index_with_options(index_options())
    with pytest.raises(ValueError, match="requires generation commit mode"):
        wal_engine.fold_wal_segment("docs", mixed, 1)


WRITER = textwrap.dedent("""
    import json, sys
    import _spindrel
    path, action, doc = sys.argv[1], sys.argv[2], sys.argv[3]
    options = json.dumps({"path": path, "read_only": False, "durability": "fsync",
                          "commit_mode": "wal", "store_text": True, "index_text": True})
    engine = _spindrel.CoreEngine.open(options)
    vector = [1.0] + [0.0] * 7
    engine.upsert_vectors("docs", json.dumps([{"document_id": doc, "vector": vector,
                                               "metadata": {}}]))
    if action == "commit":
        engine.close()
    else:
        engine.discard()   # the write is in the log only
""")


def run_writer(store, action, doc):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", WRITER, str(store), action, doc], check=True, env=env,
                   timeout=60)


def test_reader_in_another_process_follows_appends_and_commits(tmp_path):
    store = tmp_path / "store"
    engine = _spindrel.CoreEngine.open(open_options(store, commit_mode="wal"))
    engine.create_index_with_options(index_options())
    engine.close()
    reader = _spindrel.CoreEngine.open_readonly(str(store), open_options(store, commit_mode="wal"))
    reader.refresh()
    assert document_ids(reader) == []

    run_writer(store, "append", "a")  # logged, not committed
    reader.refresh()
    assert document_ids(reader) == ["a"]
    assert reader.applied_lsn("docs") > 0
    # A writable open replays the log and commits it, then appends b, commits.
    run_writer(store, "commit", "b")
    assert not (store / "docs.wal").exists()
    reader.refresh()
    assert document_ids(reader) == ["a", "b"]

    # A generation-mode writable open refuses a store with unfolded records.
    run_writer(store, "append", "c")
    with pytest.raises(ValueError, match='open it with commit_mode="wal" to fold them'):
        _spindrel.CoreEngine.open(open_options(store))
    reader.refresh()
    assert document_ids(reader) == ["a", "b", "c"]


# A WAL-mode index that is created, written and killed before its first
# persist: every acknowledged write comes back on the next open.
_KILLED_WRITER = r"""
import json, os, signal, sys
import _spindrel
options = json.loads(sys.argv[1])
engine = _spindrel.CoreEngine.open(json.dumps(options))
engine.create_index("docs", 8, 4)
for i in range(int(sys.argv[2])):
    engine.upsert_vectors("docs", json.dumps([{"document_id": f"d{i}",
                                               "vector": [float(i + 1)] + [0.5] * 7,
                                               "metadata": {"i": str(i)}}]))
    print(i, flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""

_REOPEN = r"""
import json, sys
import _spindrel
engine = _spindrel.CoreEngine.open(sys.argv[1])
print(json.dumps({"stats": json.loads(engine.stats("docs")),
                  "metadata": [json.loads(engine.get_document("docs", f"d{i}"))["metadata"]
                               for i in range(int(sys.argv[2]))]}))
engine.close()
"""


@pytest.mark.parametrize("writes", [0, 1, 3])
def test_wal_writes_before_the_first_persist_survive_a_kill(tmp_path, writes):
    options = open_options(tmp_path, commit_mode="wal")
    killed = subprocess.run([sys.executable, "-c", _KILLED_WRITER, options, str(writes)],
                            capture_output=True, text=True, timeout=60)
    assert killed.returncode == -9, killed.stderr
    acknowledged = len(killed.stdout.split())
    assert acknowledged == writes
    assert (tmp_path / "docs.commit.json").is_file()
    reopened = subprocess.run([sys.executable, "-c", _REOPEN, options, str(acknowledged)],
                              capture_output=True, text=True, timeout=60)
    assert reopened.returncode == 0, reopened.stderr
    state = json.loads(reopened.stdout)
    assert state["metadata"] == [{"i": str(i)} for i in range(acknowledged)]
    assert state["stats"]["document_count"] == acknowledged
    assert state["stats"]["generation"] == acknowledged
    # The fold left a commit that names every write and no log behind it.
    assert not (tmp_path / "docs.wal").exists()
    engine = _spindrel.CoreEngine.open(options)
    assert json.loads(engine.stats("docs"))["document_count"] == acknowledged
    engine.discard()
