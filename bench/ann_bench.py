"""The engine's ANN clusters against its own full scan and against hnswlib, never part of
CI or `make test`:

    python bench/ann_bench.py [--sizes 100000,1000000] [--queries 200] [--rounds 3]

At 1M rows run it under `flock /tmp/spindrel-bench1m.lock`.

Data: anisotropic power-law vectors (384 dimensions, as in query_path_bench.py), queries
from the same law with another seed, exact top-10 by inner product from a brute-force
scan.

Per size: an engine on a scratch directory, an index with ANN clusters and exact
rescoring (4-bit codes). It times `ann_warm` (the k-means build; target under 15 s at
1M on 8 cores), persists, reopens (the clusters are adopted from the stored postings)
and then, one query per call as an application asks them, sweeps nprobe through the
session override, measuring recall@10 and queries per second, beside the full scan of
the same engine (an nprobe at the cluster count searches every row). hnswlib (M=16,
ef_construction=200, inner product, built once and cached) sweeps ef the same way.
Memory is the resident growth of loading each side into this process, hnswlib first.
Printed: the full-scan rate, the smallest nprobe with recall >= 0.95 and its rate,
the ratio to the full scan (target >= 8 at 1M), hnswlib's smallest ef at that recall,
its rate and memory, and the ratios to it (targets: >= 0.5 of its q/s, <= 1/4 of its
memory). Rates of a configuration are medians of --rounds interleaved rounds.
"""

from __future__ import annotations

import argparse
import gc
import json
import os

# NumPy's own BLAS threads spin after each product and would take cores from the
# engine's worker pool in the timed parts; its few products here run on one thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import shutil
import statistics
import tempfile
import time

import numpy as np

from query_path_bench import power_law  # same data as the filter bench

DIM = 384
K = 10
RECALL = 0.95
CACHE = os.environ.get("SPINDREL_BENCH_CACHE", os.path.expanduser("~/.cache/spindrel-bench"))


def exact_top(vectors: np.ndarray, queries: np.ndarray) -> np.ndarray:
    best = np.empty((len(queries), K), np.int64)
    scores = queries @ vectors.T if len(vectors) <= 200000 else None
    if scores is None:
        top_s = np.full((len(queries), K), -np.inf, np.float32)
        top_i = np.zeros((len(queries), K), np.int64)
        for start in range(0, len(vectors), 200000):
            part = queries @ vectors[start:start + 200000].T
            s = np.concatenate([top_s, part], axis=1)
            i = np.concatenate([top_i, np.arange(start, start + part.shape[1])[None, :]
                                .repeat(len(queries), 0)], axis=1)
            keep = np.argsort(-s, axis=1, kind="stable")[:, :K]
            top_s = np.take_along_axis(s, keep, 1)
            top_i = np.take_along_axis(i, keep, 1)
        return top_i
    order = np.argsort(-scores, axis=1, kind="stable")[:, :K]
    best[:] = order
    return best


def recall(found: list[list[int]], truth: np.ndarray) -> float:
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth.tolist())]))


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


# ---------------------------------------------------------------------------
# Ours


def open_options(path: str) -> str:
    return json.dumps({"path": path, "read_only": False, "durability": "none",
                       "commit_mode": "generation", "store_text": False, "index_text": False})


def build_ours(vectors: np.ndarray, path: str) -> tuple[float, float]:
    import _spindrel  # noqa: PLC0415

    engine = _spindrel.CoreEngine.open(open_options(path))
    engine.create_index_with_options(json.dumps({
        "index_id": "docs", "index_key": "docs", "client_id_hash": "bench", "name": "docs",
        "model": "bench", "provider": "bench", "task": "bench", "route_profile": "bench",
        "storage_profile": "bench", "vector_dim": DIM, "bit_width": 4,
        "ann": {"algorithm": "cluster"}, "rescore": {"mode": "original"}}))
    start = time.perf_counter()
    for s in range(0, len(vectors), 20000):
        rows = range(s, min(len(vectors), s + 20000))
        sidecar = [{"document_id": f"{i}"} for i in rows]
        engine.upsert_vectors_array("docs", np.ascontiguousarray(vectors[s:s + 20000]),
                                    json.dumps(sidecar))
    ingest_s = time.perf_counter() - start
    start = time.perf_counter()
    engine.ann_warm("docs")
    warm_s = time.perf_counter() - start
    engine.persist()
    engine.close()
    return ingest_s, warm_s


def open_ours(path: str):
    import _spindrel  # noqa: PLC0415

    engine = _spindrel.CoreEngine.open(open_options(path))
    start = time.perf_counter()
    engine.ann_warm("docs")
    adopt_s = time.perf_counter() - start
    clusters = json.loads(engine.stats("docs"))
    return engine, adopt_s, clusters


def ours_search(engine, nprobe: int):
    def run(queries: np.ndarray) -> list[list[int]]:
        engine.set_session_overrides("docs", nprobe, None)
        out = []
        for q in queries:
            hits = json.loads(engine.query_vector_array("docs", q, K, None))["hits"]
            out.append([int(h["document_id"]) for h in hits])
        return out
    return run


# ---------------------------------------------------------------------------
# hnswlib


def hnsw_path(n: int) -> str:
    return os.path.join(CACHE, f"ann-bench-hnsw-{n}-m16-efc200.bin")


