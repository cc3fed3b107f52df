"""Lexical (BM25) and hybrid search of the engine against SQLite FTS5's bm25() on the same
corpus, one thread. Never part of CI or `make test`.

    python bench/lexical_bench.py [--docs 100000] [--queries 300] [--json PATH]

Corpus: the WordNet glosses bench_data.py uses (Debian's wordnet-base), deduplicated and
shuffled the same way, so that the all-MiniLM-L6-v2 embeddings bench_data.py caches
under ~/.cache/spindrel-bench/minilm-wordnet line up with them; the first --docs glosses
are the documents, one chunk each. Without that cache a hashing embedder stands in
(said so), which only changes what the hybrid figure's vector half costs.

Queries:
- short: 2 to 4 words drawn from a random document (letters only, at least 3 long);
- long: the held-out glosses whole (words of a sentence, common ones included).
FTS5 gets the same words quoted and joined by OR (its default is AND; ours matches any
term), ordered by bm25() with LIMIT 10. Both tokenizers lower-case and split on
non-alphanumerics without stemming, but ours keeps "e-mail" or "1.2" whole and the two
BM25 formulas differ in detail (k1, b, idf), so the top-10 overlap is reported as found.

Reported: build seconds (ours: plan and apply, which also quantizes and stores the
vectors; FTS5: inserts in one transaction then 'optimize'), queries per second on one
CPU (the process pins itself before the module starts its thread pool), per second of
wall clock and per second of CPU time, the mean top-10 overlap |ours & fts5| / 10 and
how often the first hit is the same; hybrid: our BM25 + vector fused query per second
with the query's cached embedding (no embedding time counted).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import sqlite3
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))

K = 10
WORD = re.compile(r"[a-z0-9]+")


def pin_one_cpu() -> int:
    """Run on one CPU from here on; before _spindrel loads, so its pool has one thread."""
    cpu = sorted(os.sched_getaffinity(0))[-1]
    os.sched_setaffinity(0, {cpu})
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = "1"
    return cpu


# ---------------------------------------------------------------------------
# Data


def load_corpus(docs: int) -> tuple[list[str], list[str], np.ndarray, np.ndarray, str]:
    """Documents, held-out query texts and their embeddings, and the embedder's name."""
    import bench_data  # noqa: PLC0415

    texts = list(dict.fromkeys(bench_data._wordnet_glosses()))
    if len(texts) < docs + bench_data.N_QUERIES:
        texts = list(dict.fromkeys(texts + bench_data._stdlib_docstrings()))
    order = np.random.default_rng(11).permutation(len(texts))
    texts = [texts[i] for i in order]
    held_out = texts[-bench_data.N_QUERIES:]
    corpus = texts[:min(docs, len(texts) - bench_data.N_QUERIES)]

    cache = bench_data.cache_root() / "minilm-wordnet"
    if (cache / "base.npy").exists() and (cache / "queries.npy").exists():
        base = np.load(cache / "base.npy", mmap_mode="r")
        queries = np.load(cache / "queries.npy")
        if base.shape[0] + queries.shape[0] == len(texts):
            return (corpus, held_out, np.ascontiguousarray(base[:len(corpus)]), queries,
                    "all-MiniLM-L6-v2 (cached)")
    from corpus import HashingEmbedder  # noqa: PLC0415

    embedder = HashingEmbedder()
    return (corpus, held_out, embedder.encode(corpus), embedder.encode(held_out),
            "hashing (no MiniLM cache; run make bench once to build it)")


def short_queries(corpus: list[str], count: int, seed: int = 5) -> list[str]:
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        words = [w for w in re.findall(r"[a-z]+", corpus[rng.integers(len(corpus))].lower())
                 if len(w) >= 3]
        words = list(dict.fromkeys(words))
        if len(words) < 2:
            continue
        take = min(len(words), int(rng.integers(2, 5)))
        out.append(" ".join(words[i] for i in sorted(rng.choice(len(words), take, False))))
    return out


