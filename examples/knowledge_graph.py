"""A small temporal knowledge graph: people, companies and the episodes they were
learned from, kept on disk in one graph directory, with the demo's embedder
(all-MiniLM-L6-v2 when installed, the hashing embedder otherwise) behind its
semantic index.

A job changes: a later fact supersedes the earlier one through `invalidates`. The
same question is then asked three ways: as things stand now, as they stood in the
world before the change (`as_of_ms`, event time), and as the graph knew them at a
moment before it learned of the change (`known_at_ms`, record time). Then a k-hop
expansion around one person, a semantic search and a name resolution.

    make demo                            # runs quickstart, then this
    python examples/knowledge_graph.py   # with whatever is installed
"""

from __future__ import annotations

import datetime as dt
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _spindrel  # noqa: E402
from corpus import demo_directory, load_embedder  # noqa: E402


def ms(year: int, month: int = 1, day: int = 1) -> int:
    return int(dt.datetime(year, month, day, tzinfo=dt.timezone.utc).timestamp() * 1000)


def day_of(value: int | None) -> str:
    if value is None:
        return "-"
    return dt.datetime.fromtimestamp(value / 1000, dt.timezone.utc).strftime("%Y-%m-%d")


def when(value: int | None) -> str:
    if value is None:
        return "-"
    return dt.datetime.fromtimestamp(value / 1000, dt.timezone.utc).strftime("%H:%M:%S.%f")[:-3]


class GraphEmbedder:
    """The graph's embedder protocol over the demo's embedders: `dimension` and
    `embed(texts, kind)` returning one list of floats per text."""

    def __init__(self, model):
        self.model = model
        self.dimension = model.dim
        self.calls = 0

    def embed(self, texts, kind):
        self.calls += 1
        return self.model.encode(list(texts)).tolist()


PEOPLE = [
    ("ada", "Ada Lovelace", {"role": "engineer", "city": "London"}),
    ("grace", "Grace Hopper", {"role": "compiler designer", "city": "New York"}),
    ("alan", "Alan Turing", {"role": "mathematician", "city": "Manchester"}),
    ("edsger", "Edsger Dijkstra", {"role": "professor", "city": "Austin"}),
]
COMPANIES = [
    ("acme", "Acme Analytics, a data warehouse company", {"founded": 2009}),
    ("bolt", "Bolt Compilers, a company that builds programming language toolchains",
     {"founded": 2016}),
    ("cogs", "Cogs Robotics, a maker of warehouse robots", {"founded": 2012}),
]


def table(title: str, header: list[str], rows: list[list[str]]) -> None:
    print(f"\n{title}")
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)] \
        if rows else [len(h) for h in header]
    line = "  " + "  ".join(f"{{:<{w}}}" for w in widths)
    print(line.format(*header))
    print("  " + "  ".join("-" * w for w in widths))
    for row in rows:
        print(line.format(*[str(cell) for cell in row]))
    if not rows:
        print("  (none)")


def fact_rows(facts: list[dict]) -> list[list[str]]:
    return [[f["src"], f["relation"], f["dst"], day_of(f["valid_at"]), day_of(f["invalid_at"]),
             when(f["created_at"]), when(f["expired_at"])] for f in facts]


FACT_HEADER = ["src", "relation", "dst", "valid from", "valid until", "recorded",
               "retired"]


def main() -> None:
    model, fallback_reason = load_embedder()
    if fallback_reason:
        print(f"embedder    {model.name}; all-MiniLM-L6-v2 not used: {fallback_reason}")
    else:
        print(f"embedder    {model.name}, {model.dim} dimensions")
    embedder = GraphEmbedder(model)
    with demo_directory("SPINDREL_DEMO_GRAPH", "spindrel-graph-") as path:
        demo(path, model, embedder)


def build(kg, embedder) -> None:
    start = time.perf_counter()
    for entity_id, label, properties in PEOPLE:
        kg.upsert_entity(entity_id, "person", label, json.dumps(properties))
    for entity_id, label, properties in COMPANIES:
        kg.upsert_entity(entity_id, "company", label, json.dumps(properties))

    hired = kg.add_episode("hr-system", "Ada Lovelace joined Acme Analytics as an engineer.",
                           ms(2019, 3, 1), mentions=["ada", "acme"])
    job1 = kg.add_fact("ada", "works_at", "acme", "Ada Lovelace works at Acme Analytics",
                       episodes=[hired], valid_at=ms(2019, 3, 1))
    kg.add_fact("grace", "works_at", "bolt", "Grace Hopper works at Bolt Compilers",
                valid_at=ms(2017, 6, 1))
    kg.add_fact("alan", "works_at", "cogs", "Alan Turing works at Cogs Robotics",
                valid_at=ms(2014, 9, 1))
    kg.add_fact("ada", "mentored_by", "grace", "Grace Hopper mentored Ada Lovelace",
                valid_at=ms(2018, 1, 1))
    kg.add_fact("grace", "collaborates_with", "edsger",
                "Grace Hopper and Edsger Dijkstra work together on compilers",
                valid_at=ms(2020, 1, 1))
    kg.add_fact("acme", "partners_with", "cogs", "Acme Analytics partners with Cogs Robotics",
                valid_at=ms(2021, 5, 1))

    # A moment between what the graph knew before and the move it then learns of.
    time.sleep(0.01)
    moved = kg.add_episode("news", "Ada Lovelace left Acme and joined Bolt Compilers in 2023.",
                           ms(2023, 6, 1), mentions=["ada", "acme", "bolt"])
    kg.add_fact("ada", "works_at", "bolt", "Ada Lovelace works at Bolt Compilers",
                episodes=[moved], valid_at=ms(2023, 6, 1), invalidates=[job1])
    kg.upsert_entity("ada", "person", "Ada Lovelace",
                     json.dumps({"role": "compiler engineer", "city": "London"}),
                     property_sources=json.dumps({"role": moved}))
    built_ms = (time.perf_counter() - start) * 1000
    stats = kg.stats()
    print(f"built       {stats['entities']} entities, {stats['facts']} facts, "
          f"{stats['indexed_documents']} indexed documents in {built_ms:.0f} ms "
          f"({embedder.calls} embedder calls)")


