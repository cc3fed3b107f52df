"""A steady search loop over our 4-bit index, for a profiler to attach to.

    perf record -e cpu-clock -g -- python bench/profile_scan.py --rows 1000000 --nq 1
    valgrind --tool=callgrind python bench/profile_scan.py --rows 100000 --seconds 0

Pins itself to one CPU by default (the single-thread case); --all-cores keeps
the whole machine. Building the index happens before the timed loop, which
prints its query rate and the scan's read rate at the end.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--bits", type=int, default=4)
    parser.add_argument("--nq", type=int, default=1, help="queries per search call")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--all-cores", action="store_true")
    args = parser.parse_args()
    if not args.all_cores:
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    import _spindrel

    rng = np.random.default_rng(1)
    index = _spindrel.IdMapIndex(dim=args.dim, bit_width=args.bits)
    step = 250_000
    for start in range(0, args.rows, step):
        block = rng.standard_normal((min(step, args.rows - start), args.dim), dtype=np.float32)
        block /= np.linalg.norm(block, axis=1, keepdims=True)
        index.add_with_ids(block, np.arange(start, start + len(block), dtype=np.uint64))
    index.prepare()
    queries = rng.standard_normal((1000, args.dim), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)

    print(f"pid {os.getpid()} scanning", flush=True)
    calls = 0
    c0 = time.process_time()
    t0 = time.perf_counter()
    while True:
        first = (calls * args.nq) % (len(queries) - args.nq + 1)
        index.search(queries[first:first + args.nq], args.k)
        calls += 1
        elapsed = time.perf_counter() - t0
        if elapsed >= args.seconds:
            break
    cpu = time.process_time() - c0
    code_bytes = calls * args.rows * index.bytes_per_vector()
    print(f"{calls * args.nq / elapsed:,.1f} queries/s ({calls * args.nq / cpu:,.1f} per CPU-second); "
          f"codes read at {code_bytes / elapsed / 1e9:.2f} GB/s ({code_bytes / cpu / 1e9:.2f} per "
          f"CPU-second)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
