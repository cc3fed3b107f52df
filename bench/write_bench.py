"""Latency of one-document writes against the size of the index, never part of CI or `make test`:

    python bench/write_bench.py [--sizes 10000,100000] [--rounds 5] [--writes 200]

Runs at 1M documents (or anything over ~3 GB) belong under `flock /tmp/spindrel-bench1m.lock`.

Per size it builds an in-memory engine index (384 dimensions, 4 bits, the vectors and the
1% "bucket" field of bench/query_path_bench.py) and interleaves rounds of:
  - upsert: one existing document gets a changed vector (every write reaches the index);
  - insert: one new document;
  - delete: one of the inserted documents goes again;
  - metadata: one document's metadata changes (update_document_payload, no vector);
  - query: one unfiltered query alone, and one right after a one-document upsert (only the
    query is timed).
It prints the median latency of each per round and, over the rounds, the median latency
and its ratio to the smallest size of the same run: a write costs what it changes when
the ratio stays near 1 as the index grows. The query-after-write ratio is against the
query alone of the same round (target ~1: a write does not make the next query rebuild).
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import numpy as np

from query_path_bench import DIM, K, bucket, build, power_law

OPS = ("upsert", "insert", "delete", "metadata", "query", "query_after_write")


def median_us(samples: list[float]) -> float:
    return statistics.median(samples) * 1e6


def one_round(engine, vectors: np.ndarray, queries: np.ndarray, n: int, writes: int,
              tag: int) -> dict[str, float]:
    times: dict[str, list[float]] = {op: [] for op in OPS}
    clock = time.perf_counter
    for i in range(writes):
        row = (i * 104729 + tag * 7) % n
        doc = f"doc-{row:08d}"
        moved = np.ascontiguousarray(
            (vectors[row] + np.float32(1e-3 * (tag % 97 + 1)) * vectors[(row + 1) % n])[None, :])
        sidecar = json.dumps([{"document_id": doc, "metadata": {"bucket": bucket(row)}}])
        start = clock()
        engine.upsert_vectors_array("docs", moved, sidecar)
        times["upsert"].append(clock() - start)

        fresh = f"new-{tag}-{i}"
        sidecar = json.dumps([{"document_id": fresh, "metadata": {"bucket": bucket(i)}}])
        start = clock()
        engine.upsert_vectors_array("docs", moved, sidecar)
        times["insert"].append(clock() - start)

        ids = json.dumps([fresh])
        start = clock()
        engine.delete_documents("docs", ids)
        times["delete"].append(clock() - start)

        metadata = json.dumps({"bucket": bucket(row + tag + 1)})
        start = clock()
        engine.update_document_payload("docs", doc, metadata, None)
        times["metadata"].append(clock() - start)

    # Queries alone (each after another query), then each right after a one-document upsert.
    for i in range(writes):
        query = queries[i % len(queries)]
        start = clock()
        engine.query_vector_array("docs", query, K, None)
        times["query"].append(clock() - start)
    for i in range(writes):
        row = (i * 7919 + tag * 13) % n
        moved = np.ascontiguousarray(
            (vectors[row] * np.float32(0.5) + vectors[(row + 3) % n] * np.float32(1e-3 * tag))[None, :])
        engine.upsert_vectors_array("docs", moved, json.dumps(
            [{"document_id": f"doc-{row:08d}", "metadata": {"bucket": bucket(row)}}]))
        query = queries[i % len(queries)]
        start = clock()
        engine.query_vector_array("docs", query, K, None)
        times["query_after_write"].append(clock() - start)
    return {op: median_us(samples) for op, samples in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--writes", type=int, default=200)
    args = parser.parse_args()
    queries = power_law(64, 2)
    medians: dict[int, dict[str, float]] = {}
    for n in (int(s) for s in args.sizes.split(",")):
        engine, vectors, ingest_s = build(n)
        assert vectors.shape[1] == DIM
        one_round(engine, vectors, queries, n, 20, 0)  # warm: native index, caches
        print(f"{n} documents, ingest {ingest_s:.1f} s", flush=True)
        rounds = []
        for r in range(args.rounds):
            got = one_round(engine, vectors, queries, n, args.writes, r + 1)
            rounds.append(got)
            print("  round {}: ".format(r) + ", ".join(f"{op} {got[op]:.0f} us" for op in OPS),
                  flush=True)
        medians[n] = {op: statistics.median(r[op] for r in rounds) for op in OPS}
        got = medians[n]
        print(f"  query after a write / query alone: "
              f"{got['query_after_write'] / got['query']:.2f} (target ~1)")
        del engine, vectors
    smallest = min(medians)
    print(f"median latency (us) and ratio to {smallest} documents (target ~1):")
    for n, got in medians.items():
        print(f"  {n:>8}: " + ", ".join(
            f"{op} {got[op]:.0f} ({got[op] / medians[smallest][op]:.2f})" for op in OPS))


if __name__ == "__main__":
    main()
