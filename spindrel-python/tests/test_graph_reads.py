"""Reads of the knowledge graph: entity reads, property history, k-hop
traversal and semantic search. Rows are written straight into the topology
file (and the index rebuilt from them by a reopen with the dirty marker
raised), so that every read is checked against rows the test chose."""

import gc
import json
import random
import sqlite3
import struct
import subprocess
import sys
import threading
import time

import pytest

from graph_support import HashEmbedder, graph, set_marker

DIM = 8


def unit(seed):
    rng = random.Random(seed)
    v = [rng.uniform(-1, 1) for _ in range(DIM)]
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


def blob(vector):
    return struct.pack(f"<{len(vector)}f", *vector)


class Rows:
    """Writes topology rows behind the graph's back, with chosen times."""

    def __init__(self, path):
        self.path = path
        self.conn = sqlite3.connect(str(path / "topology.sqlite3"))
        self.conn.execute("PRAGMA foreign_keys = ON")

    def entity(self, entity_id, type_="person", label=None, properties=None, valid_at=None,
               invalid_at=None, created_at=1, expired_at=None, vector=None):
        self.conn.execute(
            "INSERT INTO entities (id, type, label, properties, valid_at, invalid_at, "
            "created_at, expired_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (entity_id, type_, label if label is not None else entity_id,
             json.dumps(properties or {}, sort_keys=True, separators=(",", ":")), valid_at,
             invalid_at, created_at, expired_at))
        if vector is not None:
            self.conn.execute("INSERT INTO entity_vectors (entity_id, embedding) VALUES (?, ?)",
                              (entity_id, blob(vector)))
        self.conn.commit()

    def fact(self, fact_id, src, dst, relation="knows", text=None, properties=None,
             valid_at=None, invalid_at=None, created_at=1, expired_at=None, vector=None):
        self.conn.execute(
            "INSERT INTO facts (id, src, relation, dst, fact, properties, episodes, valid_at, "
            "invalid_at, created_at, expired_at) VALUES (?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?)",
            (fact_id, src, relation, dst, text if text is not None else f"{src} {relation} {dst}",
             json.dumps(properties or {}, sort_keys=True, separators=(",", ":")), valid_at,
             invalid_at, created_at, expired_at))
        if vector is not None:
            self.conn.execute("INSERT INTO fact_vectors (fact_id, embedding) VALUES (?, ?)",
                              (fact_id, blob(vector)))
        self.conn.commit()

    def version(self, key, value, created_at, expired_at=None, entity_id="p", episode=None):
        self.conn.execute(
            "INSERT INTO entity_property_versions (entity_id, property_key, value, episode_id, "
            "valid_at, invalid_at, created_at, expired_at) VALUES (?, ?, ?, ?, NULL, NULL, ?, ?)",
            (entity_id, key, value, episode, created_at, expired_at))
        self.conn.commit()

    def sql(self, statement, params=()):
        self.conn.execute(statement, params)
        self.conn.commit()

    def dump(self):
        tables = [row[0] for row in self.conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        return {t: sorted(map(repr, self.conn.execute(f"SELECT * FROM {t}"))) for t in tables}


def reopened(path, **kwargs):
    """The graph reopened with the dirty marker raised: its index is rebuilt
    from the rows."""
    set_marker(path, "1")
    return graph(path, vector_dim=DIM, **kwargs)


@pytest.fixture
def rows(tmp_path):
    graph(tmp_path, vector_dim=DIM)  # creates the schema; closed when collected
    written = Rows(tmp_path)
    yield written
    written.conn.close()


# ---- the five scopes, as a plain model ----

SCOPES = [
    ("current", {}),
    ("strict_now", {"strict_now": True}),
    ("event", {"as_of_ms": 50}),
    ("bitemporal", {"as_of_ms": 50, "known_at_ms": 70}),
    ("all_time", {"all_time": True}),
]


def visible(row, scope):
    valid_at, invalid_at, created_at, expired_at = row
    if scope == "all_time":
        return True
    if scope == "current":
        return invalid_at is None and expired_at is None
    if scope == "strict_now":
        now = int(time.time() * 1000)
        return ((valid_at is None or valid_at <= now) and (invalid_at is None or invalid_at > now)
                and created_at <= now and (expired_at is None or expired_at > now))
    if scope == "event":
        return (valid_at is None or valid_at <= 50) and (invalid_at is None or invalid_at > 50)
    a, k = 50, 70
    if (valid_at is not None and valid_at > a) or created_at > k:
        return False
    if expired_at is not None:
        return expired_at > k
    return invalid_at is None or invalid_at > a


def random_times(rng):
    created = rng.randrange(0, 100)
    return (rng.choice([None, rng.randrange(0, 100)]),
            rng.choice([None, None, rng.randrange(0, 100)]),
            created,
            rng.choice([None, None, created + rng.randrange(0, 100)]))


def model_k_hop(entities, facts, seeds, k, direction, scope, team):
    def admitted(eid):
        return (eid in entities and visible(entities[eid][0], scope)
                and (team is None or entities[eid][1] == team))

    visited = {s for s in seeds if admitted(s)}
    frontier = sorted(visited)
    kept = set()
    for _ in range(k):
        if not frontier:
            break
        inside = set(frontier)
        following = []
        for fid in sorted(facts):
            src, dst, times, fteam = facts[fid]
            touches = ((direction != "in" and src in inside)
                       or (direction != "out" and dst in inside))
            if not touches or not visible(times, scope):
                continue
            if (team is not None and fteam != team) or not admitted(src) or not admitted(dst):
                continue
            for end in (src, dst):
                if end not in visited:
                    visited.add(end)
                    following.append(end)
            kept.add(fid)
        frontier = following
    return sorted(visited), sorted(kept)


def test_entities_neighbors_and_k_hop_agree_with_a_model_in_every_scope(rows, tmp_path):
    rng = random.Random(1212)
    entities, facts = {}, {}
    for i in range(14):
        eid = f"e{i:02d}"
        times = random_times(rng)
        team = rng.choice(["x", "x", "y"])
        rows.entity(eid, type_=rng.choice(["person", "org"]), properties={"team": team},
                    valid_at=times[0], invalid_at=times[1], created_at=times[2],
                    expired_at=times[3])
        entities[eid] = (times, team)
    for i in range(36):
        fid = f"f{i:02d}"
        times = random_times(rng)
        src, dst = rng.choice(sorted(entities)), rng.choice(sorted(entities))
        team = rng.choice(["x", "x", "x", "y"])
        rows.fact(fid, src, dst, properties={"team": team}, valid_at=times[0],
                  invalid_at=times[1], created_at=times[2], expired_at=times[3])
        facts[fid] = (src, dst, times, team)
    g = graph(tmp_path, vector_dim=DIM)  # its open backfills property versions
    before = rows.dump(), g.stats()
    types = dict(rows.conn.execute("SELECT id, type FROM entities"))

    for name, scope_args in SCOPES:
        got = sorted(e["id"] for e in g.entities(**scope_args))
        assert got == sorted(e for e in entities if visible(entities[e][0], name)), name
        got = sorted(e["id"] for e in g.entities(entity_type="org", **scope_args))
        assert got == sorted(e for e in entities
                             if visible(entities[e][0], name) and types[e] == "org"), name
        for eid in sorted(entities)[:6]:
            for direction in ("out", "in", "both"):
                listed = [f["id"] for f in g.neighbors(eid, direction, **scope_args)]
                want = sorted(fid for fid, (src, dst, times, _) in facts.items()
                              if visible(times, name)
                              and ((direction != "in" and src == eid)
                                   or (direction != "out" and dst == eid)))
                assert listed == want, (name, eid, direction)
        for _ in range(8):
            seeds = [rng.choice(sorted(entities)) for _ in range(2)] + ["nobody"]
            k = rng.choice([0, 1, 2, 4])
            direction = rng.choice(["out", "in", "both"])
            team = rng.choice([None, "x"])
            predicate = None if team is None else json.dumps({"team": team})
            sub = g.k_hop(seeds, k, direction, predicate=predicate, **scope_args)
            assert sub["seeds"] == []
            assert ([e["id"] for e in sub["entities"]], [f["id"] for f in sub["facts"]]) == \
                model_k_hop(entities, facts, seeds, k, direction, name, team), \
                (name, seeds, k, direction, team)
    assert (rows.dump(), g.stats()) == before


# ---- worked values ----

def test_property_history(rows, tmp_path):
    rows.entity("p")
    rows.sql("INSERT INTO episodes (id, source, body, occurred_at, created_at) "
             "VALUES ('ep1', 's', 'b', 5, 1)")
    rows.version("city", '"Paris"', 20, expired_at=30, episode="ep1")
    rows.version("city", '"Oslo"', 30, expired_at=30)
    rows.version("city", '{"a":2,"b":1}', 30)
    rows.version("age", "41", 50)
    g = graph(tmp_path, vector_dim=DIM)
    city = g.entity_property_history("p", "city")
    assert [v["value"] for v in city] == ['"Paris"', '"Oslo"', '{"a":2,"b":1}']
    assert city[0] == {"entity_id": "p", "key": "city", "value": '"Paris"', "episode_id": "ep1",
                       "valid_at": None, "invalid_at": None, "created_at": 20, "expired_at": 30}
    assert [v["expired_at"] for v in city] == [30, 30, None]
    assert [v["key"] for v in g.entity_property_history("p")] == ["age", "city", "city", "city"]
    assert g.entity_property_history("p", key="") == []
    assert g.entity_property_history("nobody") == []
    rows.sql("DELETE FROM episodes WHERE id = 'ep1'")
    assert g.entity_property_history("p", "city")[0]["episode_id"] is None
    with pytest.raises(TypeError, match="key"):
        g.entity_property_history("p", 3)


def test_entity_reads(rows, tmp_path):
    g = graph(tmp_path, vector_dim=DIM)
    assert g.stats() == {"entities": 0, "facts": 0, "indexed_documents": 0}
    assert list(g.stats()) == ["entities", "facts", "indexed_documents"]
    rows.entity("alice", properties={"b": 1, "a": 2}, valid_at=10, created_at=5)
    rows.entity("bob", valid_at=10, invalid_at=30, created_at=5, expired_at=40)
    rows.entity("carol", type_="org", valid_at=30, created_at=5)
    rows.fact("f-old", "alice", "bob", created_at=10, invalid_at=25, expired_at=30)
    rows.fact("f-new", "bob", "alice", created_at=30)
    rows.fact("f-self", "alice", "alice", created_at=20)

    assert g.get_entity("nobody") is None
    bob = g.get_entity("bob")
    assert bob == {"id": "bob", "type": "person", "label": "bob", "properties": "{}",
                   "valid_at": 10, "invalid_at": 30, "created_at": 5, "expired_at": 40}
    assert g.get_entity("alice")["properties"] == '{"a":2,"b":1}'

    ids = lambda listed: sorted(e["id"] for e in listed)  # noqa: E731
    assert ids(g.entities()) == ["alice", "carol"]
    assert ids(g.entities(all_time=True)) == ["alice", "bob", "carol"]
    assert ids(g.entities(entity_type="person", all_time=True)) == ["alice", "bob"]
    # valid_at equal to the time is in, invalid_at equal to it is out
    assert ids(g.entities(as_of_ms=30)) == ["alice", "carol"]
    assert ids(g.entities(as_of_ms=29)) == ["alice", "bob"]
    with pytest.raises(ValueError, match="strict_now cannot be combined"):
        g.entities(strict_now=True, as_of_ms=1)
    with pytest.raises(ValueError, match="direction must be out\\|in\\|both, got \"up\""):
        g.neighbors("alice", direction="up", strict_now=True, as_of_ms=1, known_at_ms=2)

    assert [f["id"] for f in g.neighbors("alice")] == ["f-self"]
    assert [f["id"] for f in g.neighbors("alice", "both", all_time=True)] == \
        ["f-new", "f-old", "f-self"]
    assert [f["id"] for f in g.neighbors("alice", "in", relation="likes")] == []
    assert g.neighbors("nobody", "both") == []
    assert [f["id"] for f in g.history("alice")] == ["f-old", "f-self", "f-new"]
    assert g.history("nobody") == []
    assert g.stats() == {"entities": 3, "facts": 3, "indexed_documents": 0}


def test_k_hop_worked_values(rows, tmp_path):
    for eid in "abc":
        rows.entity(eid, properties={"n": None} if eid == "c" else {"tags": ["t"]})
    rows.fact("f-ab", "a", "b")
    rows.fact("f-bc", "b", "c")
    g = graph(tmp_path, vector_dim=DIM)

    def shape(sub):
        return [e["id"] for e in sub["entities"]], [f["id"] for f in sub["facts"]]

    assert shape(g.k_hop(["a"], 1, "out")) == (["a", "b"], ["f-ab"])
    assert shape(g.k_hop(["a"], 2, "out")) == (["a", "b", "c"], ["f-ab", "f-bc"])
    assert shape(g.k_hop(["a"], 5, "out")) == shape(g.k_hop(["a"], 2, "out"))
    assert shape(g.k_hop(["c"], 2, "in")) == (["a", "b", "c"], ["f-ab", "f-bc"])
    assert shape(g.k_hop(["c"], 2, "out")) == (["c"], [])
    assert shape(g.k_hop(["a", "a", "b"], 0)) == (["a", "b"], [])
    assert g.k_hop([], 3) == {"entities": [], "facts": [], "seeds": []}
    assert shape(g.k_hop(["a", "c"], 2, predicate='{"tags": {"$exists": true}}')) == ([], [])
    assert shape(g.k_hop(["a", "c"], 2, predicate='{"n": ""}')) == (["c"], [])
    rows.entity("d")
    rows.fact("f-cd", "c", "d")
    rows.fact("f-da", "d", "a")
    assert shape(g.k_hop(["a"], 5, "both")) == (["a", "b", "c", "d"],
                                               ["f-ab", "f-bc", "f-cd", "f-da"])

    with pytest.raises(TypeError):
        g.k_hop("abc")
    with pytest.raises(OverflowError):
        g.k_hop(["a"], -1)
    with pytest.raises(ValueError, match="direction must be out\\|in\\|both, got \"Out\""):
        g.k_hop(["a"], 1, "Out", predicate="{not json")
    with pytest.raises(ValueError, match="predicate must be JSON"):
        g.k_hop(["a"], 1, predicate="{not json")
    with pytest.raises(ValueError, match="^InvalidArgument: "):
        g.k_hop(["a"], 1, predicate='{"a": {"$near": 1}}')


# ---- semantic search ----

@pytest.fixture
def indexed(rows, tmp_path):
    """Four people and two facts with retained vectors, indexed by a reopen."""
    for i, eid in enumerate(["ann", "ben", "cat", "dan"]):
        rows.entity(eid, properties={"age": 20 + 10 * i}, vector=unit(eid))
    rows.entity("acme", type_="company", vector=unit("acme"))
    rows.fact("f-work", "ann", "acme", relation="works_at", text="ann works at acme",
              vector=unit("f-work"))
    rows.fact("f-know", "ben", "cat", text="ben knows cat", vector=unit("f-know"))
    return rows


def test_a_text_of_many_chunks_is_found_once_and_leaves_k_to_other_rows():
    # Texts past the chunk length are indexed as several chunks, each of
    # which the engine can return.
    embedder = HashEmbedder(DIM)
    g = graph(vector_dim=DIM, embedder=embedder, index_text=False)
    g.upsert_entity("big", "t", " ".join(f"word{i}" for i in range(4000)))
    g.upsert_entity("small", "t", "tiny")
    g.upsert_entity("other", "t", "another")
    g.add_fact("big", "cites", "small", "quote: " + "lorem ipsum dolor " * 1500, id="long")
    g.add_fact("big", "knows", "small", "big knows small", id="short")
    near_big = embedder.vector(embedder.calls[0][0][1])
    for k in (1, 2, 3, 5):
        found = [e["id"] for _, e in g.semantic_entities(embedding=near_big, k=k)]
        assert found[0] == "big" and len(found) == min(k, 3) == len(set(found)), (k, found)
        facts = [f["id"] for _, f in g.semantic_facts(query="lorem ipsum", k=k)]
        assert len(facts) == min(k, 2) == len(set(facts)), (k, facts)
    seeds = [s for s, _ in g.search_subgraph(embedding=near_big, k=3, hops=0)["seeds"]]
    assert sorted(seeds) == ["big", "other", "small"]


def test_semantic_search(indexed, tmp_path):
    embedder = HashEmbedder(DIM)
    g = reopened(tmp_path, embedder=embedder)
    assert g.stats()["indexed_documents"] == 7

    embedder.calls.clear()
    found = g.semantic_entities("words", embedding=unit("ann"), k=3)
    assert embedder.calls == []
    assert len(found) == 3 and found[0][1]["id"] == "ann"
    assert all(type(score) is float for score, _ in found)
    assert [e["id"] for _, e in g.semantic_entities(embedding=unit("ann"), k=10,
                                                     entity_type="company")] == ["acme"]
    assert [e["id"] for _, e in g.semantic_entities(
        embedding=unit("ann"), k=10, predicate='{"age": {"$gte": 40}}')] in (
            ["cat", "dan"], ["dan", "cat"])
    with pytest.raises(ValueError, match="query embedding has dimension 3 but the index is 8"):
        g.semantic_entities(embedding=[1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="provide a query string or a precomputed embedding"):
        g.semantic_entities()
    with pytest.raises(TypeError):
        g.semantic_entities(embedding="abc")
    with pytest.raises(RuntimeError, match="^semantic index error: InvalidArgument: "):
        g.semantic_entities(embedding=unit("ann"), k=0)

    # A row removed or invalidated behind the index's back: its hit is
    # dropped, not replaced by the next one.
    top3 = [e["id"] for _, e in g.semantic_entities(embedding=unit("ann"), k=3)]
    indexed.sql("DELETE FROM entities WHERE id = ?", (top3[0],))
    assert [e["id"] for _, e in g.semantic_entities(embedding=unit("ann"), k=3)] == top3[1:]
    indexed.sql("UPDATE entities SET invalid_at = 5 WHERE id = ?", (top3[1],))
    assert [e["id"] for _, e in g.semantic_entities(embedding=unit("ann"), k=3)] == top3[2:]
    assert [e["id"] for _, e in g.semantic_entities(embedding=unit("ann"), k=3,
                                                     all_time=True)] == top3[1:]

    facts = g.semantic_facts(embedding=unit("f-work"), k=1)
    assert [(f["id"], f["relation"]) for _, f in facts] == [("f-work", "works_at")]
    assert g.semantic_facts(embedding=unit("f-work"), k=5, relation="nope") == []


def test_search_subgraph_and_resolve(indexed, tmp_path):
    g = reopened(tmp_path, embedder=HashEmbedder(DIM))
    with pytest.raises(ValueError, match='seed_kind must be entity\\|fact\\|both, got "facts"'):
        g.search_subgraph(embedding=unit("f-work"), seed_kind="facts")

    sub = g.search_subgraph(embedding=unit("f-work"), k=1, hops=0, seed_kind="fact")
    assert sub["seeds"] == [("fact:f-work", pytest.approx(sub["seeds"][0][1]))]
    assert [f["id"] for f in sub["facts"]] == ["f-work"]
    assert [e["id"] for e in sub["entities"]] == ["acme", "ann"]

    sub = g.search_subgraph(embedding=unit("ben"), k=1, hops=1)
    assert [s for s, _ in sub["seeds"]] == ["ben"]
    assert [f["id"] for f in sub["facts"]] == ["f-know"]
    assert [e["id"] for e in sub["entities"]] == ["ben", "cat"]

    # A fact hit with an end that fails the predicate gives nothing.
    sub = g.search_subgraph(embedding=unit("f-work"), k=1, hops=0, seed_kind="fact",
                            predicate='{"age": {"$exists": true}}')
    assert sub == {"entities": [], "facts": [], "seeds": []}

    indexed.sql("UPDATE entities SET invalid_at = 3, expired_at = 4 WHERE id = 'ann'")
    found = g.resolve_entity("ann", k=5)
    assert len(found) <= 5
    assert "ann" in [e["id"] for _, e in found]
    del g  # releases the index's writer lock
    bare = graph(tmp_path, vector_dim=DIM)
    with pytest.raises(ValueError, match="a text query needs an embedder"):
        bare.resolve_entity("ann")
    with pytest.raises(ValueError, match="a text query needs an embedder"):
        bare.semantic_entities("ann")
    assert bare.semantic_entities(embedding=unit("ben"), k=1)[0][1]["id"] == "ben"


# ---- the interpreter lock ----

READS = [
    ("get_entity", lambda g: g.get_entity("ann")),
    ("entities", lambda g: g.entities()),
    ("neighbors", lambda g: g.neighbors("ann", "both")),
    ("history", lambda g: g.history("ann")),
    ("entity_property_history", lambda g: g.entity_property_history("ann")),
    ("stats", lambda g: g.stats()),
    ("k_hop", lambda g: g.k_hop(["ann"], 2)),
    ("semantic_entities", lambda g: g.semantic_entities(embedding=unit("ann"), k=2)),
    ("semantic_facts", lambda g: g.semantic_facts(embedding=unit("f-work"), k=2)),
    ("search_subgraph", lambda g: g.search_subgraph(embedding=unit("ann"), k=2)),
    ("resolve_entity", lambda g: g.resolve_entity("ann", k=2)),
]


SHM_LOCKER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
# The write, checkpoint, recovery and five read-mark bytes of the WAL index:
# no reader of the database can start while another process holds them.
fcntl.lockf(fd, fcntl.LOCK_EX, 8, 120)
print("locked", flush=True)
sys.stdin.read(1)
"""


@pytest.mark.parametrize("name,read", READS, ids=[name for name, _ in READS])
def test_reads_release_the_interpreter_lock(indexed, tmp_path, name, read):
    """Another process holds the topology's WAL-index locks; a thread of ours
    tells it to let go a moment later. The read waits inside SQLite, and only
    when it has released the interpreter lock can that thread run: otherwise
    SQLite gives up after about ten seconds with "locking protocol"."""
    g = reopened(tmp_path, embedder=HashEmbedder(DIM))
    # Graphs of earlier tests still held by reference cycles are freed here,
    # before the locks are taken: a collection on the other thread would find
    # them there, and one under the locks closes connections of this file.
    gc.collect()
    # A read that met no lock (once, on a loaded machine, a read did not
    # wait at all) proves nothing either way: it is tried again.
    for _ in range(3):
        with subprocess.Popen([sys.executable, "-c", SHM_LOCKER,
                               str(tmp_path / "topology.sqlite3-shm")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True) as locker:
            try:
                assert locker.stdout.readline().strip() == "locked"

                def let_go():
                    time.sleep(0.2)
                    locker.stdin.write("x")
                    locker.stdin.flush()

                releaser = threading.Thread(target=let_go)
                releaser.start()
                started = time.monotonic()
                read(g)
                waited = time.monotonic() - started
                releaser.join()
            finally:
                locker.kill()
        if waited > 0.15:
            break
    assert 0.15 < waited < 5


def test_reads_of_rows_written_through_the_graph(tmp_path):
    """The same reads over rows the graph's own writes produced."""
    g = graph(tmp_path, vector_dim=DIM, embedder=HashEmbedder(DIM))
    g.upsert_entity("ada", "person", "Ada", '{"city": "Paris"}')
    g.upsert_entity("ada", "person", "Ada", '{"city": "Oslo"}')
    g.upsert_entity("ada", "person", "Ada", '{"city": "Rome", "age": 36}')
    g.upsert_entity("acme", "company", "Acme")
    g.upsert_entity("bolt", "company", "Bolt")
    old = g.add_fact("ada", "works_at", "acme", "Ada works at Acme", valid_at=100)
    new = g.add_fact("ada", "works_at", "bolt", "Ada works at Bolt", valid_at=200,
                     invalidates=[old])

    city = g.entity_property_history("ada", "city")
    assert [v["value"] for v in city] == ['"Paris"', '"Oslo"', '"Rome"']
    assert [v["expired_at"] is None for v in city] == [False, False, True]
    assert [v["key"] for v in g.entity_property_history("ada")] == ["age", "city", "city",
                                                                   "city"]
    assert [f["id"] for f in g.history("ada")] == [old, new]
    assert [f["dst"] for f in g.neighbors("ada", relation="works_at")] == ["bolt"]
    assert [f["dst"] for f in g.neighbors("ada", relation="works_at", as_of_ms=150)] == ["acme"]
    assert [e["id"] for e in g.k_hop(["ada"], 1)["entities"]] == ["ada", "bolt"]
    assert [e["id"] for e in g.k_hop(["ada"], 1, all_time=True)["entities"]] == \
        ["acme", "ada", "bolt"]
    assert g.stats() == {"entities": 3, "facts": 2, "indexed_documents": 5}
    assert [f["id"] for _, f in g.semantic_facts("Ada works at Acme", k=2)] == [new]
    assert [f["id"] for _, f in g.semantic_facts("Ada works at Acme", k=2,
                                                  all_time=True)][:1] == [old]
