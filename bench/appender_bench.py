"""Appends per second through `CoreAppender` (one process, and four at once), with
durability "fsync" and without, and the checkpoint's fold time per 10k records.
Never part of CI or `make test`.

    python bench/appender_bench.py [--dim 384] [--appends 2000] [--fsync-appends 300]

References measured in the same run:
- appends: writing the same frame bytes with one write(2) each (and one fsync each in
  the durable mode) to a plain file, from one process or four: what the disk and the
  page cache allow before any locking, stamping or JSON;
- fold: the same records written by a writer engine (one `upsert_vectors` each) and
  committed with one `persist`: the road without appenders.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import _spindrel

APPEND_WORKER = """
import json, sys, time
import _spindrel
options, start_at, count, tag, dim = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
appender = _spindrel.CoreAppender.open(options)
docs = [json.dumps([{"document_id": f"{tag}-{i}", "vector": [((i * 7 + j) % 13) / 13.0 for j in range(dim)],
                     "metadata": {"n": str(i)}}]) for i in range(count)]
while time.time() < start_at:
    time.sleep(0.001)
t = time.perf_counter()
for d in docs:
    appender.append_vectors(d)
print(time.perf_counter() - t)
"""

RAW_WORKER = """
import os, sys, time
path, start_at, count, fsync, frame_len = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5])
frame = os.urandom(frame_len)
fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
while time.time() < start_at:
    time.sleep(0.001)
t = time.perf_counter()
for _ in range(count):
    os.write(fd, frame)
    if fsync:
        os.fsync(fd)
print(time.perf_counter() - t)
"""


def options(path, fsync=False, mode="wal"):
    return json.dumps({"path": str(path), "read_only": False,
                       "durability": "fsync" if fsync else "none", "commit_mode": mode,
                       "store_text": True, "index_text": True})


def make_store(path, dim):
    engine = _spindrel.CoreEngine.open(options(path))
    engine.create_index("docs", dim, 4)
    engine.close()


def frame_length(store):
    """The mean frame length of the store's WAL (header excluded)."""
    data = (store / "docs.wal").read_bytes()
    offset, frames = 12, 0
    while offset < len(data):
        (length,) = struct.unpack_from(">I", data, offset)
        offset += length + 8
        frames += 1
    return (len(data) - 12) // max(frames, 1)


def run_workers(code, argv_per_worker):
    start_at = time.time() + 1.0
    procs = [subprocess.Popen([sys.executable, "-c", code, argv[0], str(start_at), *argv[1:]],
                              stdout=subprocess.PIPE, text=True) for argv in argv_per_worker]
    times = []
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            raise SystemExit("a bench worker failed")
        times.append(float(out))
    return max(times)


def bench_appends(work, dim, appends, processes, fsync):
    store = work / f"append-{processes}-{int(fsync)}"
    make_store(store, dim)
    per = max(appends // processes, 1)
    elapsed = run_workers(APPEND_WORKER, [[options(store, fsync), str(per), f"p{p}", str(dim)]
                                          for p in range(processes)])
    ours = per * processes / elapsed
    frame = frame_length(store)
    raw_path = work / f"raw-{processes}-{int(fsync)}"
    raw_elapsed = run_workers(RAW_WORKER, [[str(raw_path), str(per), "1" if fsync else "0",
                                            str(frame)] for _ in range(processes)])
    raw = per * processes / raw_elapsed
    shutil.rmtree(store)
    raw_path.unlink()
    return ours, raw, frame


def bench_fold(work, dim, records):
    rng = random.Random(1)
    docs = [json.dumps([{"document_id": f"d{i}", "vector": [rng.uniform(-1, 1) for _ in range(dim)],
                         "metadata": {"n": str(i)}}]) for i in range(records)]
    # The quantizer's tables are built once per process on first use: not part of
    # either figure.
    warm = _spindrel.CoreEngine()
    warm.create_index("docs", dim, 4)
    warm.upsert_vectors("docs", docs[0])
    store = work / "fold"
    make_store(store, dim)
    checkpointer = _spindrel.CoreCheckpointer.open(options(store))
    appender = _spindrel.CoreAppender.open(options(store))
    for d in docs:
        appender.append_vectors(d)
    start = time.perf_counter()
    folded = checkpointer.checkpoint()
    fold = time.perf_counter() - start
    assert folded == records, folded
    del checkpointer

    writer_store = work / "writer"
    engine = _spindrel.CoreEngine.open(options(writer_store, mode="generation"))
    engine.create_index("docs", dim, 4)
    engine.persist()
    start = time.perf_counter()
    for d in docs:
        engine.upsert_vectors("docs", d)
    engine.persist()
    direct = time.perf_counter() - start
    engine.close()
    return fold, direct


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--appends", type=int, default=2000)
    parser.add_argument("--fsync-appends", type=int, default=300)
    parser.add_argument("--fold-records", type=int, default=10000)
    args = parser.parse_args()
    print(f"appender bench: dim {args.dim}, load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory(prefix="mirldb-appender-bench-") as tmp:
        from pathlib import Path
        work = Path(tmp)
        print(f"{'appends':<28}{'ours/s':>10}{'raw write/s':>13}{'ratio':>8}  frame bytes")
        for fsync in (False, True):
            count = args.fsync_appends if fsync else args.appends
            for processes in (1, 4):
                ours, raw, frame = bench_appends(work, args.dim, count * processes, processes,
                                                 fsync)
                label = f"{processes} process{'es' if processes > 1 else ''}, " + (
                    "fsync" if fsync else "no fsync")
                print(f"{label:<28}{ours:>10.0f}{raw:>13.0f}{ours / raw:>8.3f}  {frame}")
        fold, direct = bench_fold(work, args.dim, args.fold_records)
        per_10k = fold * 10000 / args.fold_records
        print(f"checkpoint fold: {per_10k:.2f} s per 10k records; the same records through a "
              f"writer engine and one persist: {direct * 10000 / args.fold_records:.2f} s "
              f"(ratio {fold / direct:.2f})")


if __name__ == "__main__":
    main()
