"""The engine end to end against embedded databases: the same documents and queries
through our CoreEngine, LanceDB and Chroma, in one run. Never part of CI or `make test`.

    python bench/engine_bench.py [--docs 100000,1000000] [--queries 200] [--rounds 3]
                                 [--engines ours,ours-rescore,ours-ann,lancedb,lancedb-ivf,chroma]

Data: the anisotropic power-law vectors of bench_data.py (384 dimensions, unit rows;
cached). Every document carries a "bucket" of 100 values assigned by a multiplicative
hash of its position, so a bucket filter keeps 1% of the documents, scattered over the
rows rather than in one run of them. Query q filters on bucket q mod 100.

Contenders, each in its own worker process holding its store on local disk:

- ours: a 4-bit index scanning every row; ours-rescore: the same, its candidates
  rescored with the full-precision rows; ours-ann: rescoring plus the cluster ANN at
  its default nprobe (warmed before timing);
- lancedb: exact flat scan (no vector index); lancedb-ivf: its IVF_PQ index (default
  partitions and sub-vectors, refine factor 4, 32 probes); both with a BTREE scalar
  index on bucket and filters applied before the vector search;
- chroma: its HNSW, inner product.

Reported per contender: ingest seconds (index builds included), recall@10 against the
exact top 10, unfiltered and under the filter (against the exact filtered top 10),
queries per second (one query per call, as an application asks them) unfiltered and
filtered, and resident memory: the anonymous resident set the worker added from before
the store was built to after the queries, in MiB (data mapped from the cache and pages
of the stores' files excluded). Timing runs in rounds that visit every worker in turn,
rotating the order; the ratios are medians of the ratios taken within a round.
The load average is printed beside the figures: the machine may be shared.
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

K = 10
DIM = 384
ENGINES = ("ours", "ours-rescore", "ours-ann", "lancedb", "lancedb-ivf", "chroma")
PEERS = ("lancedb", "lancedb-ivf", "chroma")
BATCH = 20_000
QUERY_BUDGET_S = 1.5


def bucket(i: int) -> str:
    return f"{(i * 7919) % 100:02d}"


def doc_id(i: int) -> str:
    return f"doc-{i:08d}"


def row_of(document_id: str) -> int:
    return int(document_id[4:])


def status_bytes(field: str) -> int:
    """A /proc/self/status field in bytes (RssAnon, VmRSS, VmHWM)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def exact_filtered(base: np.ndarray, queries: np.ndarray) -> list:
    """Exact top 10 of query q among the rows of bucket q mod 100."""
    buckets = (np.arange(len(base), dtype=np.int64) * 7919) % 100
    truth = []
    for q, query in enumerate(queries):
        rows = np.flatnonzero(buckets == q % 100)
        scores = np.asarray(base[rows]) @ query
        truth.append(rows[np.argsort(-scores, kind="stable")[:K]].tolist())
    return truth


def recall(found: list, truth) -> float:
    hits = sum(len(set(f[:K]) & set(list(t)[:K])) for f, t in zip(found, truth))
    return hits / (K * len(found))


# ---------------------------------------------------------------------------
# Contenders: each builds its store and returns search(query, bucket or None) -> rows


def blocks(base: np.ndarray):
    for lo in range(0, len(base), BATCH):
        yield lo, np.ascontiguousarray(base[lo:lo + BATCH])


def run_ours(base, workdir, kind):
    import _spindrel  # noqa: PLC0415

    engine = _spindrel.CoreEngine.open(json.dumps({
        "path": os.path.join(workdir, "ours"), "read_only": False, "durability": "none",
        "commit_mode": "generation", "store_text": False, "index_text": False}))
    options = {"index_id": "docs", "index_key": "docs", "client_id_hash": "bench",
               "name": "docs", "model": "bench", "provider": "bench", "task": "bench",
               "route_profile": "bench", "storage_profile": "bench", "vector_dim": DIM,
               "bit_width": 4}
    if kind in ("rescore", "ann"):
        options["rescore"] = {"mode": "original"}
    if kind == "ann":
        options["ann"] = {"algorithm": "cluster"}
    engine.create_index_with_options(json.dumps(options))
    for lo, rows in blocks(base):
        sidecar = [{"document_id": doc_id(i), "metadata": {"bucket": bucket(i)}}
                   for i in range(lo, lo + len(rows))]
        engine.upsert_vectors_array("docs", rows, json.dumps(sidecar))
    engine.persist()
    if kind == "ann":
        engine.ann_warm("docs")

    def search(query, b):
        spec = None if b is None else json.dumps({"bucket": b})
        out = json.loads(engine.query_vector_array("docs", query, K, spec))
        return [row_of(h["document_id"]) for h in out["hits"]]

    return search


