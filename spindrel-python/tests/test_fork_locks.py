"""The store's and the graph's locks across fork(): a child holds none of
its parent's, so either side can open what the other let go of."""

import gc
import os

import pytest

import _spindrel
from appender_support import make_store, wal_options
from graph_support import HashEmbedder, graph


def close_writer(engine):
    engine.close()


def drop(_handle):
    pass


# How each lock holder is opened in a directory, and let go of.
HOLDERS = {
    "writer engine": (lambda path: _spindrel.CoreEngine.open(wal_options(path)), close_writer),
    "checkpointer": (lambda path: _spindrel.CoreCheckpointer.open(wal_options(path)), drop),
    "graph": (lambda path: graph(path, vector_dim=8, embedder=HashEmbedder()), drop),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_forked_child_holds_none_of_its_parents_locks(tmp_path, monkeypatch, holder):
    # A lock still held after this long would be the child's.
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "2")
    open_holder, let_go = HOLDERS[holder]
    path = tmp_path / "d"
    if holder != "graph":
        make_store(path)
    handle = open_holder(path)
    go_read, go_write = os.pipe()
    done_read, done_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        outcome = "not run"
        try:
            os.read(go_read, 1)
            again = open_holder(path)
            let_go(again)
            del again
            gc.collect()
            outcome = "opened"
        except BaseException as error:  # reported to the parent
            outcome = repr(error)
        finally:
            os.write(done_write, outcome.encode())
            os._exit(0)
    os.close(go_read)
    os.close(done_write)
    try:
        # The child lives on with its copy of the handle meanwhile.
        let_go(handle)
        del handle
        gc.collect()
        again = open_holder(path)
        let_go(again)
        del again
        gc.collect()
    finally:
        os.write(go_write, b"x")
        os.close(go_write)
        with os.fdopen(done_read) as pipe:
            outcome = pipe.read()
        os.waitpid(pid, 0)
    assert outcome == "opened"
