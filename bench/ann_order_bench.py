"""ANN queries over rows laid out by cluster against rows in write order, never part of
CI or `make test`:

    python bench/ann_order_bench.py [--n 200000] [--rounds 9] [--queries 400]

Two stores get the same anisotropic power-law vectors (384 dimensions, as
query_path_bench.py) and the same ANN clusters (default count and probes); one is
persisted, which lays its rows out cluster after cluster, the other keeps them in write
order. Rounds of single queries alternate between the two and print the queries per
second of each and their ratio (cluster order / write order), then the median ratio.
The two must answer alike; the script checks it first.
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import tempfile
import time

import numpy as np

from query_path_bench import power_law

DIM = 384
K = 10


def open_options(path: str) -> str:
    return json.dumps({"path": path, "read_only": False, "durability": "none",
                       "commit_mode": "generation", "store_text": True, "index_text": True})


def build(path: str, vectors: np.ndarray):
    import _spindrel  # noqa: PLC0415

    engine = _spindrel.CoreEngine.open(open_options(path))
    engine.create_index_with_options(json.dumps(
        {"index_id": "docs", "index_key": "docs", "client_id_hash": "docs", "name": "n",
         "model": "m", "provider": "p", "task": "t", "route_profile": "r",
         "storage_profile": "s", "vector_dim": DIM, "bit_width": 4,
         "ann": {"algorithm": "cluster"}}))
    n = len(vectors)
    for s in range(0, n, 20000):
        sidecar = json.dumps([[f"doc-{i:08d}"] for i in range(s, min(n, s + 20000))])
        engine.upsert_vectors_array("docs", np.ascontiguousarray(vectors[s:s + 20000]), sidecar)
    assert engine.ann_warm("docs")
    return engine


def rate(engine, queries: np.ndarray) -> float:
    start = time.perf_counter()
    for query in queries:
        engine.query_vector_array("docs", query, K, None)
    return len(queries) / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--queries", type=int, default=400)
    args = parser.parse_args()
    paths = [tempfile.mkdtemp(prefix="ann-order-") for _ in range(2)]
    try:
        vectors = power_law(args.n, 1)
        queries = power_law(args.queries, 2)
        written, clustered = build(paths[0], vectors), build(paths[1], vectors)
        clustered.persist()
        for query in queries[:20]:
            assert (written.query_vector_array("docs", query, K, None)
                    == clustered.query_vector_array("docs", query, K, None))
        print(f"{args.n} rows, {args.queries} single ANN queries per round, top {K}")
        ratios = []
        for r in range(args.rounds):
            order = (written, clustered) if r % 2 == 0 else (clustered, written)
            got = {id(engine): rate(engine, queries) for engine in order}
            w, c = got[id(written)], got[id(clustered)]
            ratios.append(c / w)
            print(f"  round {r}: write order {w:.0f} q/s ({1e3 / w:.3f} ms), cluster order "
                  f"{c:.0f} q/s ({1e3 / c:.3f} ms), ratio {ratios[-1]:.2f}", flush=True)
        print(f"  median cluster order / write order: {statistics.median(ratios):.2f}")
        written.discard()
        clustered.close()
    finally:
        for path in paths:
            shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