def run_lancedb(base, workdir, ivf):
    import lancedb  # noqa: PLC0415
    import pyarrow as pa  # noqa: PLC0415

    db = lancedb.connect(os.path.join(workdir, "lance"))
    schema = pa.schema([("id", pa.int64()), ("bucket", pa.string()),
                        ("vector", pa.list_(pa.float32(), DIM))])

    def batches():
        for lo, rows in blocks(base):
            yield pa.RecordBatch.from_arrays([
                pa.array(np.arange(lo, lo + len(rows), dtype=np.int64)),
                pa.array([bucket(i) for i in range(lo, lo + len(rows))]),
                pa.FixedSizeListArray.from_arrays(pa.array(rows.ravel()), DIM)], schema=schema)

    # One streamed write: appending block by block leaves one fragment per block,
    # which slows every later scan.
    table = db.create_table("docs", batches(), schema=schema)
    table.create_scalar_index("bucket")
    if ivf:
        table.create_index(metric="dot", vector_column_name="vector", index_type="IVF_PQ")

    def search(query, b):
        q = table.search(query).metric("dot").limit(K).select(["id", "_distance"])
        if ivf:
            q = q.nprobes(32).refine_factor(4)
        if b is not None:
            q = q.where(f"bucket = '{b}'", prefilter=True)
        return q.to_arrow().column("id").to_pylist()

    return search


def run_chroma(base, workdir):
    os.environ["ANONYMIZED_TELEMETRY"] = "False"  # nothing leaves this machine
    import chromadb  # noqa: PLC0415
    from chromadb.config import Settings  # noqa: PLC0415

    client = chromadb.PersistentClient(path=os.path.join(workdir, "chroma"),
                                       settings=Settings(anonymized_telemetry=False))
    collection = client.create_collection("docs", metadata={"hnsw:space": "ip"},
                                          embedding_function=None)
    step = min(BATCH, client.get_max_batch_size())
    for lo in range(0, len(base), step):
        rows = range(lo, min(len(base), lo + step))
        collection.add(ids=[doc_id(i) for i in rows],
                       embeddings=np.ascontiguousarray(base[lo:lo + step]),
                       metadatas=[{"bucket": bucket(i)} for i in rows])

    def search(query, b):
        where = None if b is None else {"bucket": b}
        out = collection.query(query_embeddings=[query], n_results=K, where=where, include=[])
        return [row_of(x) for x in out["ids"][0]]

    return search


def make(name: str, base, workdir):
    if name.startswith("ours"):
        return run_ours(base, workdir, {"ours": "plain", "ours-rescore": "rescore",
                                        "ours-ann": "ann"}[name])
    if name in ("lancedb", "lancedb-ivf"):
        return run_lancedb(base, workdir, ivf=name == "lancedb-ivf")
    if name == "chroma":
        return run_chroma(base, workdir)
    raise SystemExit(f"unknown engine {name}")


# ---------------------------------------------------------------------------
# Worker


def worker_main(name: str, data: str, nq: int) -> int:
    reply_fd = os.dup(1)
    os.dup2(2, 1)
    reply = os.fdopen(reply_fd, "w", buffering=1)
    directory = pathlib.Path(data)
    base = np.load(directory / "base.npy", mmap_mode="r")
    queries = np.load(directory / "queries.npy")[:nq]
    truth = np.load(directory / "truth.npy")[:nq, :K]
    buckets = [f"{q % 100:02d}" for q in range(nq)]
    workdir = tempfile.mkdtemp(prefix=f"engine-bench-{name}-", dir=bench_data.cache_root())
    try:
        anon = status_bytes("RssAnon")
        start = time.perf_counter()
        search = make(name, base, workdir)
        out = {"ingest_s": time.perf_counter() - start}
        found = [search(q, None) for q in queries]
        found_f = [search(q, b) for q, b in zip(queries, buckets)]
        out["recall"] = recall(found, truth)
        out["found_filtered"] = found_f
        out["memory_mib"] = (status_bytes("RssAnon") - anon) / 2**20
        reply.write(json.dumps(out) + "\n")
        for line in sys.stdin:
            cmd = json.loads(line)
            if cmd["op"] == "quit":
                break
            filtered = cmd["filtered"]
            search(queries[0], buckets[0] if filtered else None)
            done, start = 0, time.perf_counter()
            while done < 5 * nq:
                q = done % nq
                search(queries[q], buckets[q] if filtered else None)
                done += 1
                if done >= 5 and time.perf_counter() - start > QUERY_BUDGET_S:
                    break
            reply.write(json.dumps({"qps": done / (time.perf_counter() - start),
                                    "memory_mib": (status_bytes("RssAnon") - anon) / 2**20})
                        + "\n")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


# ---------------------------------------------------------------------------
# Coordinator


