"""The engine's query path at 100k and 1M documents, never part of CI or `make test`:

    python bench/query_path_bench.py [--sizes 100000,1000000] [--rounds 5] [--queries 200]

Data: anisotropic power-law vectors (384 dimensions, the variance of coordinate i falls
as (i + 1) ** -1.2 and each vector is mixed by one fixed random rotation, so no
coordinate stands out but a few directions dominate, as in learned embeddings). Every
document has a "bucket" field of 100 values assigned by a multiplicative hash of its
position, so a bucket filter keeps 1% of the documents, scattered over the rows, and a
"part" field of 200 values (another hash), so that a filter for two parts keeps 1% too.

Per size it interleaves rounds of single queries (one query per call, as an
application asks them) without a filter, with a fresh 1% filter, with a repeated 1%
filter and, when --writes is given, right after a one-document write, and prints per
round the queries per second and the ratios to the unfiltered rate of the same round,
then the median ratios.

- fresh: {"part": {"$in": [a, b]}} with a pair of parts no earlier query of the run
  used (19900 pairs), so nothing the engine remembers about a filter's rows applies;
- repeated: {"bucket": v} cycling through the 100 buckets, which fit the engine's
  bounded memory of recent filters.

Target: a fresh 1% filter is no slower than no filter (median ratio >= 1).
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


def part(i: int) -> str:
    return f"p{(i * 104723) % 200:03d}"


def part_pairs():
    """Every pair of distinct parts once, in an order that spreads the parts."""
    rng = np.random.default_rng(11)
    pairs = [(a, b) for a in range(200) for b in range(a + 1, 200)]
    for j in rng.permutation(len(pairs)):
        a, b = pairs[j]
        yield {"part": {"$in": [f"p{a:03d}", f"p{b:03d}"]}}


def build(n: int):
    import _spindrel  # noqa: PLC0415

    vectors = power_law(n, 1)
    engine = _spindrel.CoreEngine()
    engine.create_index("docs", DIM, 4)
    start = time.perf_counter()
    for s in range(0, n, 20000):
        rows = range(s, min(n, s + 20000))
        sidecar = [{"document_id": f"doc-{i:08d}", "metadata": {"bucket": bucket(i), "part": part(i)}}
                   for i in rows]
        engine.upsert_vectors_array("docs", np.ascontiguousarray(vectors[s:s + 20000]),
                                    json.dumps(sidecar))
    return engine, vectors, time.perf_counter() - start


def rate(engine, queries: np.ndarray, mode: str, write=None, fresh=None) -> float:
    """Single-query rate; mode is "none", "fresh" (a never-seen filter per query) or
    "repeated" (the bucket filters in turn)."""
    specs = []
    for i in range(len(queries)):
        if mode == "fresh":
            specs.append(json.dumps(next(fresh)))
        elif mode == "repeated":
            specs.append(json.dumps({"bucket": f"{i % 100:02d}"}))
        else:
            specs.append(None)
    # Only the queries are timed: a write before each is what they follow, not
    # part of what is measured.
    elapsed = 0.0
    for i, query in enumerate(queries):
        if write is not None:
            write(i)
        start = time.perf_counter()
        engine.query_vector_array("docs", query, K, specs[i])
        elapsed += time.perf_counter() - start
    return len(queries) / elapsed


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
        fresh = part_pairs()
        rate(engine, queries[:20], "none")
        rate(engine, queries[:20], "fresh", fresh=fresh)
        rate(engine, queries[:20], "repeated")
        modes = ["none", "fresh", "repeated"]
        ratios = {"fresh": [], "repeated": []}
        write_ratios = []

        writes = [0]

        def write(i: int) -> None:
            # A changed vector every time, so that every write reaches the index.
            writes[0] += 1
            row = (i * 104729) % n
            moved = vectors[row] + np.float32(1e-3 * (writes[0] % 97 + 1)) * vectors[(row + 1) % n]
            engine.upsert_vectors_array(
                "docs", np.ascontiguousarray(moved[None, :]),
                json.dumps([{"document_id": f"doc-{row:08d}",
                             "metadata": {"bucket": bucket(row), "part": part(row)}}]))

        print(f"{n} documents, ingest {ingest_s:.1f} s")
        for r in range(args.rounds):
            order = modes[r % 3:] + modes[:r % 3]
            got = {m: rate(engine, queries, m, fresh=fresh) for m in order}
            line = f"  round {r}: unfiltered {got['none']:.0f} q/s"
            for m in ("fresh", "repeated"):
                ratios[m].append(got[m] / got["none"])
                line += f", {m} 1% filter {got[m]:.0f} q/s ({ratios[m][-1]:.2f})"
            if args.writes:
                after_write = rate(engine, queries, "none", write)
                write_ratios.append(after_write / got["none"])
                line += f", after a write {after_write:.0f} q/s ({write_ratios[-1]:.2f})"
            print(line, flush=True)
        for m in ("fresh", "repeated"):
            print(f"  median {m} 1% filter / unfiltered: {statistics.median(ratios[m]):.2f}"
                  + (" (target >= 1)" if m == "fresh" else ""))
        if write_ratios:
            print(f"  median after-write / unfiltered: {statistics.median(write_ratios):.2f}")


if __name__ == "__main__":
    main()
