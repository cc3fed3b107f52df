"""The engine's query path at 100k and 1M documents, never part of CI or `make test`:

    python bench/query_path_bench.py [--sizes 100000,1000000] [--rounds 5] [--queries 200]

Data: anisotropic power-law vectors (384 dimensions, the variance of coordinate i falls
as (i + 1) ** -1.2 and each vector is mixed by one fixed random rotation, so no
coordinate stands out but a few directions dominate, as in learned embeddings). Every
document has a "bucket" field of 100 values assigned by a multiplicative hash of its
position, so a bucket filter keeps 1% of the documents, scattered over the rows.

Per size it interleaves rounds of single queries (one query per call, as an
application asks them) without a filter, with a 1% bucket filter and, when --writes is
given, right after a one-document write, and prints per round the queries per second
and the ratios to the unfiltered rate of the same round, then the median ratio.
Target: a 1% filter is no slower than no filter (median ratio >= 1).
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import numpy as np

DIM = 384
K = 10


def power_law(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    scale = (np.arange(DIM) + 1.0) ** -0.6
    rotation, _ = np.linalg.qr(np.random.default_rng(7).standard_normal((DIM, DIM)))
    out = np.empty((n, DIM), np.float32)
    for start in range(0, n, 50000):
        block = rng.standard_normal((min(50000, n - start), DIM)) * scale
        out[start:start + len(block)] = (block @ rotation).astype(np.float32)
    out /= np.linalg.norm(out, axis=1, keepdims=True)
    return out


def bucket(i: int) -> str:
    return f"{(i * 7919) % 100:02d}"


def build(n: int):
    import _spindrel  # noqa: PLC0415

    vectors = power_law(n, 1)
    engine = _spindrel.CoreEngine()
    engine.create_index("docs", DIM, 4)
    start = time.perf_counter()
    for s in range(0, n, 20000):
        rows = range(s, min(n, s + 20000))
        sidecar = [{"document_id": f"doc-{i:08d}", "metadata": {"bucket": bucket(i)}} for i in rows]
        engine.upsert_vectors_array("docs", np.ascontiguousarray(vectors[s:s + 20000]),
                                    json.dumps(sidecar))
    return engine, vectors, time.perf_counter() - start


def rate(engine, queries: np.ndarray, filtered: bool, write=None) -> float:
    start = time.perf_counter()
    for i, query in enumerate(queries):
        if write is not None:
            write(i)
        spec = json.dumps({"bucket": f"{i % 100:02d}"}) if filtered else None
        engine.query_vector_array("docs", query, K, spec)
    return len(queries) / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--writes", action="store_true")
    args = parser.parse_args()
    for n in (int(s) for s in args.sizes.split(",")):
        engine, vectors, ingest_s = build(n)
        queries = power_law(args.queries, 2)
        rate(engine, queries[:20], False)
        rate(engine, queries[:20], True)
        ratios, write_ratios = [], []

        writes = [0]

        def write(i: int) -> None:
            # A changed vector every time, so that every write reaches the index.
            writes[0] += 1
            row = (i * 104729) % n
            moved = vectors[row] + np.float32(1e-3 * (writes[0] % 97 + 1)) * vectors[(row + 1) % n]
            engine.upsert_vectors_array(
                "docs", np.ascontiguousarray(moved[None, :]),
                json.dumps([{"document_id": f"doc-{row:08d}", "metadata": {"bucket": bucket(row)}}]))

        print(f"{n} documents, ingest {ingest_s:.1f} s")
        for r in range(args.rounds):
            order = [False, True] if r % 2 == 0 else [True, False]
            got = {f: rate(engine, queries, f) for f in order}
            ratios.append(got[True] / got[False])
            line = (f"  round {r}: unfiltered {got[False]:.0f} q/s, 1% filter {got[True]:.0f} q/s, "
                    f"ratio {ratios[-1]:.2f}")
            if args.writes:
                after_write = rate(engine, queries, False, write)
                write_ratios.append(after_write / got[False])
                line += f", after a write {after_write:.0f} q/s ({write_ratios[-1]:.2f})"
            print(line, flush=True)
        print(f"  median 1% filter / unfiltered: {statistics.median(ratios):.2f} (target >= 1)")
        if write_ratios:
            print(f"  median after-write / unfiltered: {statistics.median(write_ratios):.2f}")


if __name__ == "__main__":
    main()