def fts_match(text: str) -> str:
    return " OR ".join(f'"{w}"' for w in dict.fromkeys(WORD.findall(text.lower())))


# ---------------------------------------------------------------------------
# Engines


def build_ours(corpus: list[str], vectors: np.ndarray):
    import _spindrel  # noqa: PLC0415

    engine = _spindrel.CoreEngine()
    docs = [{"document_id": f"d{i}", "text": t, "metadata": {}} for i, t in enumerate(corpus)]
    start = time.perf_counter()
    engine.create_index("docs", int(vectors.shape[1]), 4)
    plan_json = engine.prepare_text_upsert("docs", json.dumps(docs), True, True, 900)
    plan_s = time.perf_counter() - start
    plan = json.loads(plan_json)
    rows = [int(c["document_id"][1:]) for c in plan["chunks_to_embed"]]
    engine.apply_text_upsert_array(plan_json, np.ascontiguousarray(vectors[rows]), 0.0)
    build_s = time.perf_counter() - start

    def lexical(text):
        out = engine.search_embedded_text("docs", engine.prepare_query_text(text, "lexical"),
                                          None, K, None)
        return [int(h["document_id"][1:]) for h in json.loads(out)["hits"]]

    def hybrid(text, vector):
        out = engine.search_embedded_text_array(
            "docs", engine.prepare_query_text(text, "hybrid"), vector, K, None)
        return [int(h["document_id"][1:]) for h in json.loads(out)["hits"]]

    return {"build_s": build_s, "plan_s": plan_s}, lexical, hybrid


def build_fts5(corpus: list[str]):
    db = sqlite3.connect(":memory:")
    start = time.perf_counter()
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    with db:
        db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                       ((i, t) for i, t in enumerate(corpus)))
    db.execute("INSERT INTO docs(docs) VALUES ('optimize')")
    build_s = time.perf_counter() - start
    sql = f"SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT {K}"

    def lexical(text):
        match = fts_match(text)
        return [r[0] for r in db.execute(sql, (match,))] if match else []

    return {"build_s": build_s}, lexical


# ---------------------------------------------------------------------------
# Measures


def run_for(function, items, budget_s: float, max_count: int) -> tuple[int, float, float]:
    """Passes over all items until the budget or the count is spent: the count run,
    the wall seconds and the CPU seconds."""
    count, wall, cpu = 0, time.perf_counter(), time.process_time()
    while True:
        for item in items:
            function(*item)
            count += 1
        elapsed = time.perf_counter() - wall
        if elapsed >= budget_s or count >= max_count:
            return count, elapsed, time.process_time() - cpu


def rates(count: int, wall: float, cpu: float) -> dict:
    return {"qps": count / wall, "qps_cpu": count / max(cpu, 1e-9), "queries_run": count}


def timed(function, items, budget_s: float) -> dict:
    """Wall and CPU-time rates over the items within the budget."""
    return rates(*run_for(function, items, budget_s, 20 * len(items)))


