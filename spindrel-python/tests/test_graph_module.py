"""The `graph` submodule: registration, opening a graph, the embedder bridge
at open time, and the ranking functions."""

import gc
import json
import math
import os
import random
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time

import pytest

import _spindrel
from graph_support import (HashEmbedder, entity_ids, graph, index_document_ids, insert_entities,
                           insert_entity, meta, set_marker, topology)

G = _spindrel.graph
LOCK_ERROR = "semantic index error: InvalidArgument: another writer holds the mirldb lock"


@pytest.fixture
def fast_lock(monkeypatch):
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- registration ----

def test_submodule_is_registered_last_with_its_members_in_order(run_python):
    assert G.__all__ == ["TemporalKnowledgeGraph", "rrf", "maximal_marginal_relevance",
                         "node_distance_reranker", "episode_mentions_reranker"]
    assert _spindrel.__all__[-2:] == ["cloud", "graph"]
    assert G.__name__ == "graph"
    assert G.TemporalKnowledgeGraph.__name__ == "TemporalKnowledgeGraph"
    assert G.rrf.__text_signature__ == "(ranked_lists, k=1.0)"
    assert G.maximal_marginal_relevance.__text_signature__ == "(query, candidates, lambda=0.5)"
    assert G.TemporalKnowledgeGraph.__text_signature__ == (
        "(path=None, vector_dim=384, embedder=None, index_facts=True, index_text=True)")
    done = run_python("import _spindrel.graph")
    assert done.returncode != 0 and "ModuleNotFoundError" in done.stderr


# ---- construction ----

def test_default_graph_is_in_memory_and_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert isinstance(G.TemporalKnowledgeGraph(), G.TemporalKnowledgeGraph)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({"vector_dim": 0}, ValueError, "^vector_dim must be greater than zero$"),
    # The embedder's own check comes first and names its dimension first.
    ({"vector_dim": 0, "embedder": HashEmbedder(384)}, ValueError,
     "^embedder dimension 384 does not match vector_dim 0$"),
    ({"vector_dim": 8, "embedder": HashEmbedder(4)}, ValueError,
     "^embedder dimension 4 does not match vector_dim 8$"),
    ({"vector_dim": -1}, OverflowError, None),
    ({"vector_dim": "8"}, TypeError, "argument 'vector_dim'"),
    ({"vector_dim": 8.0}, TypeError, "argument 'vector_dim'"),
    ({"index_facts": 1}, TypeError, "argument 'index_facts'"),
    ({"index_text": None}, TypeError, "argument 'index_text'"),
])
@pytest.mark.parametrize("persistent", [False, True])
def test_bad_arguments_are_refused_before_anything_opens(tmp_path, kwargs, error, message,
                                                         persistent):
    path = tmp_path / "g" if persistent else None
    with pytest.raises(error, match=message):
        graph(path, **kwargs)
    assert not (tmp_path / "g").exists()


@pytest.mark.parametrize("path, error, message", [
    (b"/tmp/g", TypeError, "argument 'path'"),
    (1, TypeError, "argument 'path'"),
    ("g\0x", ValueError, "embedded null byte"),
])
def test_bad_paths_are_refused(path, error, message):
    with pytest.raises(error, match=message):
        G.TemporalKnowledgeGraph(path)


def test_embedder_dimension_is_read_once_and_its_failures_propagate(tmp_path):
    class Counting:
        reads = 0

        def dimension(self):  # noqa: D401 - the protocol allows a callable
            Counting.reads += 1
            return 8

    G.TemporalKnowledgeGraph(None, 8, Counting())
    assert Counting.reads == 1

    class Missing:
        pass

    class Negative:
        dimension = -3

    class Raising:
        @property
        def dimension(self):
            raise LookupError("no dimension here")

    with pytest.raises(AttributeError):
        G.TemporalKnowledgeGraph(None, 8, Missing())
    with pytest.raises(OverflowError):
        G.TemporalKnowledgeGraph(None, 8, Negative())
    with pytest.raises(LookupError, match="no dimension here"):
        G.TemporalKnowledgeGraph(None, 8, Raising())


def test_new_directory_records_its_configuration_and_ends_clean(tmp_path):
    path = tmp_path / "a" / "b"
    g = graph(path, vector_dim=8, index_facts=False)
    assert (path / "topology.sqlite3").is_file() and (path / "index").is_dir()
    assert meta(path) == {"format_version": "2", "index_metadata_version": "2",
                          "vector_dim": "8", "index_text": "1", "index_facts": "0",
                          "index_dirty": "0"}
    del g