def ensure_hnsw(vectors: np.ndarray) -> None:
    import hnswlib  # noqa: PLC0415

    path = hnsw_path(len(vectors))
    if os.path.exists(path):
        return
    os.makedirs(CACHE, exist_ok=True)
    start = time.perf_counter()
    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=len(vectors), M=16, ef_construction=200)
    index.add_items(vectors, np.arange(len(vectors)), num_threads=8)
    index.save_index(path + ".part")
    os.replace(path + ".part", path)
    print(f"  hnswlib build {time.perf_counter() - start:.0f} s (cached at {path})", flush=True)


def hnsw_search(index, ef: int):
    def run(queries: np.ndarray) -> list[list[int]]:
        index.set_ef(ef)
        return [index.knn_query(q, k=K)[0][0].tolist() for q in queries]
    return run


# ---------------------------------------------------------------------------


def measure(configs: dict, queries: np.ndarray, truth: np.ndarray, rounds: int) -> dict:
    """Recall and median q/s of every configuration, rounds interleaved."""
    found = {name: run(queries[:20]) for name, run in configs.items()}  # warm-up
    rates = {name: [] for name in configs}
    for r in range(rounds):
        names = list(configs) if r % 2 == 0 else list(reversed(configs))
        for name in names:
            start = time.perf_counter()
            found[name] = configs[name](queries)
            rates[name].append(len(queries) / (time.perf_counter() - start))
    return {name: (recall(found[name], truth), statistics.median(rates[name]))
            for name in configs}


def first_at_recall(results: dict, names: list) -> object:
    for name in names:
        if results[name][0] >= RECALL:
            return name
    return None


def bench_size(n: int, args) -> None:
    if args.peers:
        import hnswlib  # noqa: PLC0415

    vectors = power_law(n, 1)
    queries = power_law(args.queries, 2)
    truth = exact_top(vectors, queries)
    if args.peers:
        ensure_hnsw(vectors)

    workdir = tempfile.mkdtemp(prefix="ann-bench-", dir=args.workdir)
    try:
        ingest_s, warm_s = build_ours(vectors, workdir)
        print(f"{n} rows: ingest {ingest_s:.1f} s, ann_warm {warm_s:.2f} s"
              + (" (target < 15 s)" if n >= 1000000 else ""), flush=True)
        del vectors
        gc.collect()

        hnsw, hnsw_mib = None, 0.0
        if args.peers:
            base = rss_mib()
            hnsw = hnswlib.Index(space="ip", dim=DIM)
            hnsw.load_index(hnsw_path(n), max_elements=n)
            hnsw.set_num_threads(1)
            hnsw_mib = rss_mib() - base

        base = rss_mib()
        engine, adopt_s, stats = open_ours(workdir)
        ours_mib = rss_mib() - base
        cluster_count = int(stats["ann"]["clusters"])
        print(f"  reopened: ann_warm (adoption) {adopt_s:.2f} s, clusters {cluster_count}, "
              f"resident {ours_mib:.0f} MiB; hnswlib resident {hnsw_mib:.0f} MiB", flush=True)

        probes = [p for p in (1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64) if p < cluster_count]
        efs = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256] if args.peers else []
        configs = {"full": ours_search(engine, cluster_count)}
        configs.update({("ours", p): ours_search(engine, p) for p in probes})
        configs.update({("hnsw", ef): hnsw_search(hnsw, ef) for ef in efs})
        results = measure(configs, queries, truth, args.rounds)

        full_recall, full_qps = results["full"]
        print(f"  full scan: recall {full_recall:.3f}, {full_qps:.0f} q/s")
        for p in probes:
            r, q = results[("ours", p)]
            print(f"  nprobe {p:3d}: recall {r:.3f}, {q:6.0f} q/s, {q / full_qps:5.2f}x full scan")
        for ef in efs:
            r, q = results[("hnsw", ef)]
            print(f"  hnswlib ef {ef:3d}: recall {r:.3f}, {q:6.0f} q/s")
        ours = first_at_recall(results, [("ours", p) for p in probes])
        theirs = first_at_recall(results, [("hnsw", ef) for ef in efs])
        if ours is None:
            print(f"  no nprobe reaches recall {RECALL}")
        else:
            r, q = results[ours]
            line = (f"  at recall >= {RECALL}: nprobe {ours[1]} {q:.0f} q/s = "
                    f"{q / full_qps:.2f}x full scan" + (" (target >= 8)" if n >= 1000000 else ""))
            if theirs is not None:
                tr, tq = results[theirs]
                line += (f"; hnswlib ef {theirs[1]} {tq:.0f} q/s (recall {tr:.3f}): "
                         f"{q / tq:.2f}x its q/s (target >= 0.5), memory {ours_mib:.0f} / "
                         f"{hnsw_mib:.0f} MiB = {ours_mib / max(hnsw_mib, 1):.2f} "
                         f"(target <= 0.25)")
            print(line, flush=True)
        engine.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workdir", default=None, help="scratch directory parent")
    parser.add_argument("--no-peers", dest="peers", action="store_false",
                        help="skip hnswlib (our ratios to the full scan only)")
    args = parser.parse_args()
    for n in (int(s) for s in args.sizes.split(",")):
        bench_size(n, args)


if __name__ == "__main__":
    main()