class Worker:
    def __init__(self, name: str, data: pathlib.Path, nq: int):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker", name, "--data",
                                      str(data), "--queries", str(nq)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)

    def read(self) -> dict:
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name} worker died")
        return json.loads(line)

    def call(self, **cmd) -> dict:
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self) -> None:
        try:
            self.proc.stdin.write('{"op": "quit"}\n')
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=300)


def run_size(n: int, engines: list, nq: int, rounds: int) -> dict:
    data = bench_data.power_law(n, DIM)
    base = np.load(data / "base.npy", mmap_mode="r")
    queries = np.load(data / "queries.npy")[:nq]
    truth_f = exact_filtered(base, queries)
    results, workers = {}, {}
    try:
        # Built one after another so that builds do not compete; kept open for timing.
        for name in engines:
            print(f"  {n:,}: building {name}, load {os.getloadavg()[0]:.1f}", file=sys.stderr)
            w = Worker(name, data, nq)
            try:
                out = w.read()
            except RuntimeError as error:
                print(f"  {name}: not run ({error})", file=sys.stderr)
                w.proc.kill()
                results[name] = None
                continue
            out["recall_filtered"] = recall(out.pop("found_filtered"), truth_f)
            results[name], workers[name] = out, w
        names = list(workers)
        runs = {name: {"qps": [], "qps_filtered": []} for name in names}
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                for key, filtered in (("qps", False), ("qps_filtered", True)):
                    out = workers[name].call(op="time", filtered=filtered)
                    runs[name][key].append(out["qps"])
                    results[name]["memory_mib"] = max(results[name]["memory_mib"],
                                                      out["memory_mib"])
            print(f"  {n:,}: round {r + 1}/{rounds}, load {os.getloadavg()[0]:.1f}",
                  file=sys.stderr)
        for name in names:
            for key, values in runs[name].items():
                results[name][key] = statistics.median(values)
                results[name][key + "_runs"] = values
    finally:
        for w in workers.values():
            w.close()
    return {"docs": n, "queries": nq, "rounds": rounds, "load": os.getloadavg()[0],
            "results": results}


def round_ratio(a: dict, b: dict, key: str):
    if not a or not b or not a.get(key + "_runs") or not b.get(key + "_runs"):
        return None
    return statistics.median(x / y for x, y in zip(a[key + "_runs"], b[key + "_runs"]) if y)


def fmt(value, spec) -> str:
    return "-" if value is None else format(value, spec)


def print_table(size: dict) -> None:
    results = size["results"]
    names = list(results)
    print(f"\n{size['docs']:,} documents, 384-d power-law vectors, {size['queries']} sampled "
          f"queries, median of {size['rounds']} rounds; load {size['load']:.1f} on "
          f"{os.cpu_count()} CPUs")
    rows = [("ingest s", "ingest_s", ".1f"), ("recall@10", "recall", ".3f"),
            ("recall@10 1% filter", "recall_filtered", ".3f"), ("q/s", "qps", ",.0f"),
            ("q/s 1% filter", "qps_filtered", ",.0f"), ("memory MiB", "memory_mib", ",.0f")]
    print(f"{'':<20}" + "".join(f"{n:>13}" for n in names))
    for label, key, spec in rows:
        print(f"{label:<20}" + "".join(
            f"{fmt((results[n] or {}).get(key), spec):>13}" for n in names))
    ours_names = [n for n in names if n.startswith("ours") and results[n]]
    peers = [n for n in names if n in PEERS and results[n]]
    if not ours_names or not peers:
        return
    print("per-round q/s ratios, ours / peer (>1: ours faster), unfiltered | 1% filter:")
    print(f"{'':<20}" + "".join(f"{p:>22}" for p in peers))
    for o in ours_names:
        cells = []
        for p in peers:
            a = round_ratio(results[o], results[p], "qps")
            b = round_ratio(results[o], results[p], "qps_filtered")
            cells.append(f"{fmt(a, '.2f')} | {fmt(b, '.2f')}")
        print(f"{o:<20}" + "".join(f"{c:>22}" for c in cells))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", default="100000",
                        help="comma-separated document counts, e.g. 100000,1000000")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--json", default=str(HERE / "results" / "latest-engine.json"))
    parser.add_argument("--worker")
    parser.add_argument("--data")
    args = parser.parse_args()
    if args.worker:
        return worker_main(args.worker, args.data, args.queries)

    sizes = []
    for n in (int(x) for x in args.docs.split(",")):
        sizes.append(run_size(n, args.engines.split(","), args.queries, args.rounds))
        print_table(sizes[-1])
    out = pathlib.Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(sizes, indent=1) + "\n")
    # The tables show what ran; an engine that could not run still fails the run.
    failed = any(result is None for size in sizes for result in size["results"].values())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
