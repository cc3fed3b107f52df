"""Our quantized index against peer vector index libraries. Run by `make bench`.

Never part of CI or `make test`. See bench/README.md for what the figures mean.

Each index under test lives in its own worker process (this file run with
--worker), so that peak memory is per library and single-thread runs can
restrict the process's CPU affinity before any library starts its thread
pool. The coordinator builds every index on all cores, then times searches in
rounds that visit every index in turn (rotating the order each round), so that
machine noise spreads over all of them; single-thread runs load the saved
indexes into workers pinned to one CPU and are timed the same way. Figures are
medians over the rounds.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_data  # noqa: E402

K = 10
SINGLE_QUERY_BUDGET_S = 1.0
SINGLE_THREAD_BATCH = 250
# faiss's exact index switches to a BLAS matrix product from this many queries per
# call on (its distance_compute_blas_threshold); every batch is at least this big.
MIN_BATCH = 20
# Every index is timed at the cheapest setting reaching each of these recalls@10.
RECALL_LEVELS = (0.95, 0.99)


# ---------------------------------------------------------------------------
# Worker side


def _recall(found: np.ndarray, truth: np.ndarray, k: int = K) -> float:
    hits = 0
    for row, want in zip(found, truth):
        hits += len(set(row[:k].tolist()) & set(want[:k].tolist()))
    return hits / (k * len(found))


def _rerank(base: np.ndarray, queries: np.ndarray, candidates: np.ndarray, k: int) -> np.ndarray:
    """Exact inner products of each query with its candidates, best k kept.

    Blocks of queries bound the gathered rows (depth x dim floats per query)."""
    out = np.empty((len(queries), k), dtype=np.int64)
    step = max(1, (1 << 24) // max(1, candidates.shape[1] * queries.shape[1]))
    for lo in range(0, len(queries), step):
        cand = candidates[lo:lo + step]
        safe = np.where(cand < 0, 0, cand)
        rows = np.asarray(base[safe.ravel()]).reshape(*safe.shape, -1)
        scores = np.einsum("qd,qcd->qc", queries[lo:lo + step], rows)
        scores[cand < 0] = -np.inf
        order = np.argsort(-scores, axis=1, kind="stable")[:, :k]
        out[lo:lo + step] = np.take_along_axis(cand, order, 1)
    return out


class Searcher:
    """An adapter at one setting: re-ranking depth, graph breadth or exact."""

    def __init__(self, adapter, base):
        self.adapter = adapter
        self.base = base
        self.depth = None

    def configure(self, setting) -> None:
        self.depth = None
        if setting is None:
            return
        if self.adapter.tuning == "ef":
            self.adapter.set_ef(int(setting))
            self.depth = self.adapter.graph_rerank_depth
        elif self.adapter.tuning == "rerank":
            self.depth = int(setting)

    def search(self, queries: np.ndarray) -> np.ndarray:
        if self.depth is None:
            return self.adapter.search(queries, K)
        wide = self.adapter.search(queries, self.depth)
        return _rerank(self.base, queries, wide, K)

    def sweep(self, queries: np.ndarray, truth: np.ndarray, stop_at: float) -> list:
        """(setting, recall@10) from the cheapest setting on, until `stop_at` is reached."""
        curve = []
        for setting in self.adapter.settings():
            self.configure(setting)
            curve.append([setting, _recall(self.search(queries), truth)])
            if curve[-1][1] >= stop_at:
                break
        self.configure(None)
        return curve


def _unit_rows(rng, count: int, dim: int) -> np.ndarray:
    x = rng.standard_normal((count, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def worker_main(args) -> int:
    if args.cpu is not None:
        # Before any library starts its threads: our pool sizes itself from the
        # affinity mask, OpenMP from OMP_NUM_THREADS.
        os.sched_setaffinity(0, {args.cpu})
    if args.threads == 1:
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ[name] = "1"
    # Spinning OpenMP workers lose most of their time to the other tenants of
    # a shared machine; passive waiting is the fairer default here.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    # Replies go on a private copy of stdout; libraries that print land on stderr.
    reply_fd = os.dup(1)
    os.dup2(2, 1)
    reply = os.fdopen(reply_fd, "w", buffering=1)

    import libs
    if args.data:
        data = pathlib.Path(args.data)
        base = np.load(data / "base.npy", mmap_mode="r")
        queries = np.load(data / "queries.npy")
        truth = np.load(data / "truth.npy")
        dim = base.shape[1]
    else:
        # The scan probe: rows are generated chunk by chunk, never held whole.
        dim = args.dim
        base = truth = None
        queries = _unit_rows(np.random.default_rng(99), 200, dim)
    adapter = libs.make(args.spec, dim, args.threads)
    searcher = Searcher(adapter, base)

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        out: dict = {}
        t0 = time.perf_counter()
        if op == "build":
            adapter.build(base)
            out["seconds"] = time.perf_counter() - t0
            out["bytes_per_vector"] = adapter.bytes_per_vector()
            out["name"] = adapter.name
        elif op == "save":
            adapter.save(cmd["path"])
        elif op == "load":
            adapter.load(cmd["path"])
            out["seconds"] = time.perf_counter() - t0
        elif op == "recall":
            nq = cmd.get("nq", len(queries))
            out["recall"] = _recall(adapter.search(queries[:nq], K), truth[:nq])
            out["curve"] = searcher.sweep(queries[:nq], truth[:nq],
                                          cmd.get("stop_at", max(RECALL_LEVELS)))
        elif op == "set":
            searcher.configure(cmd["setting"])
        elif op == "batch":
            q = queries[:cmd["nq"]]
            assert len(q) >= MIN_BATCH, "batches stay above the BLAS threshold"
            c0, t0 = time.process_time(), time.perf_counter()
            searcher.search(q)
            out["qps"] = len(q) / (time.perf_counter() - t0)
            out["qps_cpu"] = len(q) / max(1e-9, time.process_time() - c0)
        elif op == "single":
            # `nq`: the first nq queries only, as a peer timed on the same ones asks.
            asked = queries[:cmd.get("nq", len(queries))]
            searcher.search(asked[:1])  # first-call costs out of the timing
            done = 0
            c0, t0 = time.process_time(), time.perf_counter()
            while done < len(asked):
                searcher.search(asked[done:done + 1])
                done += 1
                if done >= 5 and time.perf_counter() - t0 > SINGLE_QUERY_BUDGET_S:
                    break
            out["qps"] = done / (time.perf_counter() - t0)
            out["qps_cpu"] = done / max(1e-9, time.process_time() - c0)
        elif op == "add_sample":
            rows = np.ascontiguousarray(base[:cmd["rows"]])
            fresh = libs.make(args.spec, base.shape[1], args.threads)
            t0 = time.perf_counter()
            fresh.build(rows)
            out["rows_per_s"] = len(rows) / (time.perf_counter() - t0)
            del fresh
        elif op == "build_random":
            rng = np.random.default_rng(cmd["seed"])
            rows, step = cmd["rows"], 500_000
            chunks = (_unit_rows(rng, min(step, rows - start), dim)
                      for start in range(0, rows, step))
            adapter.build_chunks(chunks)
            out["seconds"] = time.perf_counter() - t0
            out["bytes_per_vector"] = adapter.bytes_per_vector()
            out["name"] = adapter.name
        elif op == "ping":
            pass
        elif op == "quit":
            reply.write("{}\n")
            return 0
        reply.write(json.dumps(out) + "\n")
    return 0


# ---------------------------------------------------------------------------
# Coordinator side


def _status_bytes(pid: int, field: str) -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _rss_anon(pid: int) -> int:
    return _status_bytes(pid, "RssAnon")


def _rss(pid: int) -> int:
    return _status_bytes(pid, "VmRSS")


class Worker:
    def __init__(self, spec: str, data: pathlib.Path | None, threads: int, cpu: int | None,
                 dim: int | None = None):
        cmd = [sys.executable, str(HERE / "index_bench.py"), "--worker", "--spec", spec,
               "--threads", str(threads)]
        cmd += ["--data", str(data)] if data else ["--dim", str(dim)]
        if cpu is not None:
            cmd += ["--cpu", str(cpu)]
        self.spec = spec
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def call(self, op: str, **kw) -> dict:
        self.proc.stdin.write(json.dumps({"op": op, **kw}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"worker {self.spec} died during {op}")
        return json.loads(line)

    def call_sampling_memory(self, op: str, **kw) -> tuple[dict, int]:
        """Runs `op` while sampling the worker's anonymous resident memory."""
        peak = [_rss_anon(self.proc.pid)]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], _rss_anon(self.proc.pid))
                done.wait(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            out = self.call(op, **kw)
        finally:
            done.set()
            sampler.join()
        return out, max(peak[0], _rss_anon(self.proc.pid))

    def close(self):
        try:
            self.call("quit")
        except (RuntimeError, BrokenPipeError):
            pass
        self.proc.wait(timeout=60)


def _bandwidth_lib():
    build = bench_data.cache_root() / "bandwidth.so"
    source = HERE / "bandwidth.cpp"
    if not build.exists() or build.stat().st_mtime < source.stat().st_mtime:
        cxx = os.environ.get("CXX", "c++")
        subprocess.run([cxx, "-O3", "-march=native", "-shared", "-fPIC", "-o", str(build),
                        str(source), "-lpthread"], check=True)
    lib = ctypes.CDLL(str(build))
    lib.read_bandwidth_gbps.restype = ctypes.c_double
    lib.read_bandwidth_gbps.argtypes = [ctypes.c_size_t, ctypes.c_int, ctypes.c_int]
    return lib


def memory_bandwidth(cores: int) -> dict:
    """Best streaming-read rate in GB/s, one thread and all cores, over a 2 GiB buffer.

    Both a compiled probe and a NumPy reduction are tried and the faster kept:
    either can fall short of the limit on a busy machine, never exceed it.
    """
    size = 2 << 30
    out = {"single": 0.0, "all": 0.0}
    try:
        lib = _bandwidth_lib()
        out["single"] = lib.read_bandwidth_gbps(size, 1, 5)
        out["all"] = lib.read_bandwidth_gbps(size, cores, 5)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"bandwidth probe unavailable: {e}", file=sys.stderr)
    buf = np.ones(size // 8, dtype=np.uint64)
    for _ in range(3):
        t0 = time.perf_counter()
        np.bitwise_or.reduce(buf)
        out["single"] = max(out["single"], buf.nbytes / (time.perf_counter() - t0) / 1e9)
    del buf
    return out


def _load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def _level_key(level: float) -> str:
    return f"{level:.2f}"


def cheapest_setting(curve: list, level: float):
    """The first (cheapest) swept setting whose recall@10 reaches `level`, or None."""
    for setting, recall in curve:
        if recall >= level:
            return setting, recall
    return None


def run_dataset(label: str, data: pathlib.Path, specs: list[str], rounds: int,
                single_cpu: int, cores: int, skip_single_thread: bool) -> dict:
    n, dim = np.load(data / "base.npy", mmap_mode="r").shape
    print(f"\n== {label}: n={n} d={dim}  load {_load()}", file=sys.stderr)
    index_dir = bench_data.cache_root() / "indexes" / f"{label}-{os.getpid()}"
    index_dir.mkdir(parents=True, exist_ok=True)
    results = {s: {"spec": s, "levels": {}} for s in specs}
    workers = {}
    try:
        for spec in specs:
            w = Worker(spec, data, threads=0, cpu=None)
            workers[spec] = w
            w.call("ping")
            base_mem = _rss_anon(w.proc.pid)
            out, peak = w.call_sampling_memory("build")
            r = results[spec]
            r["name"] = out["name"]
            r["build_s"] = out["seconds"]
            r["add_rows_per_s_all"] = n / out["seconds"]
            r["bytes_per_vector"] = out["bytes_per_vector"]
            r["peak_mem_bytes"] = peak - base_mem
            r["resident_bytes"] = _rss_anon(w.proc.pid) - base_mem
            r.update(w.call("recall"))
            for level in RECALL_LEVELS:
                found = cheapest_setting(r["curve"], level)
                if found:
                    r["levels"][_level_key(level)] = {"setting": found[0], "recall": found[1]}
            w.call("save", path=str(index_dir / spec.replace(":", "_")))
            reach = ", ".join(f"{k}: {v['setting']}" for k, v in r["levels"].items()) or "none"
            print(f"  built {r['name']:<20} {out['seconds']:7.1f} s  recall@10 "
                  f"{r['recall']:.3f}; settings reaching {reach}", file=sys.stderr)
        _timed_levels(workers, results, "all", rounds, nq=1000)
    finally:
        for w in workers.values():
            w.close()
    if not skip_single_thread:
        workers = {}
        try:
            for spec in specs:
                w = Worker(spec, data, threads=1, cpu=single_cpu)
                workers[spec] = w
                w.call("load", path=str(index_dir / spec.replace(":", "_")))
                rows = min(n, 20_000)
                results[spec]["add_rows_per_s_1t"] = w.call("add_sample", rows=rows)["rows_per_s"]
            _timed_levels(workers, results, "1t", rounds, nq=SINGLE_THREAD_BATCH)
        finally:
            for w in workers.values():
                w.close()
    shutil.rmtree(index_dir, ignore_errors=True)
    return {"label": label, "n": int(n), "dim": int(dim), "load_after": _load(),
            "indexes": list(results.values())}


def _timed_levels(workers: dict, results: dict, mode: str, rounds: int, nq: int) -> None:
    """Per recall level, every index that reaches it, at its cheapest setting."""
    for level in RECALL_LEVELS:
        key = _level_key(level)
        at_level = {s: w for s, w in workers.items() if key in results[s]["levels"]}
        for spec, w in at_level.items():
            w.call("set", setting=results[spec]["levels"][key]["setting"])
        slots = {s: results[s]["levels"][key] for s in at_level}
        _timed_rounds(at_level, slots, f"{mode} at recall {key}", mode, rounds, nq)


def _timed_rounds(workers: dict, results: dict, title: str, mode: str, rounds: int,
                  nq: int) -> None:
    """Rounds visit every index in turn, rotating the order; every round's rate is kept
    so that ratios can be taken within a round."""
    specs = list(workers)
    samples = {s: {"batch": [], "single": [], "batch_cpu": [], "single_cpu": []} for s in specs}
    for r in range(rounds):
        order = specs[r % len(specs):] + specs[:r % len(specs)] if specs else []
        for spec in order:
            for kind, kw in (("batch", {"nq": nq}), ("single", {})):
                out = workers[spec].call(kind, **kw)
                samples[spec][kind].append(out["qps"])
                samples[spec][f"{kind}_cpu"].append(out.get("qps_cpu", out["qps"]))
        print(f"  {title}: round {r + 1}/{rounds} done, load {_load()}", file=sys.stderr)
    for spec in specs:
        for kind in ("batch", "single"):
            # On a busy machine a pinned worker waits for its CPU; per second of its
            # own CPU time the single-thread figure does not depend on the others.
            runs = samples[spec][f"{kind}_cpu" if mode == "1t" else kind]
            results[spec][f"qps_{kind}_{mode}"] = statistics.median(runs)
            results[spec][f"qps_{kind}_{mode}_runs"] = runs
            results[spec][f"qps_{kind}_{mode}_wall_runs"] = samples[spec][kind]


def round_ratio(ours: dict, peer: dict, key: str):
    """Median over rounds of ours / peer, both measured in the same round."""
    a, b = ours.get(key + "_runs"), peer.get(key + "_runs")
    if not a or not b:
        return None
    return statistics.median(x / y for x, y in zip(a, b) if y)


def run_scan_probe(rows: int, dim: int, specs: list[str], rounds: int, single_cpu: int,
                   modes: tuple = ("all", "1t")) -> dict:
    """One-query scans of flat indexes whose codes are larger than the last-level cache.

    Built on all cores; timed in interleaved rounds in each of `modes` ("all": every
    core, "1t": pinned to `single_cpu`, rates per second of the worker's CPU time)."""
    print(f"\n== scan probe: n={rows} d={dim} random unit rows  load {_load()}", file=sys.stderr)
    index_dir = bench_data.cache_root() / "indexes" / f"scan-probe-{os.getpid()}"
    index_dir.mkdir(parents=True, exist_ok=True)
    results = {s: {"spec": s} for s in specs}
    try:
        for spec in specs:
            w = Worker(spec, None, threads=0, cpu=None, dim=dim)
            try:
                out = w.call("build_random", rows=rows, seed=1)
                results[spec].update(name=out["name"], build_s=out["seconds"],
                                     bytes_per_vector=out["bytes_per_vector"])
                w.call("save", path=str(index_dir / spec.replace(":", "_")))
                print(f"  built {out['name']:<20} {out['seconds']:7.1f} s", file=sys.stderr)
            finally:
                w.close()
        for mode in modes:
            workers = {}
            try:
                for spec in specs:
                    w = Worker(spec, None, threads=1 if mode == "1t" else 0,
                               cpu=single_cpu if mode == "1t" else None, dim=dim)
                    workers[spec] = w
                    w.call("load", path=str(index_dir / spec.replace(":", "_")))
                samples = {s: [] for s in specs}
                cpu_samples = {s: [] for s in specs}
                for r in range(rounds):
                    order = specs[r % len(specs):] + specs[:r % len(specs)]
                    for spec in order:
                        out = workers[spec].call("single")
                        samples[spec].append(out["qps"])
                        cpu_samples[spec].append(out["qps_cpu"])
                for spec in specs:
                    results[spec][f"qps_single_{mode}"] = statistics.median(samples[spec])
                    results[spec][f"qps_single_{mode}_runs"] = samples[spec]
                    if mode == "1t":
                        results[spec]["qps_single_1t_cpu"] = statistics.median(cpu_samples[spec])
                        results[spec]["qps_single_1t_cpu_runs"] = cpu_samples[spec]
                print(f"  {mode} done, load {_load()}", file=sys.stderr)
            finally:
                for w in workers.values():
                    w.close()
    finally:
        shutil.rmtree(index_dir, ignore_errors=True)
    return {"label": "scan-probe", "n": rows, "dim": dim, "load_after": _load(),
            "indexes": list(results.values())}


# ---------------------------------------------------------------------------
# Report


def _scan_figures(ds: dict, bandwidth: dict) -> None:
    """Codes scanned per second by one-query searches of the probe, against the bandwidth."""
    n = ds["n"]
    for r in ds["indexes"]:
        for mode, bw in (("1t", bandwidth["single"]), ("all", bandwidth["all"])):
            # Single-thread: per second of the worker's own CPU time (see above).
            qps = r.get(f"qps_single_{mode}_cpu", r.get(f"qps_single_{mode}"))
            if qps is None:
                continue
            codes = qps * n
            r[f"codes_per_s_{mode}"] = codes
            r[f"scan_gbps_{mode}"] = codes * r["bytes_per_vector"] / 1e9
            r[f"scan_fraction_of_bandwidth_{mode}"] = codes * r["bytes_per_vector"] / 1e9 / bw


def _last_level_cache_bytes() -> int:
    """Largest cache the kernel reports for CPU 0 (64 MiB when it reports none)."""
    best = 0
    for entry in pathlib.Path("/sys/devices/system/cpu/cpu0/cache").glob("index*/size"):
        text = entry.read_text().strip()
        scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:], 1)
        try:
            best = max(best, int(text.rstrip("KMG")) * scale)
        except ValueError:
            pass
    return best or 64 << 20


