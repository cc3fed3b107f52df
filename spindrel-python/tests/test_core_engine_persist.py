"""Persist and reopen: every query answers in a fresh process what it answered
before the close, whether the last commit was a base, a delta or a compact."""

import hashlib
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _spindrel
from core_engine_support import open_options
from preload_support import preload_env

DIM = 16
HERE = os.path.dirname(os.path.abspath(__file__))


def index_options(index_id, **extra):
    options = {"index_id": index_id, "index_key": index_id, "client_id_hash": index_id,
               "name": "n", "model": "m", "provider": "p", "task": "t",
               "route_profile": "r", "storage_profile": "s", "vector_dim": DIM,
               "bit_width": 4}
    options.update(extra)
    return json.dumps(options)


INDEXES = {
    "plain": {},
    "rescored": {"rescore": {"mode": "original", "dtype": "float32"}},
    "clustered": {"ann": {"algorithm": "cluster", "clusters": 6, "nprobe": 2}},
}
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]


def documents(first, count, seed):
    rng = np.random.default_rng(seed)
    return [{"document_id": f"d{i:03d}", "vector": rng.standard_normal(DIM).tolist(),
             "metadata": {"group": "ab"[i % 2], "n": str(i)},
             "text": f"{WORDS[i % 8]} {WORDS[(i * 3) % 8]} document {i}"}
            for i in range(first, first + count)]