@pytest.mark.parametrize("name", ["file:g", "file:g?mode=memory&cache=private&x="])
def test_a_directory_named_like_a_uri_holds_its_own_topology(tmp_path, monkeypatch, name):
    # The topology is the file inside the graph directory, never what the
    # name would mean as a URI (a file beside it, or a database in memory).
    monkeypatch.chdir(tmp_path)
    (tmp_path / "g").mkdir()
    g = graph(name, vector_dim=8)
    g.upsert_entity_vec("a", "t", "A", [1.0] * 8)
    del g
    assert (tmp_path / name / "topology.sqlite3").is_file()
    assert list((tmp_path / "g").iterdir()) == []
    assert entity_ids(tmp_path / name) == ["a"]
    reopened = graph(name, vector_dim=8)
    assert reopened.stats()["entities"] == 1
    del reopened


def test_stored_text_that_is_not_utf8_is_a_topology_store_error(tmp_path):
    # Only another program can store such text: every read of it, the open's
    # included, fails as the store's error rather than in the conversion.
    g = graph(tmp_path, vector_dim=8)
    g.upsert_entity_vec("a", "t", "A", [1.0] * 8, json.dumps({"k": 1}))
    g.upsert_entity_vec("b", "t", "B", [1.0] * 8)
    del g
    with topology(tmp_path) as conn:
        conn.execute("UPDATE entity_property_versions SET property_key = CAST(x'6bff' AS TEXT)")
    g = graph(tmp_path, vector_dim=8)
    with pytest.raises(RuntimeError, match="^topology store error: column property_key holds "
                                           "text that is not valid UTF-8$"):
        g.entity_property_history("a")
    del g
    with topology(tmp_path) as conn:
        conn.execute("UPDATE entities SET id = CAST(x'62ff' AS TEXT) WHERE id = 'b'")
    with pytest.raises(RuntimeError, match="^topology store error: column id holds text that is "
                                           "not valid UTF-8$"):
        graph(tmp_path, vector_dim=8)


@pytest.mark.parametrize("kwargs, key, stored, requested", [
    ({"vector_dim": 768}, "vector_dim", "384", "768"),
    ({"index_text": False}, "index_text", "1", "0"),
    ({"index_facts": False}, "index_facts", "1", "0"),
])
def test_reopen_with_another_configuration_fails_before_the_engine_opens(
        tmp_path, kwargs, key, stored, requested):
    graph(tmp_path)
    # Without its engine store, a reopen that got as far as the engine would
    # recreate it.
    shutil.rmtree(tmp_path / "index")
    with pytest.raises(ValueError, match=f"^graph configuration mismatch for {key}: "
                                         f"stored {stored}, requested {requested}$"):
        graph(tmp_path, **kwargs)
    assert not (tmp_path / "index").exists()
    assert meta(tmp_path)["index_dirty"] == "0"


def test_engine_index_of_another_dimension_is_refused(tmp_path):
    # A topology that no longer records the dimension: the engine's index has
    # the last word.
    graph(tmp_path, vector_dim=8)
    (tmp_path / "topology.sqlite3").unlink()
    with pytest.raises(ValueError, match=(
            "^the graph's semantic index was created with dimension 8 but the "
            "embedder/config supplies 16; reopen with the original embedding dimension$")):
        graph(tmp_path, vector_dim=16)
    graph(tmp_path, vector_dim=8)


def test_uncreatable_directory_is_a_topology_store_error(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError, match=f"^topology store error: create dir "
                                           f"{tmp_path}/file/g: "):
        graph(tmp_path / "file" / "g")