def print_probe(probe: dict) -> None:
    print(f"\nscan probe: one query at a time over n={probe['n']:,} d={probe['dim']} "
          f"(codes larger than the last-level cache of {_last_level_cache_bytes() >> 20} MiB)")
    head = [("index", 20), ("B/vec", 6), ("codes MB", 9), ("one1Tcpu", 8), ("GB/s 1T", 8),
            ("%bw 1T", 7), ("oneAll", 7), ("GB/s All", 9), ("%bw All", 8)]
    print(" ".join(f"{c:>{w}}" for c, w in head))
    for r in probe["indexes"]:
        vals = [r["name"], f"{r['bytes_per_vector']:.0f}",
                f"{r['bytes_per_vector'] * probe['n'] / 1e6:,.0f}",
                _fmt_qps(r.get("qps_single_1t_cpu")), f"{r.get('scan_gbps_1t', 0):.1f}",
                f"{100 * r.get('scan_fraction_of_bandwidth_1t', 0):.0f}%",
                _fmt_qps(r.get("qps_single_all")), f"{r.get('scan_gbps_all', 0):.1f}",
                f"{100 * r.get('scan_fraction_of_bandwidth_all', 0):.0f}%"]
        print(" ".join(f"{v:>{w}}" for v, (_, w) in zip(vals, head)))
    for r in probe["indexes"]:
        if r["spec"] != "ours:4":
            continue
        for mode in ("1t", "all"):
            f = r.get(f"scan_fraction_of_bandwidth_{mode}")
            if f is not None:
                verdict = "met" if f >= 0.8 else "NOT met"
                print(f"  goal: {r['name']} scan {mode} at {100 * f:.0f}% of read bandwidth "
                      f"(goal 80%) -> {verdict}")


