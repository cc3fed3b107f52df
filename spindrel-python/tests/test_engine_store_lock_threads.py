"""The store's writer lock and Python threads."""

import gc
import sys
import threading

import _spindrel
from core_engine_support import open_options


def test_open_lets_other_threads_run_while_it_waits_for_the_lock(tmp_path, monkeypatch):
    # A deadline far beyond the test: the second open can only succeed if the
    # main thread runs while it waits and releases the lock.
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "60")
    first = _spindrel.CoreEngine.open(open_options(tmp_path))
    waiting = threading.Event()
    outcome = []

    def second_open():
        waiting.set()
        try:
            engine = _spindrel.CoreEngine.open(open_options(tmp_path))
            engine.discard()
            outcome.append("opened")
        except Exception as error:  # reported to the main thread
            outcome.append(error)

    thread = threading.Thread(target=second_open)
    thread.start()
    waiting.wait()
    # Still inside the open: had it kept the interpreter lock, this thread
    # would only get here after the open had given up at its deadline.
    thread.join(timeout=0.3)
    assert thread.is_alive()
    first.discard()
    thread.join()
    assert outcome == ["opened"]


def test_engine_dropped_on_another_thread_releases_the_writer_lock(tmp_path, monkeypatch):
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0")
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = {}
    thread = threading.Thread(
        target=lambda: holder.update(engine=_spindrel.CoreEngine.open(open_options(tmp_path))))
    thread.start()
    thread.join()
    del holder["engine"]
    gc.collect()
    assert [str(r.exc_value) for r in reports] == [
        "_spindrel::PyCoreEngine is unsendable, but is being dropped on another thread"]
    _spindrel.CoreEngine.open(open_options(tmp_path)).discard()


def test_graph_open_lets_other_threads_run_while_it_waits_for_the_lock(tmp_path, monkeypatch):
    # The second graph can only open if this thread runs while it waits and
    # drops the first one, whose writer lock it waits for.
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "60")
    graph = _spindrel.graph.TemporalKnowledgeGraph
    holder = {"first": graph(str(tmp_path), vector_dim=8)}
    holder["first"].upsert_entity_vec("a", "t", "A", [1, 0, 0, 0, 0, 0, 0, 0])
    waiting = threading.Event()
    outcome = []

    def second_open():
        waiting.set()
        try:
            second = graph(str(tmp_path), vector_dim=8)
            outcome.append(second.get_entity("a")["id"])
            del second
        except Exception as error:  # reported to the main thread
            outcome.append(error)

    thread = threading.Thread(target=second_open)
    thread.start()
    waiting.wait()
    thread.join(timeout=0.3)
    assert thread.is_alive()
    del holder["first"]
    gc.collect()
    thread.join()
    assert outcome == ["a"]
