"""The query path's speed and memory goals, each printed as a ratio measured in this run.

    python bench/targets.py [--docs 1000000] [--small-docs 100000] [--queries 200]
                            [--rounds 5]
    make bench BENCH_ARGS=--targets-only

Never part of CI or `make test`. At 1M documents it needs about 6 GB and, on a busy
8-core machine, about a quarter of an hour (the hnswlib graph is built once and kept in
the benchmark cache). Run it under `flock /tmp/spindrel-bench1m.lock` where other 1M-row
benchmarks may run at the same time.

Data: the anisotropic power-law vectors of bench_data.py (384 dimensions, unit rows,
exact top-100 neighbours of every query). Every engine and index lives in its own
worker process, so that resident memory is its own; timings are single queries, one per
call, as an application asks them, in rounds that visit every contender in turn and
rotate the order. Each ratio is the median of the ratios taken within a round.

1. Engine ANN: an on-disk engine whose index clusters its rows and rescores candidates
   with the full-precision rows (create_index_with_options with "ann" and "rescore"),
   reopened in a fresh worker; nprobe swept through the session override to the
   smallest value reaching recall@10 0.95. Against the same index scanning every row
   (nprobe at the cluster count), hnswlib (M 16, ef_construction 128) at the smallest
   ef reaching the same recall, and hnswlib's resident memory.
2. A 1% filter: an engine index without ANN or rescoring whose documents carry a
   "bucket" of 100 values assigned by a multiplicative hash of the position, so one
   bucket is 1% of the rows, scattered over them; filtered against unfiltered queries,
   at --small-docs and --docs.
3. Memory: the resident set the reopened ANN engine adds, after warming and querying,
   against the bytes it must hold (codes and their per-row factor, 8-byte ids and the
   document-id strings, the float16 rows kept for rescoring); and `ann_warm` after the
   bulk load, wall clock.
4. Scan: one query per call on one pinned CPU over 1M random rows, our 4-bit index
   against faiss's PQ fast-scan at the same code size (d/2 bytes), per second of CPU
   time; and the bytes our scan reads per second against one thread on the same CPU
   reading a buffer of the same size (bandwidth.cpp's read_buffer_gbps).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_data  # noqa: E402
from engine_bench import bucket, doc_id  # noqa: E402  the engine bench's documents

K = 10
DIM = 384
BITS = 4
RECALL_GOAL = 0.95
NPROBES = (1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256)
BATCH = 20_000
QUERY_BUDGET_S = 1.5


def open_options(path: str) -> str:
    return json.dumps({"path": path, "read_only": False, "durability": "none",
                       "commit_mode": "generation", "store_text": False,
                       "index_text": False})


def index_options(index_id: str, **extra) -> str:
    options = {"index_id": index_id, "index_key": index_id, "client_id_hash": "bench",
               "name": index_id, "model": "bench", "provider": "bench", "task": "bench",
               "route_profile": "bench", "storage_profile": "bench", "vector_dim": DIM,
               "bit_width": BITS}
    options.update(extra)
    return json.dumps(options)


def status_bytes(field: str, pid: int | str = "self") -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


# ---------------------------------------------------------------------------
# Worker: builds one engine directory, or opens one and answers timing commands


def build_engine(path: str, data: pathlib.Path, kind: str) -> dict:
    """Bulk-loads every row into an on-disk engine and persists it. `kind` "ann": the
    index clusters and rescores, ann_warm is timed; "plain": documents carry buckets."""
    import _spindrel  # noqa: PLC0415

    base = np.load(data / "base.npy", mmap_mode="r")
    engine = _spindrel.CoreEngine.open(open_options(path))
    if kind == "ann":
        engine.create_index_with_options(index_options(
            "docs", ann={"algorithm": "cluster"}, rescore={"mode": "original"}))
    else:
        engine.create_index_with_options(index_options("docs"))
    start = time.perf_counter()
    for lo in range(0, len(base), BATCH):
        rows = range(lo, min(len(base), lo + BATCH))
        if kind == "ann":
            sidecar = [[doc_id(i)] for i in rows]
        else:
            sidecar = [{"document_id": doc_id(i), "metadata": {"bucket": bucket(i)}}
                       for i in rows]
        engine.upsert_vectors_array("docs", np.ascontiguousarray(base[lo:lo + BATCH]),
                                    json.dumps(sidecar))
    out = {"ingest_s": time.perf_counter() - start}
    if kind == "ann":
        c0, start = time.process_time(), time.perf_counter()
        out["ann_warmed"] = engine.ann_warm("docs")
        out["ann_warm_s"] = time.perf_counter() - start
        out["ann_warm_cpu_s"] = time.process_time() - c0
        out["ann"] = json.loads(engine.stats("docs"))["ann"]
    start = time.perf_counter()
    engine.persist()
    out["persist_s"] = time.perf_counter() - start
    engine.close()
    return out


class EngineServer:
    """One opened engine directory in this process, answering the coordinator."""

    def __init__(self, path: str, data: pathlib.Path, nq: int):
        import _spindrel  # noqa: PLC0415

        self.queries = np.load(data / "queries.npy")[:nq]
        self.truth = np.load(data / "truth.npy")[:nq, :K]
        self.rss_before = status_bytes("VmRSS")
        self.anon_before = status_bytes("RssAnon")
        start = time.perf_counter()
        self.engine = _spindrel.CoreEngine.open(open_options(path))
        self.open_s = time.perf_counter() - start
        self.nprobe = None

    def answer(self, q: int, filtered: bool) -> list:
        spec = json.dumps({"bucket": f"{q % 100:02d}"}) if filtered else None
        out = json.loads(self.engine.query_vector_array("docs", self.queries[q], K, spec))
        return [int(h["document_id"][4:]) for h in out["hits"]]

    def recall(self) -> float:
        hits = sum(len(set(self.answer(q, False)) & set(self.truth[q].tolist()))
                   for q in range(len(self.queries)))
        return hits / (K * len(self.queries))

    def handle(self, cmd: dict) -> dict:
        op = cmd["op"]
        if op == "warm":
            start = time.perf_counter()
            warmed = self.engine.ann_warm("docs")
            return {"warmed": warmed, "seconds": time.perf_counter() - start,
                    "open_s": self.open_s, "stats": json.loads(self.engine.stats("docs"))}
        if op == "nprobe":
            self.engine.set_session_overrides("docs", cmd["nprobe"], None)
            return {}
        if op == "sweep":
            # Cheapest first; the full scan (nprobe = clusters) last, for its recall.
            clusters = json.loads(self.engine.stats("docs"))["ann"]["clusters"]
            curve = []
            for nprobe in [p for p in NPROBES if p < clusters]:
                self.engine.set_session_overrides("docs", nprobe, None)
                curve.append([nprobe, self.recall()])
                if curve[-1][1] >= cmd["stop_at"]:
                    break
            self.engine.set_session_overrides("docs", clusters, None)
            full = self.recall()
            self.engine.set_session_overrides("docs", None, None)
            return {"curve": curve, "clusters": clusters, "full_scan_recall": full}
        if op == "single":
            filtered = cmd.get("filtered", False)
            self.answer(0, filtered)
            done, c0, start = 0, time.process_time(), time.perf_counter()
            while done < 5 * len(self.queries):
                self.answer(done % len(self.queries), filtered)
                done += 1
                if done >= 5 and time.perf_counter() - start > cmd.get("budget", QUERY_BUDGET_S):
                    break
            return {"qps": done / (time.perf_counter() - start),
                    "qps_cpu": done / max(1e-9, time.process_time() - c0)}
        if op == "memory":
            return {"rss": status_bytes("VmRSS") - self.rss_before,
                    "anon": status_bytes("RssAnon") - self.anon_before,
                    "file": status_bytes("RssFile")}
        raise ValueError(op)


def worker_main(args) -> int:
    reply_fd = os.dup(1)
    os.dup2(2, 1)
    reply = os.fdopen(reply_fd, "w", buffering=1)
    data = pathlib.Path(args.data)
    if args.worker == "build":
        reply.write(json.dumps(build_engine(args.path, data, args.kind)) + "\n")
        return 0
    server = EngineServer(args.path, data, args.nq)
    reply.write("{}\n")
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["op"] == "quit":
            return 0
        reply.write(json.dumps(server.handle(cmd)) + "\n")
    return 0


# ---------------------------------------------------------------------------
# Coordinator


class EngineWorker:
    def __init__(self, path: str, data: pathlib.Path, nq: int):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--worker", "serve", "--path", path, "--data", str(data),
             "--nq", str(nq)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            bufsize=1)
        self._read("open")

    def _read(self, op: str) -> dict:
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"engine worker died during {op}")
        return json.loads(line)

    def call(self, op: str, **kw) -> dict:
        self.proc.stdin.write(json.dumps({"op": op, **kw}) + "\n")
        self.proc.stdin.flush()
        return self._read(op)

    def close(self):
        try:
            self.proc.stdin.write('{"op": "quit"}\n')
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=120)


class Build:
    """An engine directory being built by its own process. The builds run side by side:
    bulk loads are mostly single-threaded, and on a shared machine that halves the wait."""

    def __init__(self, path: str, data: pathlib.Path, kind: str):
        self.kind = kind
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker", "build", "--kind",
                                      kind, "--path", path, "--data", str(data)],
                                     stdout=subprocess.PIPE, text=True)

    def result(self) -> dict:
        out, _ = self.proc.communicate()
        if self.proc.returncode != 0 or not out.strip():
            raise RuntimeError(f"building the {self.kind} engine failed "
                               f"(exit {self.proc.returncode})")
        return json.loads(out.strip().splitlines()[-1])


def interleave(contenders: dict, rounds: int) -> dict:
    """contenders: name -> (callable returning a rate). Rounds rotate the order."""
    names = list(contenders)
    runs = {n: [] for n in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            runs[name].append(contenders[name]())
    return runs


def ratio(runs: dict, a: str, b: str) -> float:
    return statistics.median(x / y for x, y in zip(runs[a], runs[b]))


def verdict(ok: bool) -> str:
    return "pass" if ok else "MISS"


def hnswlib_at_recall(data: pathlib.Path, nq: int, level: float) -> tuple:
    """An hnswlib worker holding the cached graph over `data`, set to the smallest ef
    reaching `level`, and its resident memory."""
    import index_bench  # noqa: PLC0415

    cached = bench_data.cache_root() / f"hnswlib-{data.name}.bin"
    if not cached.exists():
        w = index_bench.Worker("hnswlib", data, threads=0, cpu=None)
        try:
            start = time.perf_counter()
            w.call("build")
            print(f"  hnswlib graph built in {time.perf_counter() - start:.0f} s",
                  file=sys.stderr)
            w.call("save", path=str(cached) + ".tmp")
            os.replace(str(cached) + ".tmp", cached)
        finally:
            w.close()
    w = index_bench.Worker("hnswlib", data, threads=0, cpu=None)
    w.call("ping")
    # Resident growth, as the engine's is measured.
    before = index_bench._rss(w.proc.pid)
    w.call("load", path=str(cached))
    memory = index_bench._rss(w.proc.pid) - before
    curve = w.call("recall", nq=nq, stop_at=level)["curve"]
    found = index_bench.cheapest_setting(curve, level)
    if found:
        w.call("set", setting=found[0])
    return w, found, memory


def engine_ann_lines(big: pathlib.Path, path: str, building: Build, args,
                     report: dict) -> list:
    n = len(np.load(big / "base.npy", mmap_mode="r"))
    built = building.result()
    report["ann_build"] = built
    print(f"  ingest {built['ingest_s']:.0f} s, ann_warm {built['ann_warm_s']:.1f} s "
          f"(CPU {built['ann_warm_cpu_s']:.1f} s), persist {built['persist_s']:.0f} s",
          file=sys.stderr)

    engine = EngineWorker(path, big, args.queries)
    hnsw = None
    try:
        warm = engine.call("warm")
        sweep = engine.call("sweep", stop_at=RECALL_GOAL)
        report["ann_sweep"] = sweep
        print(f"  nprobe sweep {sweep['curve']}, full scan recall "
              f"{sweep['full_scan_recall']:.3f}", file=sys.stderr)
        found = next(((p, r) for p, r in sweep["curve"] if r >= RECALL_GOAL), None)
        hnsw, hnsw_found, hnsw_memory = hnswlib_at_recall(big, args.queries, RECALL_GOAL)
        print(f"  hnswlib: ef {hnsw_found}, {hnsw_memory / 2**20:.0f} MiB", file=sys.stderr)
        # The engine's resident memory once it has answered queries at every setting.
        memory = engine.call("memory")
        nprobe = found[0] if found else sweep["clusters"]

        def engine_rate(np_):
            def run():
                engine.call("nprobe", nprobe=np_)
                return engine.call("single")["qps"]
            return run

        contenders = {"ann": engine_rate(nprobe), "scan": engine_rate(sweep["clusters"])}
        if hnsw_found:
            contenders["hnswlib"] = lambda: hnsw.call("single", nq=args.queries)["qps"]
        runs = interleave(contenders, args.rounds)
        report["ann_runs"] = runs
    finally:
        engine.close()
        if hnsw:
            hnsw.close()

    lines = []
    qps = {k: statistics.median(v) for k, v in runs.items()}
    x_scan = ratio(runs, "ann", "scan")
    recall_note = (f"nprobe {nprobe} of {sweep['clusters']} clusters, recall@10 {found[1]:.3f}"
                   if found else f"recall@10 {RECALL_GOAL} NOT reached at nprobe "
                   f"{NPROBES[-1]}; full scan timed")
    lines.append(f"1a engine ANN+rescore vs full scan, {n:,} docs: {x_scan:.2f}x "
                 f"({qps['ann']:,.0f} vs {qps['scan']:,.0f} q/s; {recall_note}; full scan "
                 f"recall {sweep['full_scan_recall']:.3f}) target >= 8x -> "
                 f"{verdict(bool(found) and x_scan >= 8)}")
    if hnsw_found:
        x_h = ratio(runs, "ann", "hnswlib")
        lines.append(f"1b engine ANN+rescore vs hnswlib at recall >= {RECALL_GOAL}: {x_h:.2f}x "
                     f"({qps['ann']:,.0f} vs {qps['hnswlib']:,.0f} q/s; hnswlib ef "
                     f"{hnsw_found[0]}, recall {hnsw_found[1]:.3f}) target >= 0.5x -> "
                     f"{verdict(bool(found) and x_h >= 0.5)}")
        x_m = memory["rss"] / hnsw_memory
        lines.append(f"1c engine memory / hnswlib memory: {x_m:.3f} ({memory['rss'] / 2**20:,.0f}"
                     f" MiB resident, {memory['anon'] / 2**20:,.0f} MiB anonymous, vs "
                     f"{hnsw_memory / 2**20:,.0f} MiB) target <= 0.25 -> "
                     f"{verdict(x_m <= 0.25)}")
    else:
        lines.append("1b/1c hnswlib did not reach the recall; no comparison")

    codes = n * (DIM * BITS // 8 + 4)
    ids = n * 8 + n * len(doc_id(0))
    rows = n * DIM * 2
    must = codes + ids + rows
    x_mem = memory["rss"] / must
    lines.append(f"3a resident memory / must-hold bytes, {n:,} docs: {x_mem:.2f} "
                 f"({memory['rss'] / 2**20:,.0f} MiB resident, {memory['anon'] / 2**20:,.0f} "
                 f"MiB anonymous; must hold {must / 2**20:,.0f} MiB = codes "
                 f"{codes / 2**20:,.0f} + ids {ids / 2**20:,.0f} + float16 rows "
                 f"{rows / 2**20:,.0f}) target <= 1.5 -> {verdict(x_mem <= 1.5)}")
    lines.append(f"3b ann_warm after bulk load, {n:,} docs: {built['ann_warm_s']:.1f} s "
                 f"(CPU {built['ann_warm_cpu_s']:.1f} s on {os.cpu_count()} cores, "
                 f"{built['ann']['clusters'] if built.get('ann') else '?'} clusters; reopened "
                 f"and warmed again: {warm['seconds']:.2f} s) target < 15 s -> "
                 f"{verdict(built['ann_warmed'] and built['ann_warm_s'] < 15)}")
    return lines


def filter_line(data: pathlib.Path, path: str, building: Build, args, tag: str,
                report: dict) -> str:
    n = len(np.load(data / "base.npy", mmap_mode="r"))
    report[f"filter_build_{tag}"] = building.result()
    engine = EngineWorker(path, data, args.queries)
    try:
        runs = interleave({"filtered": lambda: engine.call("single", filtered=True)["qps"],
                           "unfiltered": lambda: engine.call("single")["qps"]}, args.rounds)
    finally:
        engine.close()
    shutil.rmtree(path, ignore_errors=True)
    report[f"filter_runs_{tag}"] = runs
    x = ratio(runs, "filtered", "unfiltered")
    return (f"2{tag} 1% filter / no filter, {n:,} docs: {x:.2f}x "
            f"({statistics.median(runs['filtered']):,.0f} vs "
            f"{statistics.median(runs['unfiltered']):,.0f} q/s; per round "
            f"{', '.join(f'{a / b:.2f}' for a, b in zip(runs['filtered'], runs['unfiltered']))})"
            f" target >= 1x -> {verdict(x >= 1)}")


def one_thread_read_gbps(nbytes: int, cpu: int) -> float:
    """One thread on `cpu` reading a buffer of `nbytes` (faulted in first) with full-width
    loads: the reference for a one-thread scan of the same bytes (bandwidth.cpp)."""
    import ctypes  # noqa: PLC0415

    import index_bench  # noqa: PLC0415

    try:
        lib = index_bench._bandwidth_lib()
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"bandwidth probe unavailable: {error}", file=sys.stderr)
        return float("nan")
    lib.read_buffer_gbps.restype = ctypes.c_double
    lib.read_buffer_gbps.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    buffer = np.full(nbytes, 1, dtype=np.uint8)
    mask = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        return lib.read_buffer_gbps(buffer.ctypes.data, nbytes, 5)
    finally:
        os.sched_setaffinity(0, mask)


def scan_lines(n: int, args, report: dict) -> list:
    import index_bench  # noqa: PLC0415

    cpu = sorted(os.sched_getaffinity(0))[-1]
    probe = index_bench.run_scan_probe(n, DIM, ["ours:4", "pqfs:4"], args.rounds, cpu,
                                       modes=("1t",))
    ours, pq = probe["indexes"]
    nbytes = int(n * ours["bytes_per_vector"])
    # Twice after the scans, on the core they ran on; the better rate is kept.
    bw = max(one_thread_read_gbps(nbytes, cpu) for _ in range(2))
    report["scan_probe"] = probe
    report["read_1t_gbps"] = bw
    x = statistics.median(a / b for a, b in zip(ours["qps_single_1t_cpu_runs"],
                                                pq["qps_single_1t_cpu_runs"]))
    gbps = ours["qps_single_1t_cpu"] * nbytes / 1e9
    return [
        f"4a one query, one thread, {n:,} rows: ours / faiss PQ fast-scan {x:.2f}x "
        f"({ours['qps_single_1t_cpu']:.1f} vs {pq['qps_single_1t_cpu']:.1f} q/s per CPU-s; "
        f"{ours['bytes_per_vector']:.0f} vs {pq['bytes_per_vector']:.0f} B/vec) target >= 1.1x "
        f"-> {verdict(x >= 1.1)}",
        f"4b one-thread scan / one-thread read of the same {nbytes / 2**20:,.0f} MiB: "
        f"{gbps / bw:.2f} ({gbps:.1f} of {bw:.1f} GB/s) target >= 0.75 -> "
        f"{verdict(gbps / bw >= 0.75)}",
    ]


def guarded(label: str, section) -> list:
    try:
        return section()
    except Exception as error:  # noqa: BLE001 - reported in the summary instead
        print(f"section {label} failed: {error!r}", file=sys.stderr)
        return [f"{label} not measured: {error}"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--small-docs", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=200,
                        help="queries (the first ones of the set) for recall and timing")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="ann,filter,scan",
                        help="comma-separated subset of ann (lines 1 and 3), filter, scan")
    parser.add_argument("--json", default=str(HERE / "results" / "latest-targets.json"))
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--kind", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    parser.add_argument("--nq", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker_main(args)

    only = set(args.only.split(","))
    started = time.time()
    print(f"targets: {args.docs:,} docs, {args.queries} queries, {args.rounds} rounds, "
          f"load {load()}", file=sys.stderr)
    big = bench_data.power_law(args.docs, DIM)
    report: dict = {"docs": args.docs, "load_start": load()}
    lines = []
    workdir = tempfile.mkdtemp(prefix="targets-", dir=bench_data.cache_root())
    builds = []
    try:
        jobs = []
        if "ann" in only:
            jobs.append(("ann", big, "ann"))
        if "filter" in only:
            jobs += [("plain-a", bench_data.power_law(args.small_docs, DIM), "plain"),
                     ("plain-b", big, "plain")]
        print(f"building {', '.join(j[0] for j in jobs)} side by side, load {load()}",
              file=sys.stderr)
        started_builds = {name: (data, os.path.join(workdir, name),
                                 Build(os.path.join(workdir, name), data, kind))
                          for name, data, kind in jobs}
        builds = [b for _, _, b in started_builds.values()]
        # A section that fails says so in its place; the others still run.
        if "ann" in only:
            _, path, building = started_builds["ann"]
            lines += guarded("1, 3", lambda: engine_ann_lines(big, path, building, args,
                                                              report))
        for tag in ("a", "b"):
            if f"plain-{tag}" in started_builds:
                data, path, building = started_builds[f"plain-{tag}"]
                lines += guarded(f"2{tag}", lambda: [filter_line(data, path, building, args,
                                                                 tag, report)])
        if "scan" in only:
            lines += guarded("4", lambda: scan_lines(args.docs, args, report))
    finally:
        for b in builds:
            if b.proc.poll() is None:
                b.proc.kill()
                b.proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    lines.sort()
    report["lines"] = lines
    report["load_end"] = load()
    report["seconds"] = time.time() - started
    print(f"\ntargets at {args.docs:,} documents ({os.cpu_count()} cores; load at start "
          f"{report['load_start']}, at end {report['load_end']}; {report['seconds'] / 60:.0f} "
          f"min; ratios are medians of per-round ratios)")
    for line in lines:
        print(line)
    out = pathlib.Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1) + "\n")
    # Every section that ran is printed; a failed one still fails the run.
    return 1 if any(" not measured: " in line for line in lines) else 0


if __name__ == "__main__":
    sys.exit(main())