def _fmt_qps(x) -> str:
    if x is None:
        return "-"
    return f"{x:,.0f}" if x >= 100 else f"{x:.1f}"


MODES = (("batch1T", "qps_batch_1t"), ("one1T", "qps_single_1t"), ("batchAll", "qps_batch_all"),
         ("oneAll", "qps_single_all"))


def _row(vals, cols) -> str:
    return " ".join(f"{v:>{w}}" for v, (_, w) in zip(vals, cols))


def print_table(ds: dict) -> None:
    rows = ds["indexes"]
    print(f"\n{ds['label']}  n={ds['n']:,}  d={ds['dim']}  (queries/s, 1T per CPU-second; "
          f"load after: {ds['load_after']})")
    cols = [("index", 20), ("B/vec", 7), ("rec@10", 7), ("add/s", 10), ("peakMB", 7)]
    cols += [(f"@{_level_key(lv)}", 9) for lv in RECALL_LEVELS]
    print(_row([c for c, _ in cols], cols))
    for r in rows:
        vals = [r["name"], f"{r['bytes_per_vector']:.0f}", f"{r['recall']:.3f}",
                _fmt_qps(r["add_rows_per_s_all"]), f"{r['peak_mem_bytes'] / 2**20:.0f}"]
        for lv in RECALL_LEVELS:
            slot = r["levels"].get(_level_key(lv))
            vals.append("-" if not slot else "exact" if slot["setting"] is None
                        else str(slot["setting"]))
        print(_row(vals, cols))
    print("  (rec@10: the index's own top 10; @level: re-ranking depth, or ef for graphs, "
          "reaching recall@10 at that level; '-': not reached)")

    ours = next((r for r in rows if r["spec"] == "ours:4"), None) or next(
        (r for r in rows if r["spec"].startswith("ours")), None)
    for lv in RECALL_LEVELS:
        key = _level_key(lv)
        at = [r for r in rows if key in r["levels"]]
        mine = ours["levels"].get(key) if ours else None
        print(f"\n  at recall@10 >= {key}: queries/s, and {ours['name'] if ours else 'ours'} / "
              f"peer as the median of per-round ratios (>1: ours faster)")
        cols = [("index", 20), ("recall", 7)] + [(m, 9) for m, _ in MODES]
        cols += [(f"x{m}", 9) for m, _ in MODES]
        print("  " + _row([c for c, _ in cols], cols))
        for r in at:
            slot = r["levels"][key]
            vals = [r["name"], f"{slot['recall']:.3f}"]
            vals += [_fmt_qps(slot.get(k)) for _, k in MODES]
            for _, k in MODES:
                x = round_ratio(mine, slot, k) if mine and r is not ours else None
                vals.append("-" if x is None else f"{x:.2f}")
            print("  " + _row(vals, cols))


