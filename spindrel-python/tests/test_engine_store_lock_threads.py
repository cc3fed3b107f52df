"""The store's writer lock and Python threads."""

import gc
import json
import sys
import threading

import pytest

import _spindrel
from appender_support import make_store, vector_doc, wal_options
from core_engine_support import open_options


def second_open_while_this_thread_runs(open_second, let_first_go):
    """What `open_second` gives, run on another thread while a first handle
    holds the writer lock (with a deadline far beyond the test): it can only
    succeed if this thread runs meanwhile and lets the first one go."""
    waiting = threading.Event()
    outcome = []

    def second_open():
        waiting.set()
        try:
            outcome.append(open_second())
        except Exception as error:  # reported to the main thread
            outcome.append(error)

    thread = threading.Thread(target=second_open)
    thread.start()
    waiting.wait()
    # Still inside the open: had it kept the interpreter lock, this thread
    # would only get here after the open had given up at its deadline.
    thread.join(timeout=0.3)
    assert thread.is_alive()
    let_first_go()
    thread.join()
    return outcome


def test_open_lets_other_threads_run_while_it_waits_for_the_lock(tmp_path, monkeypatch):
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "60")
    first = _spindrel.CoreEngine.open(open_options(tmp_path))

    def open_second():
        _spindrel.CoreEngine.open(open_options(tmp_path)).discard()
        return "opened"

    assert second_open_while_this_thread_runs(open_second, first.discard) == ["opened"]


def test_a_wait_for_the_lock_after_a_subinterpreter_was_made(tmp_path, run_python):
    # Once any subinterpreter exists, the interpreter tells every thread that
    # it holds the interpreter lock: the wait, which had let the lock go,
    # let it go again, and the process aborted.
    code = f"""
import json, threading, time
try:
    import _interpreters as subinterpreters  # 3.13
except ImportError:
    import _xxsubinterpreters as subinterpreters
subinterpreters.create()
import _spindrel
options = {open_options(tmp_path)!r}
first = _spindrel.CoreEngine.open(options)
outcome = []
def open_second():
    _spindrel.CoreEngine.open(options).discard()
    outcome.append("opened")
second = threading.Thread(target=open_second)
second.start()
time.sleep(0.3)
first.discard()
second.join()
print(outcome)
"""
    result = run_python(code, env={"MIRLDB_PERSIST_LOCK_TIMEOUT": "60"}, timeout=60)
    assert (result.returncode, result.stdout.strip()) == (0, "['opened']"), result.stderr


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
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "60")
    graph = _spindrel.graph.TemporalKnowledgeGraph
    holder = {"first": graph(str(tmp_path), vector_dim=8)}
    holder["first"].upsert_entity_vec("a", "t", "A", [1, 0, 0, 0, 0, 0, 0, 0])

    def let_first_go():
        del holder["first"]
        gc.collect()

    def open_second():
        return graph(str(tmp_path), vector_dim=8).get_entity("a")["id"]

    assert second_open_while_this_thread_runs(open_second, let_first_go) == ["a"]


APPENDER_AND_CHECKPOINTER_WAITS = {
    "appender open": lambda options, appender: (
        _spindrel.CoreAppender.open(options) is not None),
    "append": lambda options, appender: appender.append_vectors(
        json.dumps([vector_doc("a")])) > 0,
    "checkpointer open": lambda options, appender: (
        _spindrel.CoreCheckpointer.open(options) is not None),
}


@pytest.mark.parametrize("case", APPENDER_AND_CHECKPOINTER_WAITS)
def test_appender_and_checkpointer_let_other_threads_run_while_they_wait_for_the_lock(
        tmp_path, monkeypatch, case):
    # The writer that holds the store lock can only let it go if this thread
    # runs during the wait: held, the interpreter lock froze the process until
    # the deadline and the call then failed.
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "60")
    options = wal_options(tmp_path)
    make_store(tmp_path)
    appender = _spindrel.CoreAppender.open(options)
    writer = _spindrel.CoreEngine.open(options)
    call = APPENDER_AND_CHECKPOINTER_WAITS[case]
    assert second_open_while_this_thread_runs(
        lambda: call(options, appender), writer.close) == [True]