def write(engine, first, count, seed):
    for index_id in INDEXES:
        engine.upsert_vectors(index_id, json.dumps(documents(first, count, seed)))
    rng = np.random.default_rng(seed + 1)
    ids = [f"m{i}" for i in range(first, first + count // 4)]
    sizes = [1 + i % 3 for i in range(len(ids))]
    patches = [rng.standard_normal((n, DIM)).astype(np.float32) for n in sizes]
    sidecar = [{"document_id": d, "metadata": {"n": d}, "dtype": "float32", "patch_count": n,
                "nbytes": p.nbytes} for d, n, p in zip(ids, sizes, patches)]
    # Distinct vectors: rows of equal score may come back in another order
    # once a delta was replayed, which says nothing about the data.
    vectors = rng.standard_normal((len(ids), DIM)).astype(np.float32)
    engine.upsert_multivector("plain", vectors,
                              np.frombuffer(b"".join(p.tobytes() for p in patches),
                                            np.uint8).copy(), json.dumps(sidecar))


def answers(engine):
    """Every kind of query, as JSON-ready values."""
    rng = np.random.default_rng(99)
    queries = rng.standard_normal((4, DIM)).astype(np.float32)
    out = {}
    for index_id in INDEXES:
        out[index_id + "/vector"] = engine.query_vectors_batch(
            index_id, json.dumps(queries.tolist()), 7, None)
        out[index_id + "/filtered"] = engine.query_vectors_batch(
            index_id, json.dumps(queries.tolist()), 7, json.dumps({"group": "a"}))
        for mode in ("lexical", "hybrid"):
            plan = engine.prepare_query_text("bravo echo", mode)
            embedding = queries[0] if json.loads(plan)["requires_embedding"] else None
            if embedding is None:
                out[f"{index_id}/{mode}"] = engine.search_embedded_text(
                    index_id, plan, None, 5, None)
            else:
                out[f"{index_id}/{mode}"] = engine.search_embedded_text_array(
                    index_id, plan, embedding, 5, None)
        out[index_id + "/listing"] = engine.list_documents(
            index_id, json.dumps({"group": "b"}), "d010", 6)
        out[index_id + "/stats"] = {k: v for k, v in json.loads(engine.stats(index_id)).items()
                                    if k in ("document_count", "chunk_count", "delete_count")}
    out["plain/multivector"] = engine.query_multivector("plain", queries[:3], 5, None)
    return out


def answers_in_fresh_process(path, read_only):
    code = (
        "import json, sys; sys.path.insert(0, %r);"
        "import _spindrel, test_core_engine_persist as t;"
        "from core_engine_support import open_options;"
        "p = %r;"
        "e = (_spindrel.CoreEngine.open_readonly(p, open_options(p)) if %r"
        "     else _spindrel.CoreEngine.open(open_options(p)));"
        "print(json.dumps(t.answers(e)))" % (HERE, str(path), read_only))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def base_row_ids(path, index_id):
    """The row ids of the index's last base quantized file, in row order."""
    body = json.loads((path / f"{index_id}.commit.json").read_text())["body"]
    base = path / f"{index_id}.gen" / f"g{body['base_epoch']}.spim"
    return list(_spindrel.IdMapIndex.load(str(base)).reconstruct_all()[0])


def commit_a_rescored_base_and_a_delta(engine, base_documents, delta_documents):
    """Index "docs" with full-precision vectors: a base, then a delta."""
    engine.create_index_with_options(
        index_options("docs", rescore={"mode": "original", "dtype": "float32"}))
    engine.upsert_vectors("docs", json.dumps(documents(0, base_documents, 1)))
    engine.persist()
    engine.upsert_vectors("docs", json.dumps(documents(base_documents, delta_documents, 2)))
    engine.persist()


def write_commit(path, envelope):
    """Writes a commit manifest whose body was edited, its digest made right."""
    envelope["body_sha256"] = hashlib.sha256(
        json.dumps(envelope["body"], sort_keys=True).encode()).hexdigest()
    path.write_text(json.dumps(envelope))


def fresh_store(path):
    engine = _spindrel.CoreEngine.open(open_options(path))
    for index_id, extra in INDEXES.items():
        engine.create_index_with_options(index_options(index_id, **extra))
    write(engine, 0, 80, 1)
    return engine


@pytest.mark.parametrize("last_commit", ["base", "delta", "watermark", "compact"])
def test_reopen_in_a_fresh_process_answers_as_before(tmp_path, last_commit):
    engine = fresh_store(tmp_path)
    if last_commit == "watermark":
        # A folded log record that changes nothing moves the applied LSN only.
        engine.persist()
        noop = _spindrel.encode_wal_segment(json.dumps(
            [{"op": "delete_documents", "payload": {"document_ids": ["absent"]}}]))
        for index_id in INDEXES:
            assert engine.fold_wal_segment(index_id, noop, engine.applied_lsn(index_id) + 1) == 1
    elif last_commit != "base":
        engine.persist()
        write(engine, 70, 6, 2)  # a few changed and a few new documents
        engine.delete_documents("plain", json.dumps(["d001", "d002"]))
        if last_commit == "compact":
            for index_id in INDEXES:
                engine.compact(index_id)
    expected = json.loads(json.dumps(answers(engine)))
    engine.close()
    generations = sorted(os.listdir(tmp_path / "plain.gen"))
    if last_commit == "delta":
        assert any(name.endswith("json-delta") for name in generations)
    if last_commit == "watermark":
        body = json.loads((tmp_path / "plain.commit.json").read_text())["body"]
        assert body["generation"] == body["applied_lsn"] > body["base_epoch"]
        assert not any(name.startswith(f"g{body['generation']}.") for name in generations)
    if last_commit in ("base", "compact"):
        # The clustered index's base holds its rows cluster by cluster, not in
        # the write order that the rescored index (same documents) keeps.
        assert base_row_ids(tmp_path, "clustered") != base_row_ids(tmp_path, "rescored")
        assert sorted(base_row_ids(tmp_path, "clustered")) == sorted(
            base_row_ids(tmp_path, "rescored"))
    for read_only in (True, False):
        assert answers_in_fresh_process(tmp_path, read_only) == expected, read_only


def test_close_persists_and_a_failed_close_keeps_everything(tmp_path, monkeypatch):
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0")
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.create_index_with_options(index_options("plain"))
    engine.upsert_vectors("plain", json.dumps(documents(0, 5, 3)))
    # A file where the generation directory must go makes the commit fail.
    (tmp_path / "plain.gen").write_text("in the way")
    with pytest.raises(RuntimeError, match="^CorruptStore: "):
        engine.close()
    with pytest.raises(ValueError, match="another writer holds the mirldb lock"):
        _spindrel.CoreEngine.open(open_options(tmp_path))
    (tmp_path / "plain.gen").unlink()
    engine.persist()
    engine.close()
    reopened = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    assert json.loads(reopened.stats("plain"))["document_count"] == 5


def test_discard_keeps_only_the_last_commit(tmp_path):
    engine = fresh_store(tmp_path)
    engine.persist()
    engine.delete_documents("plain", json.dumps(["d000"]))
    engine.discard()
    reopened = _spindrel.CoreEngine.open(open_options(tmp_path))
    assert json.loads(reopened.get_document("plain", "d000")) is not None


def test_scratch_file_is_removed(tmp_path, monkeypatch):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    engine = fresh_store(tmp_path / "store")
    engine.close()
    assert os.listdir(scratch) == []


# Every reading of the wall clock gives one instant, as under a clock that
# stands still or ticks coarsely.
_FROZEN_WALL_CLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
int clock_gettime(clockid_t clock, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (clock != CLOCK_REALTIME) {
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock, ts);
  }
  ts->tv_sec = 1700000000;
  ts->tv_nsec = 0;
  return 0;
}
"""


def frozen_clock_env(tmp_path):
    """The environment of a child process whose wall clock stands still."""
    return {**preload_env(tmp_path, "frozen_clock", _FROZEN_WALL_CLOCK), "TMPDIR": str(tmp_path)}


def test_handles_committing_one_index_id_at_once_keep_their_scratch_files_apart(
        tmp_path, run_python):
    # Two handles of one process committing an index of the same id and
    # generation in the same clock reading drew one scratch name: each
    # truncated and removed the other's file, and a persist that succeeded
    # could leave a store that no longer opened.
    env = frozen_clock_env(tmp_path)
    code = f"""
import json, sys, threading
import numpy as np
sys.path.insert(0, {HERE!r})
import _spindrel
from core_engine_support import open_options
SIZES = {{"a": 2000, "b": 1000}}
barrier = threading.Barrier(2)
failed = []
def writer(tag):
    for round in range(20):
        engine = _spindrel.CoreEngine.open(open_options({str(tmp_path)!r} + f"/{{tag}}{{round}}"))
        engine.create_index("docs", 8, 4)
        rng = np.random.default_rng([round, SIZES[tag]])
        rows = rng.standard_normal((SIZES[tag], 8)).astype(np.float32)
        engine.upsert_vectors_array("docs", rows, json.dumps(
            [{{"document_id": f"{{tag}}{{i}}"}} for i in range(SIZES[tag])]))
        barrier.wait(timeout=60)
        try:
            engine.persist()  # lets go of the interpreter lock, as close does not
        except Exception as error:
            failed.append((tag, round, str(error)))
threads = [threading.Thread(target=writer, args=(tag,)) for tag in SIZES]
for thread in threads: thread.start()
for thread in threads: thread.join()
for tag, size in SIZES.items():
    for round in range(20):
        path = {str(tmp_path)!r} + f"/{{tag}}{{round}}"
        try:
            engine = _spindrel.CoreEngine.open_readonly(path, open_options(path))
            count = json.loads(engine.stats("docs"))["document_count"]
        except Exception as error:
            count = str(error)
        if count != size:
            failed.append((tag, round, count))
print(failed)
"""
    done = run_python(code, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[]\n", "")


def test_scratch_files_left_by_earlier_runs_of_the_same_pid_are_passed_over(
        tmp_path, run_python):
    # A process that is always pid 1, under a clock that stands still, draws
    # the scratch names of its earlier runs; those a killed commit left are
    # another writer's files, kept, and the commit draws past them.
    env = frozen_clock_env(tmp_path)
    code = f"""
import json, os, sys
import numpy as np
sys.path.insert(0, {HERE!r})
import _spindrel
from core_engine_support import open_options
left = [os.path.join({str(tmp_path)!r}, f"mirldb-core-spim-{{os.getpid()}}-docs-1-"
                     f"1700000000000000000-{{n}}.spim") for n in range(10)]
for path in left:
    open(path, "w").close()
engine = _spindrel.CoreEngine.open(open_options({str(tmp_path / "store")!r}))
engine.create_index("docs", 8, 4)
engine.upsert_vectors_array("docs", np.ones((3, 8), np.float32),
                            json.dumps([{{"document_id": f"d{{i}}"}} for i in range(3)]))
engine.close()
print(all(os.path.exists(path) for path in left),
      len([name for name in os.listdir({str(tmp_path)!r}) if name.endswith(".spim")]))
"""
    done = run_python(code, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "True 10\n", "")


def lexical_answers(engine):
    """Lexical and hybrid hits, unfiltered and filtered, for old and new words."""
    out = {}
    for words in ("apple banana", "zebra yak", "cherry"):
        for mode in ("lexical", "hybrid"):
            plan = engine.prepare_query_text(words, mode)
            embedding = np.ones(DIM, np.float32) if mode == "hybrid" else None
            for where in (None, json.dumps({"group": "a"})):
                hits = json.loads(engine.search_embedded_text_array(
                    "docs", plan, embedding, 5, where) if embedding is not None else
                    engine.search_embedded_text("docs", plan, None, 5, where))["hits"]
                out[f"{words}/{mode}/{where}"] = [[h["document_id"], h["score"]] for h in hits]
    return out


@pytest.mark.parametrize("commit_mode", ["generation", "wal"])
def test_a_text_update_is_searched_as_after_a_reopen(tmp_path, commit_mode, run_python):
    # Documents cut into several chunks: their chunk ids are not their own.
    engine = _spindrel.CoreEngine.open(open_options(tmp_path, commit_mode=commit_mode))
    engine.create_index("docs", DIM, 4)
    texts = {"a": "apple banana " * 8, "b": "cherry plum " * 8, "c": "apple cherry"}
    plan = engine.prepare_text_upsert("docs", json.dumps(
        [{"document_id": d, "text": t, "metadata": {"group": "a"}} for d, t in texts.items()]),
        True, True, 40)
    chunks = len(json.loads(plan)["chunks_to_embed"])
    assert chunks > len(texts)
    engine.apply_text_upsert_array(plan, np.ones((chunks, DIM), np.float32), 0.0)
    engine.update_document_payload("docs", "a", None, json.dumps("zebra yak zebra"))
    engine.update_document_payload("docs", "b", None, json.dumps("cherry zebra"))
    # Texts without a token give no lexical unit, before a reopen or after.
    engine.upsert_vectors("docs", json.dumps(
        [{"document_id": "v", "vector": [1.0] * DIM, "metadata": {"group": "a"}, "text": "!!!"}]))
    engine.update_document_payload("docs", "c", None, json.dumps("?"))

    live = lexical_answers(engine)
    assert [hit[0] for hit in live["zebra yak/lexical/None"]] == ["a", "b"]
    assert live["apple banana/lexical/None"] == []
    engine.close()
    done = run_python(
        "import json, sys; sys.path.insert(0, %r);"
        "import _spindrel, test_core_engine_persist as t;"
        "from core_engine_support import open_options;"
        "e = _spindrel.CoreEngine.open_readonly(%r, open_options(%r));"
        "print(json.dumps(t.lexical_answers(e)))" % (HERE, str(tmp_path), str(tmp_path)),
        env={"PYTHONPATH": os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")])})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == json.loads(json.dumps(live))


def text_answers(engine):
    """Stored texts and lexical hits of the "docs" index, as JSON-ready values."""
    out = {"texts": json.loads(engine.get_document_texts("docs", json.dumps(["a", "b", "c"])))}
    for words in ("apple", "zebra", "plum"):
        plan = engine.prepare_query_text(words, "lexical")
        out[words] = [hit["document_id"] for hit in json.loads(
            engine.search_embedded_text("docs", plan, None, 5, None))["hits"]]
    return out


@pytest.mark.parametrize("commit_mode", ["generation", "wal"])
@pytest.mark.parametrize("store_text, index_text", [(False, True), (True, False)])
def test_text_changes_by_a_handle_that_keeps_no_text_are_not_undone_by_a_reopen(
        tmp_path, commit_mode, store_text, index_text, run_python):
    # Texts stored and indexed, then changed by a handle that stores or
    # indexes none: neither the old texts nor their old tokens come back.
    def vector(i):
        return [1.0 if j == i else 0.0 for j in range(DIM)]

    engine = _spindrel.CoreEngine.open(open_options(tmp_path, commit_mode=commit_mode))
    engine.create_index("docs", DIM, 4)
    engine.upsert_vectors("docs", json.dumps(
        [{"document_id": d, "vector": vector(i), "metadata": {}, "text": f"apple {d}"}
         for i, d in enumerate("abc")]))
    engine.close()
    options = open_options(tmp_path, commit_mode=commit_mode, store_text=store_text,
                           index_text=index_text)
    engine = _spindrel.CoreEngine.open(options)
    engine.update_document_payload("docs", "a", None, json.dumps("zebra crossing"))
    engine.upsert_vectors("docs", json.dumps(
        [{"document_id": "b", "vector": vector(1), "metadata": {}, "text": "zebra plum"}]))
    engine.delete_documents("docs", json.dumps(["c"]))
    engine.upsert_vectors("docs", json.dumps(
        [{"document_id": "c", "vector": vector(2), "metadata": {}, "text": "plum"}]))
    live = text_answers(engine)
    assert live["apple"] == []
    if not store_text:
        assert live["texts"] == {}
    engine.close()
    done = run_python(
        "import json, sys; sys.path.insert(0, %r);"
        "import _spindrel, test_core_engine_persist as t;"
        "e = _spindrel.CoreEngine.open(%r);"
        "print(json.dumps(t.text_answers(e)))" % (HERE, options),
        env={"PYTHONPATH": os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")])})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == live


@pytest.mark.parametrize("commit_mode", ["generation", "wal"])
@pytest.mark.parametrize("handle, plan", [
    ((False, False), (True, True)), ((True, True), (False, False)),
    ((False, True), (True, False)), ((True, False), (False, True)),
])
def test_a_text_plan_is_applied_with_its_own_switches(
        tmp_path, commit_mode, handle, plan, run_python):
    # The caller chose the switches when it planned: the handle's own play
    # no part, live or after a reopen.
    options = open_options(tmp_path, commit_mode=commit_mode, store_text=handle[0],
                           index_text=handle[1])
    engine = _spindrel.CoreEngine.open(options)
    engine.create_index("docs", DIM, 4)
    planned = engine.prepare_text_upsert("docs", json.dumps(
        [{"document_id": d, "text": t, "metadata": {}}
         for d, t in (("a", "apple pie"), ("b", "plum"))]), *plan, 900)
    engine.apply_text_upsert_array(planned, np.eye(2, DIM, dtype=np.float32), 0.0)
    live = text_answers(engine)
    assert live["texts"] == ({"a": "apple pie", "b": "plum"} if plan[0] else {})
    assert live["apple"] == (["a"] if any(plan) else [])
    engine.close()
    done = run_python(
        "import json, sys; sys.path.insert(0, %r);"
        "import _spindrel, test_core_engine_persist as t;"
        "e = _spindrel.CoreEngine.open(%r);"
        "print(json.dumps(t.text_answers(e)))" % (HERE, open_options(tmp_path,
                                                                      commit_mode=commit_mode)),
        env={"PYTHONPATH": os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")])})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == live


@pytest.mark.parametrize("commit_mode", ["generation", "wal"])
@pytest.mark.parametrize("written_with, committed_with", [
    ((True, True), (False, True)), ((True, True), (False, False)), ((True, True), (True, False)),
    ((False, True), (True, False)),
])
@pytest.mark.parametrize("commit", ["compact", "delete"])
def test_a_base_from_a_handle_that_keeps_no_text_keeps_the_text_it_did_not_touch(
        tmp_path, commit_mode, written_with, committed_with, commit, run_python):
    # A base commit (forced, or chosen for a large change) by a handle with
    # a switch off must keep the stored texts and tokens of documents it never
    # touched, as a delta does: the live handle still answers with them.
    def vector(i):
        return [1.0 if j == i else 0.0 for j in range(DIM)]

    def options(switches):
        return open_options(tmp_path, commit_mode=commit_mode, store_text=switches[0],
                            index_text=switches[1])

    engine = _spindrel.CoreEngine.open(options(written_with))
    engine.create_index("docs", DIM, 4)
    engine.upsert_vectors("docs", json.dumps(
        [{"document_id": d, "vector": vector(i), "metadata": {}, "text": f"apple {d}"}
         for i, d in enumerate("ab")]))
    engine.close()
    engine = _spindrel.CoreEngine.open(options(committed_with))
    if commit == "compact":
        engine.compact("docs")
    else:
        engine.delete_documents("docs", json.dumps(["b"]))
    live = text_answers(engine)
    assert "a" in live["apple"]
    engine.close()
    done = run_python(
        "import json, sys; sys.path.insert(0, %r);"
        "import _spindrel, test_core_engine_persist as t;"
        "e = _spindrel.CoreEngine.open(%r);"
        "print(json.dumps(t.text_answers(e)))" % (HERE, options(committed_with)),
        env={"PYTHONPATH": os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")])})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == live


@pytest.mark.parametrize("written_with", [(True, True), (False, False), (True, False)])
@pytest.mark.parametrize("texts", ["none", "some"])
def test_a_small_delete_commits_a_delta_whatever_the_store_keeps(tmp_path, written_with, texts):
    # A delete counts as a text and token change for a handle that keeps
    # them; a store holding no text files has none to remove them from, and
    # each delete used to write a whole base.
    def document(i):
        text = f"apple {i}" if texts == "some" and i % 2 == 0 else None
        return {"document_id": f"d{i}", "vector": [float(i == j) for j in range(DIM)],
                "metadata": {}, "text": text}

    engine = _spindrel.CoreEngine.open(open_options(
        tmp_path, store_text=written_with[0], index_text=written_with[1]))
    engine.create_index("docs", DIM, 4)
    engine.upsert_vectors("docs", json.dumps([document(i) for i in range(DIM)]))
    engine.close()

    def body():
        return json.loads((tmp_path / "docs.commit.json").read_text())["body"]

    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    base = body()["base_epoch"]
    for doomed in ("d0", "d1"):
        engine.delete_documents("docs", json.dumps([doomed]))
        engine.persist()
        assert body()["base_epoch"] == base, doomed
    plan = engine.prepare_query_text("apple", "lexical")
    live = [engine.list_documents("docs", None, None, 100),
            engine.get_document_texts("docs", json.dumps([f"d{i}" for i in range(4)])),
            engine.search_embedded_text("docs", plan, None, 20, None)]
    engine.close()
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    assert [reader.list_documents("docs", None, None, 100),
            reader.get_document_texts("docs", json.dumps([f"d{i}" for i in range(4)])),
            reader.search_embedded_text("docs", plan, None, 20, None)] == live
    assert len(json.loads(live[0])) == DIM - 2


def test_many_documents_of_uneven_chunks_reopen_with_each_vector_in_place(tmp_path):
    # A reopen names the quantized rows in runs of documents: enough documents
    # for many runs, each with one to five chunks, so that a run placed at the
    # wrong offset would give rows the names of other chunks.
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.create_index_with_options(index_options("docs"))
    docs = [{"document_id": f"doc{i:05d}",
             "text": " ".join(f"w{i % 97}x{j}" for j in range(1 + (i % 4) * 8)),
             "metadata": {"n": str(i % 5)}} for i in range(20000)]
    plan = json.loads(engine.prepare_text_upsert("docs", json.dumps(docs), True, True, 40))
    assert len({len(d["chunks"]) for d in plan["documents"]}) >= 4
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((len(plan["chunks_to_embed"]), DIM)).astype(np.float32)
    engine.apply_text_upsert_array(json.dumps(plan), vectors, 1.0)
    queries = np.vstack([vectors[::97], rng.standard_normal((50, DIM)).astype(np.float32)])

    def seen(handle):
        return [handle.query_vectors_batch("docs", json.dumps(queries.tolist()), 10, where)
                for where in (None, json.dumps({"n": "3"}))]

    live = seen(engine)
    engine.close()
    for read_only in (True, False):
        reopened = (_spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
                    if read_only else _spindrel.CoreEngine.open(open_options(tmp_path)))
        assert seen(reopened) == live, read_only
        reopened.close()


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
@pytest.mark.parametrize("grown_by", [1, 2 << 30])
def test_a_snapshot_longer_than_recorded_is_refused_before_it_is_read(tmp_path, grown_by):
    # Its digest came with the read of the whole file: a 2 GiB tail was read
    # into memory first, and past the memory at hand the open failed with a
    # bare MemoryError rather than naming the damage.
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.create_index_with_options(index_options("plain"))
    engine.upsert_vectors("plain", json.dumps(documents(0, 5, 3)))
    engine.close()
    snapshot = next((tmp_path / "plain.gen").glob("g*.json"))
    os.truncate(snapshot, snapshot.stat().st_size + grown_by)
    code = (
        "import re, resource, sys, _spindrel\n"
        "from core_engine_support import open_options\n"
        "size = int(re.search(r'VmSize:\\s+(\\d+)', open('/proc/self/status').read())[1]) << 10\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 29), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    _spindrel.CoreEngine.open_readonly(sys.argv[1], open_options(sys.argv[1]))\n"
        "except Exception as error:\n"
        "    print(type(error).__name__, error)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "RuntimeError CorruptStore: state journal base snapshot failed manifest checksum\n")


@pytest.mark.parametrize("recorded", [0, 1, "the length less one", 2**64 - 1, None, -1, "7"])
def test_the_snapshot_digest_decides_whatever_length_the_manifest_records(tmp_path, recorded):
    # A hand-edited or older manifest may record a wrong length: a snapshot
    # whose digest matches still opens.
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.create_index_with_options(index_options("plain"))
    engine.upsert_vectors("plain", json.dumps(documents(0, 5, 3)))
    engine.close()
    path = tmp_path / "plain.commit.json"
    manifest = json.loads(path.read_text())
    base = manifest["body"]["json"]["base"]
    base["file_bytes"] = base["file_bytes"] - 1 if recorded == "the length less one" else recorded
    write_commit(path, manifest)
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    assert json.loads(reader.stats("plain"))["document_count"] == 5


SEGMENT_STORES = {"json": "g1.json.json-delta", "spim": "g1.spim.spim-delta",
                  "sptext": "g1.sptext.sptext-delta", "splex": "g1.splex.splex-delta",
                  "spvf": "vf1.spvf.spvf-delta"}


@pytest.mark.parametrize("kind,next_seq", [(kind, lag) for kind in SEGMENT_STORES
                                            for lag in ("the listed seq", None)
                                            if (kind, lag) != ("spvf", None)])
def test_a_delta_manifest_whose_next_seq_lags_its_segments_names_no_committed_one(
        tmp_path, kind, next_seq):
    # Written by another tool with every digest right: the next delta took
    # the listed segment's name and wrote over it, and the store no longer
    # opened. (A full-precision manifest without next_seq is refused.)
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    commit_a_rescored_base_and_a_delta(engine, 20, 3)
    engine.close()
    path = tmp_path / "docs.commit.json"
    envelope = json.loads(path.read_text())
    pinned = envelope["body"][kind]
    (listed,) = pinned["deltas"]
    pinned["next_seq"] = listed["seq"] if next_seq == "the listed seq" else next_seq
    write_commit(path, envelope)
    manifest = tmp_path / "docs.gen" / SEGMENT_STORES[kind] / "manifest.json"
    on_disk = json.loads(manifest.read_text())
    on_disk["next_seq"] = pinned["next_seq"]
    manifest.write_text(json.dumps(on_disk))
    segment = manifest.parent / listed["file_name"]
    committed = segment.read_bytes()

    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.upsert_vectors("docs", json.dumps(documents(30, 1, 3)))
    engine.close()
    assert segment.read_bytes() == committed
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    assert json.loads(reader.stats("docs"))["document_count"] == 24
    assert json.loads(reader.search_embedded_text(
        "docs", reader.prepare_query_text("document 30", "lexical"), None, 1, None))


@pytest.mark.parametrize("chunks", ["missing", "an object", "one short"])
def test_a_snapshot_listing_other_chunks_than_its_documents_takes_a_base_at_the_next_commit(
        tmp_path, chunks):
    # Written by another tool with every digest right, it opened and
    # answered, but a delta's replay counts the chunks from that list: the
    # next write reported success and the store then refused to open.
    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    engine.create_index_with_options(index_options("docs"))
    engine.upsert_vectors("docs", json.dumps(documents(0, 20, 1)))
    engine.close()
    snapshot = tmp_path / "docs.gen" / "g1.json"
    state = json.loads(snapshot.read_text())
    if chunks == "missing":
        del state["chunks"]
    elif chunks == "an object":
        state["chunks"] = {}
    else:
        state["chunks"].pop()
    snapshot.write_text(json.dumps(state, sort_keys=True))
    path = tmp_path / "docs.commit.json"
    envelope = json.loads(path.read_text())
    envelope["body"]["json"]["base"].update(
        sha256=hashlib.sha256(snapshot.read_bytes()).hexdigest(),
        file_bytes=snapshot.stat().st_size)
    write_commit(path, envelope)

    engine = _spindrel.CoreEngine.open(open_options(tmp_path))
    assert json.loads(engine.stats("docs"))["document_count"] == 20
    engine.upsert_vectors("docs", json.dumps(documents(30, 1, 3)))
    engine.close()
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    assert json.loads(reader.stats("docs"))["document_count"] == 21


UNREADABLE_FOR_A_WHILE = r"""
import json, os, sys
import _spindrel
from core_engine_support import open_options
sys.path.insert(0, os.environ["TESTS"])
from test_core_engine_persist import commit_a_rescored_base_and_a_delta, documents

path, when = sys.argv[1], sys.argv[2]
engine = _spindrel.CoreEngine.open(open_options(path, commit_mode="generation"))
commit_a_rescored_base_and_a_delta(engine, 10, 1)
epoch = json.load(open(os.path.join(path, "docs.commit.json")))["body"]["spvf"]["vf_epoch"]
deltas = os.path.join(path, "docs.gen", f"vf{epoch}.spvf.spvf-delta")
refused = None
if when == "at the open":
    engine.close()
    os.chmod(deltas, 0)
    engine = _spindrel.CoreEngine.open(open_options(path, commit_mode="generation"))
    os.chmod(deltas, 0o755)
    engine.upsert_vectors("docs", json.dumps(documents(11, 1, 3)))
else:
    engine.upsert_vectors("docs", json.dumps(documents(11, 1, 3)))
    os.chmod(deltas, 0)
    try:
        engine.persist()
        refused = False
    except RuntimeError:
        refused = True
    os.chmod(deltas, 0o755)
engine.persist()
print(json.dumps({"refused": refused,
                  "rescore": "rescore" in json.loads(engine.index_options("docs"))}))
engine.close()
"""


# A full-precision store that cannot be read for a while (its directory's
# permissions), at the open or at a commit, is no damage: a commit meanwhile
# fails, and once it reads again the store is kept, every row in it. Either
# used to give up the whole store for good.
def run_without_permission_overrides(script, *args):
    command = [sys.executable, "-c", script, *map(str, args)]
    if os.geteuid() == 0:
        # Root reads whatever the permissions say unless it gives up the
        # capabilities that let it.
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("needs setpriv to run without permission overrides")
        command = [setpriv, "--bounding-set=-dac_override,-dac_read_search"] + command
    env = dict(os.environ, TESTS=HERE,
               PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("when, refused", [("at the open", None), ("at a commit", True)])
def test_a_full_precision_store_unreadable_for_a_while_is_kept(tmp_path, when, refused):
    done = run_without_permission_overrides(UNREADABLE_FOR_A_WHILE, tmp_path / "s", when)
    assert json.loads(done.stdout) == {"refused": refused, "rescore": True}, done.stderr
    engine = _spindrel.CoreEngine.open_readonly(
        str(tmp_path / "s"), open_options(tmp_path / "s", read_only=True))
    assert "rescore" in json.loads(engine.index_options("docs"))
    assert json.loads(engine.stats("docs"))["document_count"] == 12


UNSEARCHABLE_FOR_A_WHILE = r"""
import json, os, sys
import _spindrel
from core_engine_support import open_options
sys.path.insert(0, os.environ["TESTS"])
from test_core_engine_persist import documents, index_options

path = sys.argv[1]
engine = _spindrel.CoreEngine.open(open_options(path, commit_mode="wal"))
engine.create_index_with_options(index_options("docs"))
engine.upsert_vectors("docs", json.dumps(documents(0, 2, 1)))
engine.persist()
os.chmod(path, 0)
try:
    engine.upsert_vectors("docs", json.dumps(documents(2, 1, 2)))
    refusal = None
except ValueError as error:
    refusal = str(error)
os.chmod(path, 0o755)
engine.upsert_vectors("docs", json.dumps(documents(3, 1, 3)))
engine.close()
print(json.dumps(refusal))
"""


# A store directory that cannot be searched for a while says so: the lock is
# still held, and the handle writes again once the directory can be searched.
# It used to read as a lock file removed or replaced, with the advice to
# discard a healthy handle and its writes.
def test_a_store_directory_unsearchable_for_a_while_is_not_a_lost_lock(tmp_path):
    done = run_without_permission_overrides(UNSEARCHABLE_FOR_A_WHILE, tmp_path / "s")
    refusal = json.loads(done.stdout)
    assert refusal.startswith("InvalidArgument: could not look at the lock file "), refusal
    assert refusal.endswith("mirldb.lock: Permission denied"), refusal
    engine = _spindrel.CoreEngine.open_readonly(
        str(tmp_path / "s"), open_options(tmp_path / "s", read_only=True))
    listed = json.loads(engine.list_documents("docs", None, None, None))
    assert [d["document_id"] for d in listed] == ["d000", "d001", "d003"]