@pytest.mark.parametrize("relative", [False, True])
def test_a_graph_path_too_long_for_its_topology_file_is_refused_before_anything_is_made(
        tmp_path, monkeypatch, relative):
    # SQLite refused such a path with "unable to open database file", naming
    # neither path nor cause, after the graph's directories were made. Its
    # files' full paths take at most 512 bytes, "-journal" included.
    def at(length):
        path = str(tmp_path)
        while len(path) + 1 + len("topology.sqlite3") + 101 < length:
            path += "/" + "d" * 100
        return path + "/" + "g" * (length - len(path) - 2 - len("topology.sqlite3"))

    # Past PATH_MAX the path cannot even be resolved: refused all the same.
    for length, fits in ((504, True), (505, False), (4100, False)):
        path = at(length)
        assert len(os.path.join(path, "topology.sqlite3")) == length
        given = path
        if relative:
            parent, given = os.path.split(path)
            os.makedirs(parent, exist_ok=True)
            monkeypatch.chdir(parent)
        if fits:
            g = graph(given, vector_dim=8)
            g.upsert_entity_vec("e", "t", "label", [1.0] * 8)
            del g
            assert graph(given, vector_dim=8).stats()["entities"] == 1
            continue
        with pytest.raises(ValueError, match="^graph path is too long: its topology file "
                                             f"{path}/topology.sqlite3 may take at most 504 "
                                             "bytes, 255 per name$"):
            graph(given, vector_dim=8)
        assert not os.path.exists(path)
    # One name over 255 bytes, in a path well within the whole's limit.
    with pytest.raises(ValueError, match="255 per name$"):
        graph(tmp_path / ("n" * 256), vector_dim=8)