def demo(path: str, model, embedder) -> None:
    kg = _spindrel.graph.TemporalKnowledgeGraph(path, vector_dim=model.dim, embedder=embedder)
    print(f"graph       {path}")
    if kg.stats()["facts"]:
        # A kept directory from an earlier run: the graph is asked as it stands.
        stats = kg.stats()
        print(f"reopened    {stats['entities']} entities, {stats['facts']} facts, "
              f"built by an earlier run")
    else:
        build(kg, embedder)

    # What the graph knew just before it learned of the move.
    moved_to_bolt = next(f for f in kg.history("ada")
                         if f["relation"] == "works_at" and f["dst"] == "bolt")
    before_learning = moved_to_bolt["created_at"] - 1

    table("every fact about Ada, oldest record first (history)", FACT_HEADER,
          fact_rows(kg.history("ada")))

    question = "Where does Ada work?"
    asks = [
        ("now", {}),
        ("in the world on 2021-01-01 (as_of_ms)", {"as_of_ms": ms(2021)}),
        (f"as the graph knew it at {when(before_learning)} (known_at_ms)",
         {"as_of_ms": int(time.time() * 1000), "known_at_ms": before_learning}),
    ]
    rows = []
    for label, scope in asks:
        jobs = kg.neighbors("ada", "out", relation="works_at", **scope)
        rows.append([label, ", ".join(kg.get_entity(f["dst"])["label"].split(",")[0]
                                      for f in jobs) or "-"])
    table(question, ["asked", "answer"], rows)

    table("Ada's role over time (entity_property_history)",
          ["value", "recorded", "retired", "source episode"],
          [[v["value"], when(v["created_at"]), when(v["expired_at"]), v["episode_id"] or "-"]
           for v in kg.entity_property_history("ada", "role")])

    sub = kg.k_hop(["ada"], k=2, direction="both")
    table("two hops around Ada, now (k_hop)", ["entity", "type", "label"],
          [[e["id"], e["type"], e["label"]] for e in sub["entities"]])
    table("facts followed", FACT_HEADER[:4], [r[:4] for r in fact_rows(sub["facts"])])
    sub = kg.k_hop(["ada"], k=2, direction="both", as_of_ms=ms(2021))
    print(f"  on 2021-01-01 the same two hops reach: "
          f"{', '.join(e['id'] for e in sub['entities'])}")

    print("\nscores: reciprocal-rank fusion of vector and BM25 (the graph indexes text)")
    query = "a company that makes programming tools"
    start = time.perf_counter()
    found = kg.semantic_entities(query, k=3, entity_type="company")
    search_ms = (time.perf_counter() - start) * 1000
    table(f"semantic_entities({query!r}, entity_type='company'): {search_ms:.1f} ms",
          ["score", "id", "label"], [[f"{s:.4f}", e["id"], e["label"]] for s, e in found])

    query = "where does Ada Lovelace work"
    found = kg.semantic_facts(query, k=2, relation="works_at")
    table(f"semantic_facts({query!r}, relation='works_at'), now", ["score", "fact",
                                                                   "valid from"],
          [[f"{s:.4f}", f["fact"], day_of(f["valid_at"])] for s, f in found])
    found = kg.semantic_facts(query, k=2, relation="works_at", all_time=True)
    table("the same over all time (the retired fact included)",
          ["score", "fact", "valid from", "valid until"],
          [[f"{s:.4f}", f["fact"], day_of(f["valid_at"]), day_of(f["invalid_at"])]
           for s, f in found])

    found = kg.resolve_entity("Lovelace", k=2)
    table("resolve_entity('Lovelace')", ["score", "id", "type", "properties"],
          [[f"{s:.4f}", e["id"], e["type"], e["properties"]] for s, e in found])

    sub = kg.search_subgraph("robots and warehouses", k=2, hops=1)
    table("search_subgraph('robots and warehouses', k=2, hops=1): seeds",
          ["seed", "score"], [[s, f"{score:.4f}"] for s, score in sub["seeds"]])
    print(f"  expanded to {len(sub['entities'])} entities and {len(sub['facts'])} facts")
    kg.persist()


if __name__ == "__main__":
    main()
