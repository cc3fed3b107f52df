"""The store's and the graph's locks across fork(): a child holds none of
its parent's, so either side can open what the other let go of."""

import gc
import os
import threading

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


def lock_files_held_here():
    """The store and graph lock files this process has a descriptor of."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.endswith((".mirldb.lock", ".lsn")):
            held.append(target)
    return held


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps a lock that another thread held at "
                           "the fork, and the child waits on it")
def test_no_fork_catches_a_lock_file_between_its_open_and_its_marking(tmp_path):
    # A thread opens and closes writers (the lock files are opened with the
    # interpreter lock released) while this one forks: a child must never
    # get a copy of a lock file, which the parent may lock through its own.
    make_store(tmp_path)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            _spindrel.CoreEngine.open(wal_options(tmp_path)).close()

    thread = threading.Thread(target=churn)
    thread.start()
    children_holding = 0
    try:
        for _ in range(3000):
            pid = os.fork()
            if pid == 0:
                os._exit(1 if lock_files_held_here() else 0)
            _, status = os.waitpid(pid, 0)
            children_holding += os.waitstatus_to_exitcode(status) != 0
    finally:
        stop.set()
        thread.join()
    assert children_holding == 0


def test_a_child_forked_at_its_descriptor_limit_holds_no_lock(run_python, tmp_path):
    code = f"""
import os, resource, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import _spindrel
from appender_support import make_store, wal_options
from test_fork_locks import lock_files_held_here
make_store({str(tmp_path)!r})
engine = _spindrel.CoreEngine.open(wal_options({str(tmp_path)!r}))
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
spare = []
try:
    while True:
        spare.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
pid = os.fork()
if pid == 0:
    os.close(spare.pop())  # room to list the descriptors
    os._exit(1 if lock_files_held_here() else 0)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    result = run_python(code, env={"MIRLDB_PERSIST_LOCK_TIMEOUT": "2"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


def test_a_forked_child_is_refused_its_parents_checkpointer(tmp_path):
    make_store(tmp_path)
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(tmp_path))
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            checkpointer.checkpoint()
            outcome = "allowed"
        except BaseException as error:  # reported to the parent
            outcome = str(error)
        os.write(write, outcome.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        outcome = pipe.read()
    os.waitpid(pid, 0)
    assert outcome == ("InvalidArgument: the checkpointer was opened by another process (a fork's "
                       "parent); open it again in this one")
    assert checkpointer.checkpoint() == 0
