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
