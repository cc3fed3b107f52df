import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _spindrel
from core_engine_support import open_options


def workload(seed, failures):
    try:
        rng = np.random.default_rng(seed)
        engine = _spindrel.CoreEngine()
        engine.create_index_with_options(json.dumps({
            "index_id": "docs", "index_key": "docs", "client_id_hash": "docs", "name": "n",
            "model": "m", "provider": "p", "task": "t", "route_profile": "r",
            "storage_profile": "s", "vector_dim": 16, "bit_width": 4,
            "ann": {"algorithm": "cluster"}, "rescore": {"mode": "original"}}))
        for round_ in range(5):
            vectors = rng.standard_normal((50, 16)).astype(np.float32)
            sidecar = json.dumps([[f"v{round_}-{i}", {"t": str(seed)}] for i in range(50)])
            engine.upsert_vectors_array("docs", vectors, sidecar)
            docs = json.dumps([{"document_id": f"t{round_}-{i}", "text": f"words {i} {seed}",
                                "metadata": {}} for i in range(10)])
            plan = engine.prepare_text_upsert("docs", docs, True, True, 900)
            rows = len(json.loads(plan)["chunks_to_embed"])
            engine.apply_text_upsert_array(plan, rng.standard_normal((rows, 16)).astype(
                np.float32), 1.0)
            engine.delete_documents("docs", json.dumps([f"v{round_}-0"]))
            engine.set_session_overrides("docs", 2, 2.0)
            engine.stats("docs")
        engine.ann_warm("docs")
        stats = json.loads(engine.stats("docs"))
        assert stats["document_count"] == 5 * (50 + 10 - 1), stats
        assert stats["generation"] == 15, stats
    except BaseException as error:  # noqa: B902 - report everything to the main thread
        failures.append(error)


