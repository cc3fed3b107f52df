import json
import threading

import numpy as np

import _spindrel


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


EXIT_WHILE_BUSY = r"""
import atexit, json, os, sys, threading, time
import numpy as np

def persist_at_exit(engine):
    # Runs on the main thread after the module's own exit hook.
    engine.upsert_vectors("docs", json.dumps([{"document_id": "last", "vector": [1.0] * 8,
                                                "metadata": {}}]))
    engine.close()
    print("closed at exit", flush=True)

store = sys.argv[1]
kept = {}
atexit.register(lambda: persist_at_exit(kept["engine"]))
import _spindrel

def busy(kind):
    engine = _spindrel.CoreEngine()
    engine.create_index("d", 8, 4)
    engine.upsert_vectors_array("d", np.random.default_rng(0).standard_normal(
        (3000, 8)).astype(np.float32), json.dumps([[str(i), {}] for i in range(3000)]))
    queries = json.dumps([[1.0] * 8] * 50)
    if kind == "graph":
        class Embedder:  # native work called back from native work
            dimension = 8
            def embed(self, texts, kind):
                for _ in range(5):
                    engine.query_vectors_batch("d", queries, 10, None)
                return [[float(len(t))] + [1.0] * 7 for t in texts]
        graph = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8, embedder=Embedder())
    rounds = 0
    while True:
        rounds += 1
        if kind == "graph":
            graph.upsert_entity("e", "thing", f"label {rounds}")
        elif kind == "batch":
            engine.query_vectors_batch("d", queries, 10, None)
        else:
            engine.upsert_vectors("d", json.dumps([{"document_id": "x", "vector": [2.0] * 8,
                                                    "metadata": {}}]))

options = json.dumps({"path": store, "read_only": False, "durability": "none",
                      "commit_mode": "generation", "store_text": True, "index_text": True})
kept["engine"] = _spindrel.CoreEngine.open(options)
kept["engine"].create_index("docs", 8, 4)
for kind in ("batch", "batch", "write", "graph"):
    threading.Thread(target=busy, args=(kind,), daemon=True).start()
time.sleep(0.3)
"""


def test_exit_while_daemon_threads_are_inside_native_calls(tmp_path):
    # Used to abort the process: the exit tore down the worker pool under them.
    import subprocess
    import sys

    for round_ in range(4):
        store = tmp_path / f"s{round_}"
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_BUSY, str(store)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "closed at exit" in done.stdout
        reader = _spindrel.CoreEngine.open_readonly(str(store), json.dumps(
            {"path": str(store), "read_only": True, "durability": "none",
             "commit_mode": "generation", "store_text": True, "index_text": True}))
        assert json.loads(reader.stats("docs"))["document_count"] == 1