@pytest.mark.parametrize("suffix", ["", "-journal", "-wal", "-shm"])
@pytest.mark.parametrize("kind", ["fifo", "directory", "socket", "link to a fifo"])
def test_a_topology_path_that_is_not_a_regular_file_is_refused(tmp_path, kind, suffix):
    if suffix:
        graph(tmp_path, vector_dim=8)
        shutil.rmtree(tmp_path / "index")
    path = tmp_path / ("topology.sqlite3" + suffix)
    path.unlink(missing_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(str(path))
    else:
        os.mkfifo(tmp_path / "pipe")
        path.symlink_to(tmp_path / "pipe")
    # A FIFO could block the open for good: it runs where it can be stopped.
    opened = subprocess.run(
        [sys.executable, "-c",
         "import sys, _spindrel\n"
         "try:\n"
         "    _spindrel.graph.TemporalKnowledgeGraph(sys.argv[1], vector_dim=8)\n"
         "except RuntimeError as error:\n"
         "    print(error)\n",
         str(tmp_path)],
        capture_output=True, text=True, timeout=120)
    assert opened.stdout == f"topology store error: {path} is not a regular file\n", opened
    assert not (tmp_path / "index").exists()


def test_a_writer_killed_inside_a_topology_transaction_does_not_lock_the_graph_out(tmp_path):
    # Its hot journal needs a writable connection to roll back: the check made
    # read-only before the lock refused every later open ("attempt to write a
    # readonly database"). A creation killed while it sets the log mode left one.
    g = graph(tmp_path, vector_dim=8)
    g.upsert_entity_vec("kept", "t", "label", [1.0] * 8)
    del g
    killed = subprocess.run(
        [sys.executable, "-c",
         "import os, sqlite3, sys\n"
         "conn = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
         "conn.execute('PRAGMA journal_mode=DELETE')\n"
         "conn.execute('PRAGMA cache_size=1')\n"
         "conn.execute('BEGIN IMMEDIATE')\n"
         "conn.execute('DELETE FROM entities')\n"
         "conn.execute('CREATE TABLE filler (x BLOB)')\n"
         "for _ in range(64):\n"
         "    conn.execute('INSERT INTO filler VALUES (zeroblob(4096))')\n"
         "os.kill(os.getpid(), 9)\n",
         str(tmp_path / "topology.sqlite3")], timeout=120)
    assert killed.returncode == -signal.SIGKILL
    assert (tmp_path / "topology.sqlite3-journal").exists()
    g = graph(tmp_path, vector_dim=8)
    assert g.stats()["entities"] == 1
    del g
    assert entity_ids(tmp_path) == ["kept"]
    assert not (tmp_path / "topology.sqlite3-journal").exists()


def test_deleted_index_is_rebuilt_from_the_topology_on_open(tmp_path):
    graph(tmp_path, vector_dim=8)
    insert_entity(tmp_path, "a", "alpha", vector=[1.0] + [0.0] * 7)
    insert_entity(tmp_path, "b", "beta", vector=[0.0, 1.0] + [0.0] * 6)
    shutil.rmtree(tmp_path / "index")
    g = graph(tmp_path, vector_dim=8)
    assert meta(tmp_path)["index_dirty"] == "0"
    del g
    assert index_document_ids(tmp_path) == ["n:a", "n:b"]


def test_dirty_graph_without_the_embedder_it_needs_fails_and_loses_nothing(tmp_path):
    graph(tmp_path, vector_dim=8)
    insert_entity(tmp_path, "kept", "has a vector", vector=[1.0] * 8)
    insert_entity(tmp_path, "x", "needs embedding")
    set_marker(tmp_path, "1")
    for _ in range(2):  # a failed open changes nothing, so it fails the same again
        with pytest.raises(ValueError, match='^entity "x" has no retained vector and the '
                                             'graph has no embedder$'):
            graph(tmp_path, vector_dim=8)
        assert meta(tmp_path)["index_dirty"] == "1"
        assert entity_ids(tmp_path) == ["kept", "x"]
    embedder = HashEmbedder(8)
    g = graph(tmp_path, vector_dim=8, embedder=embedder)
    assert embedder.calls == [(["needs embedding"], "document")]
    assert meta(tmp_path)["index_dirty"] == "0"
    del g
    assert index_document_ids(tmp_path) == ["n:kept", "n:x"]


def test_a_session_without_the_embedder_keeps_the_documents_it_can_rewrite(tmp_path):
    # Closing or superseding a fact changes only its times: the index holds
    # the vector of its unchanged text, so a session without the embedder
    # rewrites the document instead of dropping it while the row stays.
    embedder = HashEmbedder(8)
    g = graph(tmp_path, vector_dim=8, embedder=embedder)
    g.upsert_entity_vec("a", "p", "", [0.1] * 8)
    g.upsert_entity_vec("b", "p", "", [0.2] * 8)
    g.add_fact("a", "knows", "b", "a knows b", id="f1", valid_at=10)
    g.add_fact("a", "likes", "b", "a likes b", id="f2", valid_at=10)
    del g
    g = graph(tmp_path, vector_dim=8)
    assert g.invalidate_fact("f1", 20)
    g.add_fact_vec("a", "likes", "b", "a likes b more", [0.3] * 8, valid_at=30,
                   invalidates=["f2"], id="f3")
    del g
    assert meta(tmp_path)["index_dirty"] == "0"
    g = graph(tmp_path, vector_dim=8, embedder=embedder)
    assert g.stats()["indexed_documents"] == 5
    query = embedder.embed(["a knows b"], "query")[0]

    def found(**scope):
        return sorted(f["id"] for _, f in g.semantic_facts(embedding=query, k=10, **scope))

    assert found(all_time=True) == ["f1", "f2", "f3"]
    assert found(as_of_ms=15) == ["f1", "f2"]
    assert found(as_of_ms=25) == ["f2"]
    assert found(as_of_ms=35) == ["f3"]


def test_rebuild_failing_into_a_recreated_index_leaves_a_graph_that_opens(tmp_path):
    # The rebuild logs the vector documents before it asks the embedder for
    # the rest; the index it writes to was created by this very open.
    graph(tmp_path, vector_dim=8)
    insert_entity(tmp_path, "a", "alpha", vector=[1.0] * 8)
    insert_entity(tmp_path, "b", "beta")
    shutil.rmtree(tmp_path / "index")
    with pytest.raises(RuntimeError, match="python embedder failed: ValueError: model offline"):
        graph(tmp_path, vector_dim=8, embedder=RaisingEmbed())
    assert meta(tmp_path)["index_dirty"] == "1"
    g = graph(tmp_path, vector_dim=8, embedder=HashEmbedder(8))
    del g
    assert meta(tmp_path)["index_dirty"] == "0"
    assert index_document_ids(tmp_path) == ["n:a", "n:b"]


def test_second_open_fails_on_the_writer_lock_until_the_first_is_dropped(tmp_path, fast_lock):
    first = graph(tmp_path)
    with pytest.raises(RuntimeError, match=f"^{LOCK_ERROR}$"):
        graph(tmp_path)
    del first
    graph(tmp_path)


def test_open_in_another_process_fails_while_this_one_holds_the_graph(tmp_path, run_python):
    held = graph(tmp_path, vector_dim=8)
    held.upsert_entity_vec("a", "t", "A", [1.0] * 8, json.dumps({"k": 1}))
    code = ("import _spindrel, sys\n"
            "try:\n"
            f"    _spindrel.graph.TemporalKnowledgeGraph({str(tmp_path)!r}, vector_dim=8)\n"
            "except RuntimeError as e:\n"
            "    print(e)\n")
    # The failing open writes nothing to the topology on its way to the
    # writer lock: with the database's write lock taken (as by the owner's
    # writes), it still fails on the writer lock alone.
    writer = sqlite3.connect(str(tmp_path / "topology.sqlite3"), isolation_level=None)
    writer.execute("BEGIN IMMEDIATE")
    try:
        done = run_python(code, env={"MIRLDB_PERSIST_LOCK_TIMEOUT": "0.1"})
    finally:
        writer.execute("ROLLBACK")
        writer.close()
    assert done.stdout.strip() == LOCK_ERROR, done.stderr
    del held
    done = run_python(code, env={"MIRLDB_PERSIST_LOCK_TIMEOUT": "0.1"})
    assert done.returncode == 0 and done.stdout == "", done.stderr


def test_a_new_graph_waits_for_another_process_writing_its_topology(tmp_path):
    # Another process (a second opener of the same new directory) is writing
    # the topology file before it has taken the write-ahead-log mode. Setting
    # that mode then fails at once, without waiting out the lock; the open
    # waits for it as for any other lock.
    holder = sqlite3.connect(str(tmp_path / "topology.sqlite3"), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    holder.execute("CREATE TABLE other_writer(x)")
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import _spindrel\nprint('opening', flush=True)\n"
         f"_spindrel.graph.TemporalKnowledgeGraph({str(tmp_path)!r}, vector_dim=8)\n"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "opening\n"
        time.sleep(0.3)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    _, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert meta(tmp_path)["vector_dim"] == "8"


def test_graph_dropped_on_another_thread_releases_the_writer_lock(tmp_path, fast_lock,
                                                                  monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = {}
    thread = threading.Thread(target=lambda: holder.update(g=graph(tmp_path)))
    thread.start()
    thread.join()
    del holder["g"]
    gc.collect()
    assert [str(r.exc_value) for r in reports] == [
        "_spindrel::graph::PyTemporalGraph is unsendable, but is being dropped on another thread"]
    assert isinstance(reports[0].exc_value, RuntimeError)
    graph(tmp_path)


def close_over(embedder, kept):
    plain = embedder.embed
    embedder.embed = lambda texts, kind: (kept, plain(texts, kind))[1]


@pytest.mark.parametrize("link", ["embedder keeps the graph", "embed method closes over it"])
def test_graph_in_a_cycle_through_its_embedder_is_collected(tmp_path, fast_lock, link):
    """A graph its embedder refers back to is freed by the cycle collector:
    its writer lock goes with it, and the directory opens again."""
    embedder = HashEmbedder(8)
    g = graph(tmp_path, vector_dim=8, embedder=embedder)
    if link == "embedder keeps the graph":
        embedder.graph = g
    else:
        close_over(embedder, g)
    g.upsert_entity_vec("a", "thing", "alpha", [1.0] * 8)
    del g, embedder
    gc.collect()
    reopened = graph(tmp_path, vector_dim=8, embedder=HashEmbedder(8))
    assert reopened.get_entity("a") is not None


def test_calls_from_another_thread_are_refused_before_any_work(tmp_path):
    g = graph(tmp_path, vector_dim=8)
    calls = {
        "persist": lambda: g.persist(),
        "stats": lambda: g.stats(),
        "upsert_entity_vec": lambda: g.upsert_entity_vec("a", "thing", "alpha", [1.0] * 8),
        # Bad arguments too: the thread check comes before them.
        "bad arguments": lambda: g.upsert_entity_vec(1, 2, 3, 4),
    }
    caught = {}

    def run_all():
        for name, call in calls.items():
            try:
                call()
            except BaseException as error:  # noqa: B902 - the panic is no Exception
                caught[name] = error

    thread = threading.Thread(target=run_all)
    thread.start()
    thread.join()
    assert sorted(caught) == sorted(calls)
    for error in caught.values():
        assert not isinstance(error, Exception)
        assert ("_spindrel::graph::PyTemporalGraph is unsendable, but sent to another thread"
                in str(error))
    assert entity_ids(tmp_path) == []
    # The owning thread is unaffected.
    g.upsert_entity_vec("a", "thing", "alpha", [1.0] * 8)
    assert entity_ids(tmp_path) == ["a"]


def test_time_arguments_and_json_text_through_the_class():
    g = graph(vector_dim=8)
    g.upsert_entity_vec("a", "thing", "alpha", [1.0] * 8, properties='{"b": 1, "a": [2]}',
                        valid_at=5)
    # Keys come back sorted and compact, whatever order the caller used.
    assert g.get_entity("a")["properties"] == '{"a":[2],"b":1}'
    listed = {
        "current": g.entities(),
        # all_time wins over every other time argument, without an error.
        "all": g.entities(as_of_ms=1, all_time=True, strict_now=True, known_at_ms=0),
        "before": g.entities(as_of_ms=4),
        # A record time before the event time is accepted.
        "bitemporal": g.entities(as_of_ms=10, known_at_ms=3),
        "now": g.entities(strict_now=True),
    }
    assert {name: [e["id"] for e in found] for name, found in listed.items()} == {
        "current": ["a"], "all": ["a"], "before": [], "bitemporal": [], "now": ["a"]}
    for kwargs, message in [
        ({"strict_now": True, "as_of_ms": 1}, "strict_now cannot be combined with as_of_ms or "
                                              "known_at_ms"),
        ({"strict_now": True, "known_at_ms": 1}, "strict_now cannot be combined with as_of_ms "
                                                 "or known_at_ms"),
        ({"known_at_ms": 1}, "known_at_ms requires an event-time as_of_ms"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            g.entities(**kwargs)
    with pytest.raises(OverflowError):
        g.entities(as_of_ms=2**63)
    with pytest.raises(ValueError, match="^properties must be JSON: "):
        g.upsert_entity_vec("b", "thing", "beta", [1.0] * 8, properties="{'a': 1}")
    with pytest.raises(ValueError, match="embedded null byte"):
        g.get_entity("a\0b")


# ---- the embedder bridge, reached through the open-time rebuild ----

class Returning:
    def __init__(self, result, dimension=8):
        self.result = result
        self.dimension = dimension

    def embed(self, texts, kind):
        return self.result


class NoEmbed:
    dimension = 8


class RaisingEmbed:
    dimension = 8

    def embed(self, texts, kind):
        raise ValueError("model offline")


@pytest.mark.parametrize("embedder, message", [
    (Returning("[[1, 2]]"), "^embedding error: embedder must return list\\[list\\[float\\]\\]: "
                            "TypeError: "),
    (Returning(["ab", "cd"]), "^embedding error: embedder must return list\\[list\\[float\\]\\]: "
                              "TypeError: "),
    (Returning(7), "^embedding error: embedder must return list\\[list\\[float\\]\\]: TypeError: "),
    (Returning([[1, "x"]]), "^embedding error: embedder must return list\\[list\\[float\\]\\]: "
                            "TypeError: "),
    (NoEmbed(), "^embedding error: python embedder failed: AttributeError: .*'embed'"),
    (RaisingEmbed(), "^embedding error: python embedder failed: ValueError: model offline$"),
    # The bridge leaves the count and lengths to the index, which checks them.
    (Returning([[1, 2, 3], [1, 2, 3]]), "^embedding error: embedder returned dimension 3 "
                                        "but the index is 8$"),
])
def test_embedder_failures_fail_the_rebuild_and_keep_the_marker(tmp_path, embedder, message):
    graph(tmp_path, vector_dim=8)
    insert_entity(tmp_path, "a", "alpha")
    insert_entity(tmp_path, "b", "beta")
    set_marker(tmp_path, "1")
    with pytest.raises(RuntimeError, match=message):
        graph(tmp_path, vector_dim=8, embedder=embedder)
    assert meta(tmp_path)["index_dirty"] == "1"


@pytest.mark.parametrize("result", [
    [[1, 2] * 4, [3.5, 4] * 4],
    ((1, 2) * 4, (3.5, 4) * 4),
])
def test_embedder_results_as_lists_or_tuples_rebuild_the_index(tmp_path, result):
    graph(tmp_path, vector_dim=8)
    insert_entity(tmp_path, "a", "alpha")
    insert_entity(tmp_path, "b", "beta")
    set_marker(tmp_path, "1")
    g = graph(tmp_path, vector_dim=8, embedder=Returning(result))
    del g
    assert meta(tmp_path)["index_dirty"] == "0"
    assert index_document_ids(tmp_path) == ["n:a", "n:b"]


# ---- rerankers ----

@pytest.mark.parametrize("function, ids, numbers, expected", [
    (G.node_distance_reranker, [], {"a": 1}, []),
    (G.node_distance_reranker, ["c", "a", "b"], {"a": 2, "b": 1}, ["b", "a", "c"]),
    # No distance ties with the largest one; the incoming order decides.
    (G.node_distance_reranker, ["c", "m", "a"], {"m": 2**64 - 1, "a": 0}, ["a", "c", "m"]),
    (G.node_distance_reranker, ["m", "c"], {"m": 2**64 - 1}, ["m", "c"]),
    (G.node_distance_reranker, ["a", "b", "a", "c"], {"a": 1, "c": 0, "z": 0},
     ["c", "a", "a", "b"]),
    (G.episode_mentions_reranker, [], {}, []),
    (G.episode_mentions_reranker, ["x", "y", "z"], {"z": 3, "x": 1}, ["z", "x", "y"]),
    (G.episode_mentions_reranker, ["y", "x", "w"], {"x": 0, "w": 1}, ["w", "y", "x"]),
    (G.episode_mentions_reranker, ("p", "q", "p"), {"q": 2}, ["q", "p", "p"]),
])
def test_rerankers_sort_stably_by_the_callers_numbers(function, ids, numbers, expected):
    assert function(ids, numbers) == expected


@pytest.mark.parametrize("function", [G.node_distance_reranker, G.episode_mentions_reranker])
def test_rerankers_refuse_bad_arguments(function):
    numbers_name = ("distances" if function is G.node_distance_reranker else "mention_counts")
    with pytest.raises(TypeError, match="argument 'ids'"):
        function("abc", {})
    with pytest.raises(TypeError, match="argument 'ids'"):
        function(["a", 1], {})
    with pytest.raises(TypeError, match=f"argument '{numbers_name}'"):
        function(["a"], [("a", 1)])
    with pytest.raises(TypeError, match=f"argument '{numbers_name}'"):
        function(["a"], {"a": "1"})
    with pytest.raises(OverflowError):
        function(["a"], {"a": -1})
    with pytest.raises(OverflowError):
        function(["a"], {"a": 2**64})


# ---- rrf ----

@pytest.mark.parametrize("lists, kwargs, expected", [
    ([], {}, []),
    ([[], []], {}, []),
    ([["a", "b"], ["b", "c"]], {}, [("b", 1.5), ("a", 1.0), ("c", 0.5)]),
    ([["x"], ["y"]], {}, [("x", 1.0), ("y", 1.0)]),
    ([["a", "a"]], {}, [("a", 1.5)]),
    ([("a",)], {"k": 60}, [("a", 0.01666666753590107)]),
    ([["a", "b"], ["c"]], {"k": 0}, [("a", math.inf), ("c", math.inf), ("b", 1.0)]),
    # A sum beyond single precision's range is an infinity.
    ([["a", "b"]], {"k": 1e-40}, [("a", math.inf), ("b", 1.0)]),
    # k is narrowed to single precision before it takes part.
    ([["a"]], {"k": 0.1}, [("a", f32(1 / f32(0.1)))]),
])
def test_rrf_fuses_by_reciprocal_rank(lists, kwargs, expected):
    assert G.rrf(lists, **kwargs) == expected


def test_rrf_refuses_strings_and_none():
    for lists in ("ab", ["ab"], [["a"], "b"], [[1]]):
        with pytest.raises(TypeError, match="argument 'ranked_lists'"):
            G.rrf(lists)
    with pytest.raises(TypeError, match="argument 'k'"):
        G.rrf([["a"]], k=None)
    with pytest.raises(TypeError, match="argument 'k'"):
        G.rrf([["a"]], "1")


# ---- maximal marginal relevance ----

@pytest.mark.parametrize("query, candidates, lam, expected", [
    ([1, 0], [], 0.5, []),
    ([1, 0], [("only", [1, 0])], 0.5, ["only"]),
    # lambda 1: query similarity alone.
    ([1, 0], [("far", [0, 1]), ("near", [1, 0]), ("mid", [1, 1])], 1.0, ["near", "mid", "far"]),
    # lambda 0: lowest highest-similarity-to-another first.
    ([1, 0], [("t1", [1, 0]), ("t2", [1, 0]), ("odd", [0, 1])], 0.0, ["odd", "t1", "t2"]),
    # Twins penalise each other; the orthogonal third wins though it is further.
    ([1, 0.2], [("t1", [1, 0]), ("t2", [1, 0]), ("odd", [0, 1])], 0.5, ["odd", "t1", "t2"]),
    # Equal vectors keep the input order.
    ([0, 1], [("x", [1, 1]), ("y", [1, 1])], 0.5, ["x", "y"]),
    # An empty vector and an all-zero query have similarity 0 everywhere.
    ([0, 0], [("a", [1, 0]), ("e", []), ("b", [0, 1])], 0.5, ["a", "e", "b"]),
    ([1, 0], [("a", [0, 1]), ("e", []), ("b", [1, 0])], 1.0, ["b", "a", "e"]),
])
def test_mmr_orders_by_relevance_and_novelty(query, candidates, lam, expected):
    assert G.maximal_marginal_relevance(query, candidates, **{"lambda": lam}) == expected


def test_mmr_penalty_is_never_negative():
    # Pairwise similarities all negative: every penalty is the diagonal's 0,
    # so with lambda 0 all scores tie and the input order stays. Negative
    # penalties would put w (the most opposed) first.
    candidates = [("y", [-0.6, -0.8]), ("x", [-0.5, 0.866]), ("w", [1.0, 0.0])]
    assert G.maximal_marginal_relevance([1.0, 0.0], candidates, 0.0) == ["y", "x", "w"]


def test_mmr_refuses_bad_arguments():
    with pytest.raises(TypeError, match="argument 'query'"):
        G.maximal_marginal_relevance("ab", [])
    for candidates in ([["a", [1.0]]], [("a",)], [("a", [1.0], 1)], [(1, [1.0])], "ab",
                       [("a", "1")]):
        with pytest.raises(TypeError, match="argument 'candidates'"):
            G.maximal_marginal_relevance([1.0], candidates)
    with pytest.raises(TypeError, match="argument 'lambda'"):
        G.maximal_marginal_relevance([1.0], [], **{"lambda": None})
    assert G.maximal_marginal_relevance(query=[1.0], candidates=[("a", [2.0])]) == ["a"]


# ---- open-time repair killed at random points ----

KILLED_OPEN = """
import sys, time
sys.path.insert(0, {tests!r})
from graph_support import HashEmbedder, graph

class Slow(HashEmbedder):
    def embed(self, texts, kind):
        time.sleep(0.02)
        return super().embed(texts, kind)

print("ready", flush=True)
g = graph({path!r}, vector_dim=8, embedder=Slow(8))
print("opened", flush=True)
time.sleep(60)
"""


def test_open_time_repair_killed_at_random_points_is_finished_by_the_next_open(tmp_path):
    rng = random.Random(20261212)
    tests = os.path.dirname(os.path.abspath(__file__))
    for round_ in range(5):
        path = tmp_path / f"g{round_}"
        graph(path, vector_dim=8)
        rows = [(f"e{i:03}", f"label {i}", [1.0] * 8 if i % 3 == 0 else None)
                for i in range(300)]
        insert_entities(path, rows)
        expected = [f"n:{row[0]}" for row in rows]
        if round_ % 2:
            shutil.rmtree(path / "index")
        else:
            set_marker(path, "1")
        child = subprocess.Popen(
            [sys.executable, "-c", KILLED_OPEN.format(tests=tests, path=str(path))],
            stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.0, 0.3))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        # A lowered marker promises an index that already equals the topology.
        if meta(path)["index_dirty"] == "0":
            assert index_document_ids(path) == expected
        g = graph(path, vector_dim=8, embedder=HashEmbedder(8))
        del g
        assert meta(path)["index_dirty"] == "0"
        assert entity_ids(path) == [row[0] for row in rows]
        assert index_document_ids(path) == expected


def test_a_graph_embeds_and_is_freed_inside_the_subinterpreter_that_made_it(run_python):
    # The first interpreter to import the module may be a subinterpreter. The
    # embedder ran under the main interpreter's thread state, and freeing the
    # graph waited for a lock its own thread held. From 3.13 the module is
    # first made in the main interpreter, so the subinterpreter is refused.
    code = '''
import sys
try:
    import _spindrel
except ImportError as refused:
    assert sys.version_info >= (3, 13) and "sub-interpreters" in str(refused), refused
    print("refused", flush=True)
else:
    made_in = sys.modules
    class Embedder:
        dimension = 8
        def __init__(self):
            self.same_interpreter = []
        def embed(self, texts, kind):
            import sys
            self.same_interpreter.append(sys.modules is made_in)
            return [[1.0] * 8 for _ in texts]
    embedder = Embedder()
    g = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8, embedder=embedder)
    g.upsert_entity("a", "t", "A")
    assert [e["id"] for _, e in g.semantic_entities("A", k=1)] == ["a"]
    assert embedder.same_interpreter == [True, True], embedder.same_interpreter
    del g
    print("freed", flush=True)
'''
    result = run_python("import _testcapi\n"
                        f"assert _testcapi.run_in_subinterp({code!r}) == 0\n"
                        "print('done')\n", timeout=60)
    made = "refused" if sys.version_info >= (3, 13) else "freed"
    assert (result.returncode, result.stdout.split()) == (0, [made, "done"]), result.stderr
