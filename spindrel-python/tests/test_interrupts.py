"""Ctrl-C during the native waits that can last long: the wait stops and the
call raises KeyboardInterrupt at once, not at its deadline, and what the
call waited for is left as it was."""

import json
import os
import pathlib

import pytest

TESTS = str(pathlib.Path(__file__).parent)

# Each case runs in a fresh interpreter: a store (or a silent server), a
# holder process that keeps the wait going, then the call, with SIGINT sent
# half a second in. The deadlines are far beyond the test's own timeout.
PRELUDE = r"""
import json, os, socket, subprocess, sys, time
sys.path.insert(0, TESTS)
import _spindrel
from appender_support import make_store, vector_doc, wal_options

store = os.path.join(WORK, "store")
make_store(store)

def hold(code, *args):
    holder = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder

HOLD_WRITER = ("import sys, _spindrel; e = _spindrel.CoreEngine.open(sys.argv[1]); "
               "print('held', flush=True); sys.stdin.read()")
HOLD_FLOCK = ("import fcntl, sys; f = open(sys.argv[1], 'a+'); fcntl.flock(f, fcntl.LOCK_EX); "
              "print('held', flush=True); sys.stdin.read()")

def silent_server():
    # Takes connections and never answers; the cloud calls are pointed at it.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    os.environ.update({"AWS_ENDPOINT": "http://127.0.0.1:%d" % server.getsockname()[1],
                       "AWS_ACCESS_KEY_ID": "k", "AWS_SECRET_ACCESS_KEY": "s",
                       "AWS_REGION": "us-east-1"})
    return server

def interrupted(call):
    # From another process: some waits keep the interpreter lock, which a
    # timer thread here would need.
    subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
    start = time.monotonic()
    try:
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except Exception as error:
        outcome = repr(error)
    return outcome, time.monotonic() - start
"""

CASES = {
    # The store's writer lock, held by another process's writer.
    "writer open": r"""
holder = hold(HOLD_WRITER, wal_options(store))
outcome = interrupted(lambda: _spindrel.CoreEngine.open(wal_options(store)))
holder.stdin.close(); holder.wait()
_spindrel.CoreEngine.open(wal_options(store)).close()
""",
    # An appender waits for the store lock holding the interpreter lock.
    "appender open": r"""
holder = hold(HOLD_WRITER, wal_options(store))
outcome = interrupted(lambda: _spindrel.CoreAppender.open(wal_options(store)))
holder.stdin.close(); holder.wait()
_spindrel.CoreAppender.open(wal_options(store))
""",
    # The index's LSN counter, locked by a reserver that does not finish.
    "append under a held LSN counter": r"""
appender = _spindrel.CoreAppender.open(wal_options(store))
holder = hold(HOLD_FLOCK, os.path.join(store, "docs.lsn"))
outcome = interrupted(lambda: appender.append_vectors(json.dumps([vector_doc("a")])))
holder.stdin.close(); holder.wait()
appender.append_vectors(json.dumps([vector_doc("b")]))
""",
    "cloud status against a silent server": r"""
server = silent_server()
outcome = interrupted(lambda: _spindrel.cloud.status(store, "s3://bucket/prefix", "docs"))
""",
    # A pull waits holding the store's writer lock; the store stays as it was.
    "cloud pull against a silent server": r"""
server = silent_server()
outcome = interrupted(lambda: _spindrel.cloud.pull("s3://bucket/prefix", store, "docs"))
_spindrel.CoreEngine.open(wal_options(store)).close()
""",
    # The same while another thread waits for that lock keeping the
    # interpreter lock, which the pull needs to run the handlers.
    "cloud pull against a silent server, an appender waiting for its lock": r"""
import threading
server = silent_server()
opened = []
def open_appender():
    time.sleep(0.2)
    opened.append(_spindrel.CoreAppender.open(wal_options(store)))
waiting = threading.Thread(target=open_appender)
waiting.start()
outcome = interrupted(lambda: _spindrel.cloud.pull("s3://bucket/prefix", store, "docs"))
waiting.join()
assert len(opened) == 1
""",
}


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_ends_a_long_wait_at_once(run_python, tmp_path, case):
    code = (f"TESTS = {TESTS!r}\nWORK = {str(tmp_path)!r}\n" + PRELUDE + CASES[case] +
            "\nprint(json.dumps(outcome))\n")
    result = run_python(code, env={"MIRLDB_PERSIST_LOCK_TIMEOUT": "600"}, timeout=100)
    assert result.returncode == 0, result.stderr
    outcome, seconds = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome == "KeyboardInterrupt"
    # The waits' own ends are 30 s (the LSN counter), 120 s (a silent
    # server) and 600 s away.
    assert seconds < 20, seconds


def test_an_embedder_s_interrupt_ends_the_repair_s_lock_wait(run_python, tmp_path):
    # The embedder raises KeyboardInterrupt (Ctrl-C during it); the failed
    # write's repair then waits for the index's LSN counter, which another
    # process holds: the wait stops for the kept interrupt.
    code = f"""
import json, os, subprocess, sys, time
import _spindrel
path = {str(tmp_path / "g")!r}

class Embedder:
    dimension = 8
    armed = False
    def embed(self, texts, kind):
        if self.armed:
            raise KeyboardInterrupt("pressed while embedding")
        return [[float(len(t))] + [1.0] * 7 for t in texts]

embedder = Embedder()
g = _spindrel.graph.TemporalKnowledgeGraph(path, vector_dim=8, embedder=embedder)
g.upsert_entity("a", "person", "Ann")
g.persist()
holder = subprocess.Popen(
    [sys.executable, "-c", "import fcntl, sys; f = open(sys.argv[1], 'a+'); "
     "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); sys.stdin.read()",
     os.path.join(path, "index", "default.lsn")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
    text=True)
assert holder.stdout.readline().strip() == "held"
embedder.armed = True
start = time.monotonic()
try:
    g.upsert_entity("b", "person", "Bob")
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
seconds = time.monotonic() - start
holder.stdin.close()
holder.wait()
embedder.armed = False
print(json.dumps([outcome, seconds, g.get_entity("b") is None]))
"""
    result = run_python(code, timeout=100)
    assert result.returncode == 0, result.stderr
    outcome, seconds, absent = json.loads(result.stdout.strip().splitlines()[-1])
    assert (outcome, absent) == ("KeyboardInterrupt", True)
    # The counter's own deadline is 30 s away.
    assert seconds < 20, seconds