def timed_alternately(functions, items, budget_s: float, rounds: int = 5) -> list[dict]:
    """As `timed` for each function, in rounds that take turns, so that a change of
    load on the machine hits all of them alike."""
    totals = [[0, 0.0, 0.0] for _ in functions]
    for _ in range(rounds):
        for total, function in zip(totals, functions):
            ran = run_for(function, items, budget_s / rounds, 20 * len(items) // rounds)
            for i, value in enumerate(ran):
                total[i] += value
    return [rates(*total) for total in totals]


def agreement(ours: list[list[int]], theirs: list[list[int]]) -> dict:
    overlap = [len(set(a[:K]) & set(b[:K])) / K for a, b in zip(ours, theirs) if b]
    first = [a[:1] == b[:1] for a, b in zip(ours, theirs) if b]
    return {"top10_overlap": float(np.mean(overlap)) if overlap else None,
            "top1_same": float(np.mean(first)) if first else None,
            "queries_compared": len(overlap),
            "fts5_full_top10": sum(len(b) == K for b in theirs)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--budget", type=float, default=3.0, help="seconds per timed rate")
    parser.add_argument("--json", default=str(HERE / "results" / "latest-lexical.json"))
    args = parser.parse_args()

    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"uptime: {uptime}")
    cpu = pin_one_cpu()
    corpus, held_out, vectors, query_vectors, embedder = load_corpus(args.docs)
    shorts = short_queries(corpus, args.queries)
    longs = held_out[:args.queries]
    long_vectors = query_vectors[:len(longs)]

    ours_meta, ours_lexical, ours_hybrid = build_ours(corpus, vectors)
    fts_meta, fts_lexical = build_fts5(corpus)

    results = {"ours": dict(ours_meta), "fts5": dict(fts_meta)}
    for label, queries in (("short", shorts), ("long", longs)):
        found_ours = [ours_lexical(q) for q in queries]
        found_fts = [fts_lexical(q) for q in queries]
        results[f"agreement_{label}"] = agreement(found_ours, found_fts)
        items = [(q,) for q in queries]
        results["ours"][label], results["fts5"][label] = timed_alternately(
            [ours_lexical, fts_lexical], items, args.budget)
    results["ours"]["hybrid"] = timed(ours_hybrid, list(zip(longs, long_vectors)), args.budget)

    load_after = os.getloadavg()
    report = {
        "bench": "lexical", "uptime_before": uptime, "load_after": load_after,
        "cpus": os.cpu_count(), "pinned_cpu": cpu, "sqlite": sqlite3.sqlite_version,
        "docs": len(corpus), "queries": args.queries, "embedder": embedder,
        "dim": int(vectors.shape[1]), "results": results,
        "sample_queries": {"short": shorts[:5], "long": longs[:3]},
    }
    print_table(report)
    out = pathlib.Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1) + "\n")
    print(f"written {out}")
    return 0


def print_table(report: dict) -> None:
    r = report["results"]
    ours, fts = r["ours"], r["fts5"]
    print(f"\ncorpus: {report['docs']} WordNet glosses, {report['queries']} queries per set, "
          f"one CPU (#{report['pinned_cpu']}), SQLite {report['sqlite']}; hybrid vectors: "
          f"{report['embedder']}, {report['dim']} dims")
    print(f"load average after: {' '.join(f'{x:.1f}' for x in report['load_after'])} "
          f"on {report['cpus']} CPUs")
    print(f"{'':<34}{'ours':>10}{'fts5':>10}{'ours/fts5':>11}")
    print(f"{'build s':<34}{ours['build_s']:>10.2f}{fts['build_s']:>10.2f}"
          f"{fts['build_s'] / ours['build_s']:>10.2f}x")
    for label in ("short", "long"):
        for key, name in (("qps", "q/s wall"), ("qps_cpu", "q/s per CPU s")):
            a, b = ours[label][key], fts[label][key]
            print(f"{f'lexical {label}, {name}':<34}{a:>10.0f}{b:>10.0f}{a / b:>10.2f}x")
    for label in ("short", "long"):
        agree = r[f"agreement_{label}"]
        print(f"{f'top-10 overlap, {label}':<34}{agree['top10_overlap']:>10.3f}")
        print(f"{f'same first hit, {label}':<34}{agree['top1_same']:>10.3f}")
    h = ours["hybrid"]
    print(f"{'hybrid (long), q/s wall':<34}{h['qps']:>10.0f}{'n/a':>10}")
    print(f"{'hybrid (long), q/s per CPU s':<34}{h['qps_cpu']:>10.0f}{'n/a':>10}")
    print(f"ours build: plan {ours['plan_s']:.2f} s of {ours['build_s']:.2f} s (the rest "
          "applies: lexical postings plus 4-bit vectors); fts5: inserts + optimize\n"
          "short: 2-4 words of a document; long: a held-out gloss whole; both OR-matched; "
          "ratios >1 favour ours (build inverted)")


if __name__ == "__main__":
    sys.exit(main())
