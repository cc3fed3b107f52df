"""One query at a time on one thread: our scan against faiss PQ fast-scan and the read bandwidth.

    flock /tmp/spindrel-bench1m.lock python bench/single_query_bench.py            # 1M rows
    python bench/single_query_bench.py --rows 200000 --shapes 384:4           # quick

For each shape (dim:bits) the process, pinned to one CPU, builds our index
(`IdMapIndex`) and a faiss `IndexPQFastScan` holding the same code bytes per
vector: 4-bit sub-quantizers, M = 2 * bytes_per_vector (384-d 4-bit: 192 bytes,
M = 384 one-dimensional sub-quantizers; 384-d 2-bit: 96 bytes, M = 192 of two
dimensions). Each round times the same queries, one search call per query, on
both, then one thread's summing read over a buffer of our scanned bytes
(bench/bandwidth.cpp). Rounds are interleaved, so the ratios compare like with
like on a loaded machine.

`--baseline PATH` loads a second build of the module (another `_spindrel*.so`,
e.g. one built before a change) and times it in the same rounds on the same rows.

Our rows: a few thousand unit vectors encoded for real, the rest built from their
codes (each code byte column drawn from a random encoded row), which keeps the
code statistics of real data without encoding a million rows on one CPU.
"""

from __future__ import annotations

import argparse
import ctypes
import importlib.machinery
import importlib.util
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent


def bandwidth_lib() -> ctypes.CDLL:
    out = Path(os.environ.get("TMPDIR", "/tmp")) / f"spindrel-bandwidth-{os.getuid()}.so"
    source = HERE / "bandwidth.cpp"
    if not out.exists() or out.stat().st_mtime < source.stat().st_mtime:
        subprocess.run([os.environ.get("CXX", "c++"), "-O3", "-march=native", "-shared", "-fPIC",
                        "-o", str(out), str(source), "-lpthread"], check=True)
    lib = ctypes.CDLL(str(out))
    lib.read_buffer_gbps.restype = ctypes.c_double
    lib.read_buffer_gbps.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    return lib