def test_eight_threads_each_with_its_own_engine():
    failures = []
    threads = [threading.Thread(target=workload, args=(seed, failures)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


# Each loop runs calls that let go of the interpreter lock, so the daemon
# thread is inside one, or waiting to take the lock back, when the
# interpreter shuts down and ends it. Handles are made on the thread that
# uses them.
_EXIT_LOOPS = {
    "engine read": """
def make_step():
    engine = _spindrel.CoreEngine()
    engine.create_index("docs", 8, 4)
    queries = np.ones((4, 8), dtype=np.float32)
    def step():
        engine.stats("docs")
        engine.query_vectors_batch_array("docs", queries, 3, None)
    return step
""",
    "graph read": """
def make_step():
    graph = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8)
    for i in range(50):
        graph.upsert_entity_vec(f"e{i}", "t", f"n{i}", [float(i % 7), 1, 0, 0, 0, 0, 0, 1])
    return lambda: graph.semantic_entities(embedding=[1, 0, 0, 0, 0, 0, 0, 1], k=5)
""",
    "graph read calling its embedder": """
from graph_support import HashEmbedder
def make_step():
    graph = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8,
                                                   embedder=HashEmbedder(8))
    graph.upsert_entity("e", "person", "a name")
    return lambda: graph.semantic_entities("name", k=1)
""",
    "graph embedder letting go of the lock": """
import time
from graph_support import HashEmbedder
class Sleeping(HashEmbedder):
    def embed(self, texts, kind):
        time.sleep(0.01)
        return super().embed(texts, kind)
def make_step():
    graph = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8, embedder=Sleeping(8))
    graph.upsert_entity("e", "person", "a name")
    return lambda: graph.semantic_entities("name", k=1)
""",
    "graph embedder that never returns": """
import threading as _threading
from graph_support import HashEmbedder
class Blocked(HashEmbedder):
    # Waits for good from its second query on: Python code, which the exit
    # does not wait for.
    queries = 0
    def embed(self, texts, kind):
        if kind == "query":
            Blocked.queries += 1
            if Blocked.queries > 1:
                _threading.Event().wait()
        return super().embed(texts, kind)
def make_step():
    graph = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8, embedder=Blocked(8))
    graph.upsert_entity("e", "person", "a name")
    return lambda: graph.semantic_entities("name", k=1)
""",
    "graph embedder's rows read through Python code": """
class Embedder:
    dimension = 8
    def embed(self, texts, kind):
        return [SlowVector() for _ in texts]
def make_step():
    graph = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8, embedder=Embedder())
    graph.upsert_entity("e", "person", "a name")
    return lambda: graph.semantic_entities("name", k=1)
""",
    "graph argument read through Python code": """
def make_step():
    graph = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8)
    graph.upsert_entity_vec("e", "person", "a name", [1.0] * 8)
    return lambda: graph.semantic_entities(embedding=SlowVector(), k=1)
""",
    "cloud status": """
import os, tempfile
from core_engine_support import open_options
def make_step():
    root = tempfile.mkdtemp()
    source = os.path.join(root, "source")
    engine = _spindrel.CoreEngine.open(open_options(source))
    engine.create_index("docs", 8, 4)
    engine.close()
    return lambda: _spindrel.cloud.status(source, os.path.join(root, "remote"), "docs")
""",
}


@pytest.mark.parametrize("loop", sorted(_EXIT_LOOPS))
def test_the_process_exits_while_a_daemon_thread_is_inside_a_call(run_python, loop):
    code = f"""
import sys, threading, time
sys.path.insert(0, {str(Path(__file__).parent)!r})
import numpy as np
import _spindrel
class SlowVector:
    # Read through Python code that lets go of the lock.
    def __len__(self):
        return 8
    def __getitem__(self, i):
        if i >= 8:
            raise IndexError
        time.sleep(0.001)
        return 1.0
{_EXIT_LOOPS[loop]}
started = threading.Event()
def run():
    step = make_step()
    step()
    started.set()
    while True:
        step()
threading.Thread(target=run, daemon=True).start()
assert started.wait(60)
time.sleep(0.2)
"""
    done = run_python(code)
    assert (done.returncode, done.stderr) == (0, "")


_PERSIST_AT_EXIT = """
import json, sys, threading
import numpy as np
import _spindrel
from core_engine_support import open_options
started = threading.Event()
def run():
    engine = _spindrel.CoreEngine.open(open_options(sys.argv[1]))
    engine.create_index("docs", 64, 4)
    vectors = np.random.default_rng(0).standard_normal((40000, 64)).astype(np.float32)
    engine.upsert_vectors_array("docs", vectors,
                                json.dumps([[f"d{i}", {}] for i in range(40000)]))
    started.set()
    engine.persist()
threading.Thread(target=run, daemon=True).start()
assert started.wait(120)  # taken back once the persist lets the interpreter lock go
sys.exit(0)
"""


# The C library's exit tears down the worker pool and other libraries' state:
# a daemon thread still inside native work then crashed the process, or was
# cut off mid-commit. The exit waits for such work (its commit lands), and
# then for nothing more.
def test_the_exit_waits_for_native_work_in_progress_on_a_daemon_thread(tmp_path):
    store = tmp_path / "s"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", _PERSIST_AT_EXIT, str(store)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stderr) == (0, "")
    engine = _spindrel.CoreEngine.open_readonly(str(store), open_options(store, read_only=True))
    assert json.loads(engine.stats("docs"))["document_count"] == 40000


def test_the_exit_ends_a_daemon_thread_s_lock_wait(run_python, tmp_path):
    store = tmp_path / "s"
    with subprocess.Popen(
            [sys.executable, "-c",
             "import sys, time, _spindrel\n"
             "engine = _spindrel.CoreEngine.open(sys.argv[1])\n"
             "print('held', flush=True)\n"
             "time.sleep(600)\n", open_options(store)],
            stdout=subprocess.PIPE, text=True) as holder:
        try:
            assert holder.stdout.readline() == "held\n"
            done = run_python(
                "import sys, threading, time, _spindrel\n"
                f"options = {open_options(store)!r}\n"
                "threading.Thread(target=lambda: _spindrel.CoreEngine.open(options),\n"
                "                 daemon=True).start()\n"
                "time.sleep(0.3)\n"
                "sys.exit(0)\n",
                env={"MIRLDB_PERSIST_LOCK_TIMEOUT": "600"}, timeout=120)
            assert (done.returncode, done.stderr) == (0, "")
        finally:
            holder.kill()


def test_a_child_forked_while_another_thread_is_in_native_work_exits(run_python):
    # That thread does not exist in the child: its exit has nothing to wait for.
    done = run_python(
        "import json, os, sys, threading\n"
        "import numpy as np\n"
        "import _spindrel\n"
        "started = threading.Event()\n"
        "def run():\n"
        "    engine = _spindrel.CoreEngine()\n"
        "    engine.create_index('docs', 8, 4)\n"
        "    engine.upsert_vectors_array('docs', np.ones((300, 8), np.float32),\n"
        "                                json.dumps([[f'd{i}', {}] for i in range(300)]))\n"
        "    queries = np.ones((64, 8), np.float32)\n"
        "    started.set()\n"
        "    while True:\n"
        "        engine.query_vectors_batch_array('docs', queries, 10, None)\n"
        "threading.Thread(target=run, daemon=True).start()\n"
        "started.wait(60)\n"
        "for _ in range(20):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        sys.exit(0)\n"
        "    assert os.waitpid(pid, 0)[1] == 0\n"
        "print('ok')\n", timeout=120)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr
