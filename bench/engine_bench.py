"""The engine end to end against embedded databases: the same corpus and queries through
our CoreEngine, LanceDB and Chroma, in one run. Never part of CI or `make test`.

    python bench/engine_bench.py [--docs 5000] [--queries 200]

Corpus: sentences of the Python standard library's docstrings (examples/corpus.py),
embedded once with all-MiniLM-L6-v2 when it is installed (else a hashing embedder, said
so), each with metadata {"area", "bucket"}; "bucket" takes 100 values, so a bucket
filter keeps 1% of the documents. Every engine runs in its own worker process (this
file with --worker), so that its peak memory is its own. Reported per engine:

- ingest: seconds to load the precomputed embeddings and texts (embedding excluded);
- recall@10: unfiltered vector queries against the exact inner-product top 10;
- filtered recall@10: 1%-selective bucket filter against the exact filtered top 10;
- qps: single queries per second, one at a time, unfiltered and filtered;
- hybrid qps: vector + full-text fused queries per second, where the engine has them;
- memory: peak resident memory of the worker above its resident memory after the
  data was loaded, in MiB.

Install the peers with scripts/install-bench-engine-deps. The machine may be shared:
the load average is printed beside the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

K = 10
ENGINES = ("ours", "ours-rescore", "lancedb", "chroma")


# ---------------------------------------------------------------------------
# Data


def build_data(docs: int, queries: int, directory: str) -> dict:
    from corpus import load_embedder, stdlib_sentences  # noqa: PLC0415

    sentences = stdlib_sentences(docs + queries)
    if len(sentences) < docs + queries:
        docs = max(len(sentences) - queries, 1)
    corpus, query_docs = sentences[:docs], sentences[docs:docs + queries]
    for i, doc in enumerate(corpus):
        doc["metadata"]["bucket"] = f"{i % 100:02d}"
    embedder, fallback = load_embedder()
    start = time.perf_counter()
    vectors = embedder.encode([d["text"] for d in corpus])
    query_vectors = embedder.encode([d["text"] for d in query_docs])
    embed_s = time.perf_counter() - start
    np.save(os.path.join(directory, "vectors.npy"), vectors)
    np.save(os.path.join(directory, "queries.npy"), query_vectors)
    with open(os.path.join(directory, "corpus.json"), "w") as out:
        json.dump({"documents": corpus, "queries": [d["text"] for d in query_docs]}, out)
    return {"embedder": embedder.name, "fallback": fallback, "docs": len(corpus),
            "queries": len(query_docs), "dim": int(vectors.shape[1]), "embed_s": embed_s}


def exact_top(vectors: np.ndarray, queries: np.ndarray, allowed: np.ndarray | None) -> list:
    scores = queries @ vectors.T
    if allowed is not None:
        scores[:, ~allowed] = -np.inf
    order = np.argsort(-scores, axis=1, kind="stable")[:, :K]
    return [[i for i in row if np.isfinite(scores[q, i])] for q, row in enumerate(order)]


def recall(found: list, truth: list) -> float:
    hits = sum(len(set(f[:K]) & set(t)) for f, t in zip(found, truth))
    total = sum(len(t) for t in truth)
    return hits / total if total else 1.0


# ---------------------------------------------------------------------------
# Engines: each returns (ingest seconds, search function, filtered search, hybrid or None)


def run_ours(docs, vectors, workdir, rescore=False):
    import _spindrel  # noqa: PLC0415

    engine = _spindrel.CoreEngine()
    start = time.perf_counter()
    if rescore:
        # Quantized candidates rescored with the full-precision vectors.
        engine.create_index_with_options(json.dumps({
            "index_id": "docs", "index_key": "docs", "client_id_hash": "bench", "name": "docs",
            "model": "bench", "provider": "bench", "task": "bench", "route_profile": "bench",
            "storage_profile": "bench", "vector_dim": int(vectors.shape[1]), "bit_width": 4,
            "ann": None, "rescore": {"mode": "original"}}))
    else:
        engine.create_index("docs", vectors.shape[1], 4)
    plan_json = engine.prepare_text_upsert("docs", json.dumps(docs), True, True, 900)
    plan = json.loads(plan_json)
    row_of = {d["document_id"]: i for i, d in enumerate(docs)}
    rows = [row_of[c["document_id"]] for c in plan["chunks_to_embed"]]
    engine.apply_text_upsert_array(plan_json, np.ascontiguousarray(vectors[rows]), 0.0)
    ingest_s = time.perf_counter() - start

    def search(query, text, bucket):
        filter_json = None if bucket is None else json.dumps({"bucket": bucket})
        out = json.loads(engine.query_vector_array("docs", query, K, filter_json))
        return [h["document_id"] for h in out["hits"]]

    def hybrid(query, text):
        plan = engine.prepare_query_text(text, "hybrid")
        out = json.loads(engine.search_embedded_text_array("docs", plan, query, K, None))
        return [h["document_id"] for h in out["hits"]]

    return ingest_s, search, hybrid


def run_lancedb(docs, vectors, workdir):
    import lancedb  # noqa: PLC0415
    import pyarrow as pa  # noqa: PLC0415

    start = time.perf_counter()
    db = lancedb.connect(os.path.join(workdir, "lance"))
    dim = vectors.shape[1]
    table = db.create_table("docs", pa.table({
        "id": [d["document_id"] for d in docs],
        "text": [d["text"] for d in docs],
        "bucket": [d["metadata"]["bucket"] for d in docs],
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors.ravel()), dim),
    }))
    table.create_scalar_index("bucket")
    ingest_s = time.perf_counter() - start
    fts_ready = True
    try:
        table.create_fts_index("text")
    except Exception as error:  # full-text index unavailable in this build
        print(f"lancedb: no full-text index ({error})", file=sys.stderr)
        fts_ready = False

    def search(query, text, bucket):
        q = table.search(query).metric("dot").limit(K).select(["id"])
        if bucket is not None:
            q = q.where(f"bucket = '{bucket}'", prefilter=True)
        return q.to_arrow().column("id").to_pylist()

    def hybrid(query, text):
        q = table.search(query_type="hybrid").vector(query).text(text).limit(K).select(["id"])
        return q.to_arrow().column("id").to_pylist()

    return ingest_s, search, hybrid if fts_ready else None


def run_chroma(docs, vectors, workdir):
    os.environ["ANONYMIZED_TELEMETRY"] = "False"  # nothing leaves this machine
    import chromadb  # noqa: PLC0415
    from chromadb.config import Settings  # noqa: PLC0415

    start = time.perf_counter()
    client = chromadb.PersistentClient(path=os.path.join(workdir, "chroma"),
                                       settings=Settings(anonymized_telemetry=False))
    collection = client.create_collection("docs", metadata={"hnsw:space": "ip"},
                                          embedding_function=None)
    step = 4000
    for lo in range(0, len(docs), step):
        part = docs[lo:lo + step]
        collection.add(ids=[d["document_id"] for d in part],
                       embeddings=vectors[lo:lo + step],
                       documents=[d["text"] for d in part],
                       metadatas=[d["metadata"] for d in part])
    ingest_s = time.perf_counter() - start

    def search(query, text, bucket):
        where = None if bucket is None else {"bucket": bucket}
        out = collection.query(query_embeddings=[query], n_results=K, where=where,
                               include=[])
        return out["ids"][0]

    return ingest_s, search, None


# ---------------------------------------------------------------------------
# Worker


def status_mib(field: str) -> float:
    """VmRSS (resident now) or VmHWM (peak since exec) of this process, in MiB. Not
    getrusage: its peak carries over from the parent across fork and exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def timed_qps(function, items, budget_s: float = 3.0) -> float:
    count, start = 0, time.perf_counter()
    while True:
        for item in items:
            function(*item)
            count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= budget_s or count >= 20 * len(items):
            return count / elapsed


def worker(name: str, directory: str) -> dict:
    vectors = np.load(os.path.join(directory, "vectors.npy"))
    queries = np.load(os.path.join(directory, "queries.npy"))
    with open(os.path.join(directory, "corpus.json")) as src:
        data = json.load(src)
    docs, texts = data["documents"], data["queries"]
    baseline = status_mib("VmRSS")
    workdir = tempfile.mkdtemp(prefix=f"engine-bench-{name}-")
    try:
        run = {"ours": run_ours,
               "ours-rescore": lambda *a: run_ours(*a, rescore=True),
               "lancedb": run_lancedb, "chroma": run_chroma}[name]
        ingest_s, search, hybrid = run(docs, vectors, workdir)
        ids = [d["document_id"] for d in docs]
        buckets = [f"{q % 100:02d}" for q in range(len(queries))]
        found = [search(q, t, None) for q, t in zip(queries, texts)]
        found_f = [search(q, t, b) for q, t, b in zip(queries, texts, buckets)]
        truth = exact_top(vectors, queries, None)
        index_of = {d: i for i, d in enumerate(ids)}
        bucket_of = np.array([d["metadata"]["bucket"] for d in docs])
        truth_f = [exact_top(vectors, queries[q:q + 1], bucket_of == b)[0]
                   for q, b in enumerate(buckets)]
        result = {
            "ingest_s": ingest_s,
            "recall": recall([[index_of[x] for x in f] for f in found], truth),
            "recall_filtered": recall([[index_of[x] for x in f] for f in found_f], truth_f),
            "qps": timed_qps(search, [(q, t, None) for q, t in zip(queries, texts)]),
            "qps_filtered": timed_qps(search, list(zip(queries, texts, buckets))),
            "hybrid_qps": timed_qps(hybrid, list(zip(queries, texts))) if hybrid else None,
        }
        result["memory_mib"] = status_mib("VmHWM") - baseline
        return result
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Coordinator