def load_module_file(path: str):
    """A second copy of the extension module from another build, beside the imported one."""
    loader = importlib.machinery.ExtensionFileLoader("_spindrel", path)
    spec = importlib.util.spec_from_file_location("_spindrel", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def unit_rows(rng: np.random.Generator, n: int, dim: int) -> np.ndarray:
    x = rng.standard_normal((n, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def build_ours(spindrel, rng, n: int, dim: int, bits: int, encoded: int, step: int):
    index = spindrel.IdMapIndex(dim=dim, bit_width=bits)
    real = unit_rows(rng, min(encoded, n), dim)
    ids = np.arange(len(real), dtype=np.uint64)
    index.add_with_ids(real, ids)
    codes, scales = index.export_encoded(ids)
    bpv = codes.shape[1]
    columns = np.arange(bpv)
    for start in range(len(real), n, step):
        m = min(step, n - start)
        pick = rng.integers(0, len(real), size=(m, bpv))
        index.add_encoded(np.arange(start, start + m, dtype=np.uint64),
                          np.ascontiguousarray(codes[pick, columns]),
                          np.ascontiguousarray(scales[rng.integers(0, len(real), size=m)]))
    index.prepare()
    return index, bpv


def build_faiss(faiss, rng, n: int, dim: int, bpv: int, train: int, step: int):
    m = 2 * bpv  # 4-bit sub-quantizers: the same bytes per vector as ours
    index = faiss.IndexPQFastScan(dim, m, 4, faiss.METRIC_INNER_PRODUCT)
    index.train(unit_rows(rng, train, dim))
    for start in range(0, n, step):
        index.add(unit_rows(rng, min(step, n - start), dim))
    return index, m


def time_queries(search, queries: np.ndarray, k: int) -> float:
    t0 = time.perf_counter()
    for q in queries:
        search(q[None, :], k)
    return (time.perf_counter() - t0) / len(queries)


def run_shape(spindrel, baseline, faiss, lib, args, dim: int, bits: int) -> dict:
    seed = dim * 10 + bits
    t0 = time.perf_counter()
    ours, bpv = build_ours(spindrel, np.random.default_rng(seed), args.rows, dim, bits,
                           args.encoded, args.step)
    base = None
    if baseline is not None:  # the same rows: the same seed
        base, _ = build_ours(baseline, np.random.default_rng(seed), args.rows, dim, bits,
                             args.encoded, args.step)
    rng = np.random.default_rng(seed + 1)
    pq, m = build_faiss(faiss, rng, args.rows, dim, bpv, args.train, args.step)
    scanned = args.rows * bpv
    buffer = np.ones(scanned, dtype=np.uint8)
    queries = unit_rows(rng, args.queries, dim)
    print(f"\n{args.rows:,} rows x {dim}-d {bits}-bit: {bpv} code bytes per row; faiss "
          f"IndexPQFastScan M={m} x 4 bits ({m // 2} bytes); built in "
          f"{time.perf_counter() - t0:.0f} s", flush=True)
    engines = [("ours", ours.search), ("faiss", pq.search)]
    if base is not None:
        engines.append(("base", base.search))
    for q in queries[:2]:  # warm caches and tables
        for _, search in engines:
            search(q[None, :], args.k)
    head = f"{'round':>5} {'ours ms':>8} {'faiss ms':>9}"
    if base is not None:
        head += f" {'base ms':>8} {'ours/base':>9}"
    print(head + f" {'faiss/ours':>10} {'scan GB/s':>9} {'read GB/s':>9} {'of read':>7}",
          flush=True)

    def line(label, t, bw):
        scan = scanned / t["ours"] / 1e9
        text = f"{label:>5} {1e3 * t['ours']:>8.2f} {1e3 * t['faiss']:>9.2f}"
        if base is not None:
            text += f" {1e3 * t['base']:>8.2f} {t['base'] / t['ours']:>9.2f}"
        text += (f" {t['faiss'] / t['ours']:>10.2f} {scan:>9.2f} {bw:>9.2f} "
                 f"{100 * scan / bw:>6.0f}%")
        print(text, flush=True)

    rounds = []
    for r in range(args.rounds):
        t = {name: time_queries(search, queries, args.k) for name, search in engines}
        bw = lib.read_buffer_gbps(buffer.ctypes.data, buffer.nbytes, 3)
        rounds.append((t, bw))
        line(str(r), t, bw)
    ratio = statistics.median(t["faiss"] / t["ours"] for t, _ in rounds)
    fraction = statistics.median(scanned / t["ours"] / 1e9 / bw for t, bw in rounds)
    med = {name: statistics.median(t[name] for t, _ in rounds) for name, _ in engines}
    line("med", med, statistics.median(bw for _, bw in rounds))
    print(f"median of per-round ratios: faiss time / ours {ratio:.2f} (above 1: ours faster), "
          f"of read bandwidth {100 * fraction:.0f}%", flush=True)
    return {"dim": dim, "bits": bits, "ratio_vs_faiss": ratio, "fraction_of_read": fraction}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--shapes", default="384:4,384:2,768:4,768:2",
                        help="comma-separated dim:bits")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--queries", type=int, default=20, help="queries per round")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--encoded", type=int, default=20_000, help="rows encoded for real")
    parser.add_argument("--train", type=int, default=20_000, help="faiss training rows")
    parser.add_argument("--step", type=int, default=50_000)
    parser.add_argument("--baseline", help="another build's _spindrel*.so to time alongside")
    parser.add_argument("--cpu", type=int, default=None, help="CPU to pin to (default: the last)")
    args = parser.parse_args()
    # Before any library starts a thread: every later thread inherits the one CPU.
    os.sched_setaffinity(0, {args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))})
    import _spindrel
    import faiss

    faiss.omp_set_num_threads(1)
    baseline = load_module_file(args.baseline) if args.baseline else None
    lib = bandwidth_lib()
    for shape in args.shapes.split(","):
        dim, bits = (int(x) for x in shape.split(":"))
        run_shape(_spindrel, baseline, faiss, lib, args, dim, bits)
    return 0


if __name__ == "__main__":
    sys.exit(main())
