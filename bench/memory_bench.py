"""Resident memory of an index against the bytes it must hold. Never part of CI or `make test`.

    python bench/memory_bench.py [--rows 100000] [--dim 384] [--bits 4] [--cases lib,engine,text]

Each case runs in worker processes of its own (this file with --worker), so that every
figure is one process's resident memory (VmRSS) above its resident memory before the
first row arrived. Rows are random normal vectors made and handed over in batches of
10k, so the input never sits in memory whole.

Cases:
- lib: the quantized index alone (`IdMapIndex`): after adding, after one search (the
  scan layout built), after `write`, and after `load` in a fresh process (then searched);
- engine: a persistent `CoreEngine` index of documents without text: after ingest, after
  one query, after persist, and after reopening the store in a fresh process (then queried);
- text: the same with a short text (about 60 bytes) per document.

Must-hold bytes, computed from sizes: codes (rows x dim x bits / 8), one float scalar and
one 8-byte id per row, plus for the engine the document ids' bytes and, for `text`, the
texts' bytes. An index without rescoring keeps no full-precision row it must hold. The
ratio printed is resident / must-hold; "trimmed" is the same after malloc_trim(0), that is
without the free pages the allocator keeps for reuse; "live" is the heap in use
(mallinfo2), so that memory freed but not returned (fragmentation) shows as the gap.

The breakdown beside the engine's figures: the quantized index of the same rows (from the
`lib` case, live heap) and the rest of the engine's live heap (documents, ids, maps, text
and lexical structures, and any chunk vectors still held).

Runs over ~3 GB of memory (1M rows) only under `flock /tmp/spindrel-bench1m.lock`.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

BATCH = 10_000


def vm_kib(field: str = "VmRSS") -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def trimmed_kib() -> int:
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return vm_kib()


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def live_kib() -> int:
    mallinfo2 = ctypes.CDLL("libc.so.6").mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) // 1024


def batches(rows: int, dim: int, seed: int = 7):
    rng = np.random.default_rng(seed)
    for start in range(0, rows, BATCH):
        count = min(BATCH, rows - start)
        yield start, rng.standard_normal((count, dim), dtype=np.float32)


def query_vectors(dim: int) -> np.ndarray:
    return np.random.default_rng(99).standard_normal((8, dim), dtype=np.float32)


def doc_id(i: int) -> str:
    return f"doc-{i:08d}"


def doc_text(i: int) -> str:
    return f"document {i:08d} about topic {i % 97} in area {i % 13}, a short note."


# ---------------------------------------------------------------------------
# Workers: each prints one JSON object of KiB figures above its own baseline.


def snapshot(out: dict, name: str, base: int) -> None:
    out[name] = vm_kib() - base
    out[name + "_trimmed"] = trimmed_kib() - base
    out[name + "_live"] = live_kib() - out["live_base"]


def worker_lib(args, directory: str) -> dict:
    import _spindrel  # noqa: PLC0415

    path = os.path.join(directory, "index.spim")
    out: dict = {}
    queries = query_vectors(args.dim)
    if args.phase == "build":
        index = _spindrel.IdMapIndex(dim=args.dim, bit_width=args.bits)
        out["live_base"] = live_kib()
        base = trimmed_kib()
        for start, block in batches(args.rows, args.dim):
            index.add_with_ids(block, np.arange(start, start + len(block), dtype=np.uint64))
            del block
        snapshot(out, "ingest", base)
        out["peak"] = vm_kib("VmHWM") - base
        index.search(queries, 10)
        snapshot(out, "query", base)
        index.write(path)
        snapshot(out, "write", base)
    else:
        out["live_base"] = live_kib()
        base = trimmed_kib()
        index = _spindrel.IdMapIndex.load(path)
        snapshot(out, "reopen", base)
        index.search(queries, 10)
        snapshot(out, "reopen_query", base)
    return out


def worker_engine(args, directory: str, text: bool) -> dict:
    import _spindrel  # noqa: PLC0415

    options = json.dumps({"path": directory, "read_only": False, "durability": "none",
                          "commit_mode": "generation", "store_text": True, "index_text": True})
    out: dict = {}
    queries = query_vectors(args.dim)
    out["live_base"] = live_kib()
    base = trimmed_kib()
    engine = _spindrel.CoreEngine.open(options)
    if args.phase == "build":
        engine.create_index("docs", args.dim, args.bits)
        for start, block in batches(args.rows, args.dim):
            sidecar = [{"document_id": doc_id(i)} for i in range(start, start + len(block))]
            if text:
                for i, entry in enumerate(sidecar):
                    entry["text"] = doc_text(start + i)
            engine.upsert_vectors_array("docs", block, json.dumps(sidecar))
            del block, sidecar
        snapshot(out, "ingest", base)
        out["peak"] = vm_kib("VmHWM") - base
        engine.query_vector_array("docs", queries[0], 10, None)
        snapshot(out, "query", base)
        engine.persist()
        snapshot(out, "write", base)
    else:
        snapshot(out, "reopen", base)
        engine.query_vector_array("docs", queries[0], 10, None)
        snapshot(out, "reopen_query", base)
    engine.close()
    return out


def worker(args) -> int:
    directory = args.dir
    if args.case == "lib":
        out = worker_lib(args, directory)
    else:
        out = worker_engine(args, directory, text=args.case == "text")
    print(json.dumps(out))
    return 0


# ---------------------------------------------------------------------------
# Coordinator


def run_worker(args, case: str, phase: str, directory: str) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--worker", "--case", case,
               "--phase", phase, "--dir", directory, "--rows", str(args.rows),
               "--dim", str(args.dim), "--bits", str(args.bits)]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"worker {case}/{phase} failed ({done.returncode})")
    return json.loads(done.stdout.strip().splitlines()[-1])


def must_hold(args, case: str) -> dict:
    n = args.rows
    parts = {"codes": n * args.dim * args.bits // 8, "scalars": 4 * n, "ids": 8 * n}
    if case != "lib":
        parts["document ids"] = sum(len(doc_id(i)) for i in range(n))
    if case == "text":
        parts["texts"] = sum(len(doc_text(i)) for i in range(n))
    return parts


def mib(kib: float) -> str:
    return f"{kib / 1024:8.1f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--bits", type=int, default=4)
    parser.add_argument("--cases", default="lib,engine,text")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--phase", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    print(f"rows {args.rows}, dim {args.dim}, {args.bits}-bit; MiB resident above the "
          f"process's own baseline (trimmed: after malloc_trim); load {os.getloadavg()[0]:.1f}")
    lib_kib = None
    for case in args.cases.split(","):
        directory = tempfile.mkdtemp(prefix=f"memory-bench-{case}-")
        try:
            figures = run_worker(args, case, "build", directory)
            figures.update(run_worker(args, case, "reopen", directory))
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        parts = must_hold(args, case)
        need_kib = sum(parts.values()) / 1024
        print(f"\n[{case}] must hold {mib(need_kib).strip()} MiB: " +
              ", ".join(f"{name} {mib(size / 1024).strip()}" for name, size in parts.items()))
        print(f"  {'stage':<14}{'MiB':>9}{'ratio':>8}{'trimmed':>9}{'ratio':>8}{'live':>9}"
              f"{'ratio':>8}")
        for stage in ("ingest", "query", "write", "reopen", "reopen_query"):
            rss, trimmed = figures[stage], figures[stage + "_trimmed"]
            live = figures[stage + "_live"]
            print(f"  {stage:<14}{mib(rss)}{rss / need_kib:8.2f}{mib(trimmed)}"
                  f"{trimmed / need_kib:8.2f}{mib(live)}{live / need_kib:8.2f}")
        print(f"  {'peak ingest':<14}{mib(figures['peak'])}{figures['peak'] / need_kib:8.2f}")
        if case == "lib":
            lib_kib = figures
        elif lib_kib:
            vectors_kib = args.rows * args.dim * 4 / 1024
            print(f"  (full-precision vectors of these rows: {mib(vectors_kib).strip()} MiB)")
            for stage in ("query", "write", "reopen_query"):
                quantized = lib_kib[stage + "_live"]
                print(f"  live heap after {stage}: quantized index {mib(quantized).strip()}, "
                      f"rest {mib(figures[stage + '_live'] - quantized).strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