def fmt(value, spec):
    return "n/a" if value is None else format(value, spec)


def ratio(ours, theirs, higher_is_better: bool):
    if ours is None or theirs is None or ours == 0 or theirs == 0:
        return "n/a"
    return f"{(ours / theirs) if higher_is_better else (theirs / ours):.2f}x"


def print_table(meta: dict, results: dict) -> None:
    print(f"\ncorpus: {meta['docs']} sentences, {meta['queries']} queries, {meta['dim']} "
          f"dimensions, embedder {meta['embedder']}"
          + (f" (fallback: {meta['fallback']})" if meta["fallback"] else "")
          + f"; embedding took {meta['embed_s']:.1f} s")
    print(f"load average while running: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    rows = [
        ("ingest s", "ingest_s", ".3f", False),
        ("recall@10", "recall", ".3f", True),
        ("recall@10 1% filter", "recall_filtered", ".3f", True),
        ("qps", "qps", ".0f", True),
        ("qps 1% filter", "qps_filtered", ".0f", True),
        ("hybrid qps", "hybrid_qps", ".0f", True),
        ("memory MiB", "memory_mib", ".1f", False),
    ]
    peers = [e for e in ("lancedb", "chroma") if e in results]
    header = f"{'':<22}" + "".join(f"{e:>13}" for e in results)
    header += "".join(f"{'ours/' + p:>16}" for p in peers)
    print(header)
    for label, key, spec, higher in rows:
        line = f"{label:<22}"
        for name in results:
            line += f"{fmt(results[name].get(key) if results[name] else None, spec):>13}"
        ours = (results.get("ours") or {}).get(key)
        for peer in peers:
            theirs = (results[peer] or {}).get(key)
            line += f"{ratio(ours, theirs, higher):>16}"
        print(line)
    print("ours: 4-bit quantized scan; ours-rescore: the same, candidates rescored with full-"
          "precision vectors;\nlancedb: exact flat scan (no vector index), scalar index on "
          "bucket, full-text index for hybrid;\nchroma: HNSW, inner product, no hybrid search"
          "\nratios: plain ours against each peer (>1 is better for us; times and memory "
          "inverted)")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=3000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--worker")
    parser.add_argument("--data")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.data)))
        return 0

    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    directory = tempfile.mkdtemp(prefix="engine-bench-data-")
    try:
        meta = build_data(args.docs, args.queries, directory)
        results = {}
        for name in args.engines.split(","):
            proc = subprocess.run([sys.executable, __file__, "--worker", name, "--data",
                                   directory], capture_output=True, text=True)
            if proc.returncode != 0:
                tail = (proc.stderr.strip().splitlines() or ["?"])[-1]
                print(f"{name}: not run ({tail})")
                results[name] = None
                continue
            results[name] = json.loads(proc.stdout.strip().splitlines()[-1])
        print_table(meta, results)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
