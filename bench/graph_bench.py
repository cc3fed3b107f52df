"""The knowledge graph at scale: ingest, k-hop traversal, semantic search and the
semantic index rebuild. Never part of CI or `make test`.

    python bench/graph_bench.py            # 20k entities / 40k facts
    python bench/graph_bench.py --full     # 100k entities / 200k facts
    python bench/graph_bench.py --entities N --facts M

Graph: entities with 384-d unit vectors (`upsert_entity_vec`), facts with 384-d vectors
(`add_fact_vec`) whose endpoints follow a power law (endpoint i drawn with weight
1/(i+1)^0.9, so a few hubs carry many facts and most entities few); one fact in ten is
later superseded through `invalidates`, so that the Current and the as_of scopes differ.

Reported, in one table:
- ingest: entity and fact upserts per second (each a topology transaction plus an index
  write under the graph's dirty-marker protocol);
- k_hop p50/p99 for k = 1, 2, 3 from uniformly drawn seeds, in the Current scope and in
  an as_of_ms scope, each beside a recursive CTE over the same SQLite file that finds the
  same entity set (the floor: plain SQL on the same indexes, no row mapping, no scope
  re-check in memory); the ratio ours / CTE;
- semantic_entities p50 with a precomputed embedding and with a text query through the
  hashing embedder (its embedding time included);
- reindex: the full rebuild of the semantic index from the topology rows.
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import sqlite3
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))

import _spindrel  # noqa: E402
from corpus import HashingEmbedder  # noqa: E402

DIM = 384


class TextEmbedder:
    def __init__(self):
        self.model = HashingEmbedder(DIM)
        self.dimension = DIM

    def embed(self, texts, kind):
        return self.model.encode(list(texts)).tolist()


def unit_rows(rng, n):
    v = rng.standard_normal((n, DIM)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def percentiles(samples_ms):
    a = np.asarray(samples_ms)
    return float(np.percentile(a, 50)), float(np.percentile(a, 99))


def cte_reach(conn, seed, k, as_of):
    """Entity ids within k hops of `seed` in either direction, over facts visible in
    the scope, ends visible too: the same set k_hop returns without a predicate."""
    if as_of is None:
        fact_ok = "f.expired_at IS NULL AND f.invalid_at IS NULL"
        ent_ok = "e.expired_at IS NULL AND e.invalid_at IS NULL"
    else:
        fact_ok = ("(f.valid_at IS NULL OR f.valid_at <= :t) AND "
                   "(f.invalid_at IS NULL OR f.invalid_at > :t)")
        ent_ok = ("(e.valid_at IS NULL OR e.valid_at <= :t) AND "
                  "(e.invalid_at IS NULL OR e.invalid_at > :t)")
    sql = f"""
    WITH RECURSIVE reach(id, depth) AS (
      SELECT :seed, 0
      UNION
      SELECT f.dst, r.depth + 1 FROM reach r JOIN facts f ON f.src = r.id
        WHERE r.depth < :k AND {fact_ok}
      UNION
      SELECT f.src, r.depth + 1 FROM reach r JOIN facts f ON f.dst = r.id
        WHERE r.depth < :k AND {fact_ok}
    )
    SELECT e.id, e.type, e.label, e.properties FROM entities e
      WHERE e.id IN (SELECT id FROM reach) AND {ent_ok}
    """
    return conn.execute(sql, {"seed": seed, "k": k, "t": as_of}).fetchall()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true", help="100k entities, 200k facts")
    parser.add_argument("--entities", type=int, default=None)
    parser.add_argument("--facts", type=int, default=None)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    n_entities = args.entities or (100_000 if args.full else 20_000)
    n_facts = args.facts or 2 * n_entities
    rng = np.random.default_rng(7)

    path = pathlib.Path(tempfile.mkdtemp(prefix="spindrel-graph-bench-"))
    kg = _spindrel.graph.TemporalKnowledgeGraph(str(path), vector_dim=DIM,
                                                embedder=TextEmbedder())
    vectors = unit_rows(rng, n_entities)
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"]
    start = time.perf_counter()
    for i in range(n_entities):
        label = f"{words[i % 8]} {words[(i // 8) % 8]} entity {i}"
        kg.upsert_entity_vec(f"n{i:06d}", "thing" if i % 3 else "person", label,
                             vectors[i].tolist(), None, 1000)
    entity_s = time.perf_counter() - start

    weights = 1.0 / np.arange(1, n_entities + 1) ** 0.9
    weights /= weights.sum()
    src = rng.choice(n_entities, size=n_facts, p=weights)
    dst = rng.choice(n_entities, size=n_facts, p=weights)
    fvectors = unit_rows(rng, 1024)
    start = time.perf_counter()
    previous = None
    for i in range(n_facts):
        invalidates = [previous] if (i % 10 == 0 and previous is not None) else []
        previous = kg.add_fact_vec(f"n{src[i]:06d}", "rel", f"n{dst[i]:06d}", f"fact {i}",
                                   fvectors[i % 1024].tolist(), None, [], 1000 + i,
                                   invalidates, f"f{i:07d}")
    fact_s = time.perf_counter() - start
    as_of = 1000 + n_facts // 2

    conn = sqlite3.connect(str(path / "topology.sqlite3"))
    seeds = [f"n{s:06d}" for s in rng.integers(0, n_entities, size=args.queries)]
    rows = []
    for k in (1, 2, 3):
        for label, scope, t in (("current", {}, None), ("as_of", {"as_of_ms": as_of}, as_of)):
            ours, floor = [], []
            for seed in seeds:
                t0 = time.perf_counter()
                sub = kg.k_hop([seed], k, "both", **scope)
                ours.append((time.perf_counter() - t0) * 1000)
                t0 = time.perf_counter()
                reached = cte_reach(conn, seed, k, t)
                floor.append((time.perf_counter() - t0) * 1000)
                if k == 1 and len(reached) != len(sub["entities"]):
                    print(f"  warning: {seed} k=1 {label}: CTE {len(reached)} entities, "
                          f"k_hop {len(sub['entities'])}")
            o50, o99 = percentiles(ours)
            c50, c99 = percentiles(floor)
            rows.append((f"k_hop k={k} {label}", f"p50 {o50:.2f} ms  p99 {o99:.2f} ms",
                         f"CTE p50 {c50:.2f} ms  p99 {c99:.2f} ms", f"{o50 / c50:.2f}x"))

    queries = unit_rows(rng, 50)
    lat = []
    for q in queries:
        t0 = time.perf_counter()
        kg.semantic_entities(embedding=q.tolist(), k=10)
        lat.append((time.perf_counter() - t0) * 1000)
    e50, e99 = percentiles(lat)
    lat = []
    for i in range(50):
        t0 = time.perf_counter()
        kg.semantic_entities(f"{words[i % 8]} {words[(i * 3) % 8]} entity", k=10)
        lat.append((time.perf_counter() - t0) * 1000)
    t50, t99 = percentiles(lat)
    t0 = time.perf_counter()
    counts = kg.reindex()
    reindex_s = time.perf_counter() - t0

    print(f"\ngraph bench: {n_entities} entities, {n_facts} facts, {DIM}-d vectors, "
          f"power-law endpoints; {args.queries} seeds per k_hop row")
    table = [
        ("ingest upsert_entity_vec", f"{n_entities / entity_s:,.0f} /s", f"{entity_s:.1f} s", ""),
        ("ingest add_fact_vec", f"{n_facts / fact_s:,.0f} /s", f"{fact_s:.1f} s", ""),
        *rows,
        ("semantic_entities embedding k=10", f"p50 {e50:.2f} ms  p99 {e99:.2f} ms", "", ""),
        ("semantic_entities text k=10", f"p50 {t50:.2f} ms  p99 {t99:.2f} ms",
         "hashing embedder", ""),
        ("reindex", f"{reindex_s:.1f} s",
         f"{counts['reindexed_entities']} entities, {counts['reindexed_facts']} facts", ""),
    ]
    widths = [max(len(r[i]) for r in table) for i in range(4)]
    for r in table:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)))
    conn.close()
    del kg  # closes the store before its directory goes
    shutil.rmtree(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