def goal_check(ds: dict) -> list[str]:
    """At recall@10 0.95: ours at 4 bits against the fastest same-size 4-bit peer."""
    key = _level_key(RECALL_LEVELS[0])
    rows = {r["spec"]: r for r in ds["indexes"]}
    ours = rows.get("ours:4", {}).get("levels", {}).get(key)
    peers = [(rows[s]["name"], rows[s]["levels"][key]) for s in ("sq:4", "pqfs:4", "rabitq:4",
                                                               "rabitqfs:4")
             if s in rows and key in rows[s]["levels"]]
    if not ours or not peers:
        return []
    lines = []
    for label, k in MODES:
        timed = [(name, p) for name, p in peers if p.get(k)]
        if not timed or not ours.get(k):
            continue
        name, best = max(timed, key=lambda item: item[1][k])
        x = round_ratio(ours, best, k)
        verdict = "met" if x is not None and x >= 1 else "NOT met"
        lines.append(f"{label} at recall {key}: ours {_fmt_qps(ours[k])} vs fastest 4-bit peer "
                     f"{name} {_fmt_qps(best[k])}, per-round ratio {x:.2f} -> {verdict}")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100k rows per synthetic set")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds (median taken)")
    parser.add_argument("--datasets", default="clustered-384,clustered-768,powerlaw-384,minilm",
                        help="comma-separated subset of clustered-384, clustered-768, "
                             "powerlaw-384, minilm")
    parser.add_argument("--rows", type=int, help="rows of the synthetic sets (overrides)")
    parser.add_argument("--only", help="comma-separated index specs, e.g. ours:4,sq:4")
    parser.add_argument("--no-single-thread", action="store_true")
    parser.add_argument("--scan-rows", type=int,
                        help="rows of the scan probe (default: codes twice the last-level "
                             "cache at 4 bits, d=384); 0 skips it")
    parser.add_argument("--json", default=str(HERE / "results" / "latest.json"))
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--spec", help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--cpu", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--dim", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker_main(args)

    import libs
    specs = libs.available_specs()
    if args.only:
        specs = [s for s in args.only.split(",")]
    cpus = sorted(os.sched_getaffinity(0))
    cores = len(cpus)
    rows = args.rows or (100_000 if args.quick else 1_000_000)
    started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    print(f"spindrel bench: {cores} cores, load {_load()}, indexes {', '.join(specs)}",
          file=sys.stderr)
    bandwidth = memory_bandwidth(cores)
    print(f"read bandwidth: {bandwidth['single']:.1f} GB/s one thread, "
          f"{bandwidth['all']:.1f} GB/s all cores", file=sys.stderr)

    report = {"started": started, "machine": {"cores": cores, "cpu": platform.processor() or
                                              platform.machine(), "load_start": _load()},
              "rows": rows, "rounds": args.rounds, "bandwidth_gbps": bandwidth, "datasets": []}
    versions = {}
    for mod in ("faiss", "hnswlib", "usearch", "numpy"):
        try:
            m = __import__(mod)
            versions[mod] = getattr(m, "__version__", "?")
        except ImportError:
            pass
    report["versions"] = versions

    for label in args.datasets.split(","):
        data = bench_data.by_label(label, rows)
        ds = run_dataset(label, data, specs, args.rounds, single_cpu=cpus[-1], cores=cores,
                         skip_single_thread=args.no_single_thread)
        ds["goal"] = goal_check(ds)
        report["datasets"].append(ds)

    scan_rows = args.scan_rows
    if scan_rows is None:
        scan_rows = max(1_000_000, 2 * _last_level_cache_bytes() // 192)
    if scan_rows:
        probe_specs = [p for p in ("ours:4", "pqfs:4", "rabitqfs:4") if p in specs]
        report["scan_probe"] = run_scan_probe(scan_rows, 384, probe_specs, args.rounds,
                                              single_cpu=cpus[-1])

    after = memory_bandwidth(cores)
    for key in bandwidth:
        bandwidth[key] = max(bandwidth[key], after[key])
    if "scan_probe" in report:
        _scan_figures(report["scan_probe"], bandwidth)
    report["machine"]["load_end"] = _load()

    print(f"\nmachine: {cores} cores; read bandwidth {bandwidth['single']:.1f} GB/s one thread, "
          f"{bandwidth['all']:.1f} GB/s all cores; load at start {report['machine']['load_start']}"
          f", at end {report['machine']['load_end']}; median of {args.rounds} rounds")
    for ds in report["datasets"]:
        print_table(ds)
        print("\n  goal at 4 bits, equal recall:")
        for line in ds["goal"]:
            print(f"    {line}")
    if "scan_probe" in report:
        print_probe(report["scan_probe"])
    out = pathlib.Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1) + "\n")
    print(f"\nwritten {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
