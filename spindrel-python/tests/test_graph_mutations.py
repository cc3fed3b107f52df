"""The graph's writes from Python: persist and reindex, entity upserts, facts,
fact invalidation and removal, episodes and entity removal, each under the
index dirty marker. Failures are injected through the embedder, through
values the engine refuses, and through SQLite triggers written into the
topology file from outside."""

import gc
import json
import os
import math
import shutil
import signal
import sqlite3
import threading
import time

import pytest

from graph_support import HashEmbedder, graph, index_document_ids, insert_entity, meta, topology

DIM = 8
SENTINEL = "7"  # a marker value no write sets: shows that a refusal left it alone


class Embedder(HashEmbedder):
    """The test embedder: raises, returns a wrong dimension or huge values on
    demand, and runs `hook` (with the texts) before answering."""

    def __init__(self):
        super().__init__(DIM)
        self.fail = False
        self.wrong_dimension = None
        self.value = None
        self.hook = None

    def embed(self, texts, kind):
        if self.hook is not None:
            self.hook(texts)
        if self.fail:
            raise RuntimeError("embedder is down")
        out = super().embed(texts, kind)
        if self.wrong_dimension is not None:
            out = [v[:1] * self.wrong_dimension for v in out]
        if self.value is not None:
            out = [[self.value] * DIM for _ in out]
        return out


def vec(seed=1.0):
    return [seed / (i + 1) for i in range(DIM)]


@pytest.fixture
def emb():
    return Embedder()


@pytest.fixture
def path(tmp_path):
    return tmp_path / "g"


@pytest.fixture
def g(path, emb):
    return graph(path, vector_dim=DIM, embedder=emb)


def marker(path):
    return meta(path).get("index_dirty")


def set_marker(path, value):
    with topology(path) as conn:
        conn.execute("UPDATE graph_meta SET value = ? WHERE key = 'index_dirty'", (value,))


def rows(path):
    """Every table but graph_meta, as sorted tuples."""
    out = {}
    with topology(path) as conn:
        for table in ["episodes", "entities", "facts", "fact_episodes", "episode_mentions",
                      "entity_property_versions", "entity_vectors", "fact_vectors"]:
            out[table] = sorted(conn.execute(f"SELECT * FROM {table}").fetchall(), key=repr)
    return out


def query(path, sql, *params):
    with topology(path) as conn:
        return conn.execute(sql, params).fetchall()


def execute(path, sql):
    with topology(path) as conn:
        conn.executescript(sql)


def fail_statement(path, table, event, when="1"):
    """A trigger that makes the graph's own statement fail."""
    execute(path, f"CREATE TRIGGER fault_{table}_{event.lower()} BEFORE {event} ON {table} "
                  f"WHEN {when} BEGIN SELECT RAISE(ABORT, 'injected {table} fault'); END;")


def clear_faults(path):
    with topology(path) as conn:
        for (name,) in conn.execute(
                "SELECT name FROM sqlite_master WHERE type = 'trigger'").fetchall():
            conn.execute(f"DROP TRIGGER {name}")


def expected_documents(path):
    """The semantic documents the topology calls for (labels and fact texts
    are embedded; blank ones have a document only with a retained vector)."""
    docs = []
    for entity_id, label, has_vector in query(
            path, "SELECT id, label, (SELECT COUNT(*) FROM entity_vectors v "
                  "WHERE v.entity_id = e.id) FROM entities e"):
        if label.strip() or has_vector:
            docs.append("n:" + entity_id)
    for fact_id, text, has_vector in query(
            path, "SELECT id, fact, (SELECT COUNT(*) FROM fact_vectors v "
                  "WHERE v.fact_id = f.id) FROM facts f"):
        if text.strip() or has_vector:
            docs.append("e:" + fact_id)
    return sorted(docs)


def assert_repaired(g, path):
    """Topology and index agree and the marker is clean: the documents on
    disk are those the rows call for, and a rebuild finds no orphan."""
    assert marker(path) == "0"
    g.persist()
    assert index_document_ids(path) == expected_documents(path)
    counts = g.reindex()
    assert counts["removed_orphans"] == 0
    assert counts["reindexed_entities"] == len(query(path, "SELECT id FROM entities"))
    assert counts["reindexed_facts"] == len(query(path, "SELECT id FROM facts"))


def people(g, *ids):
    for entity_id in ids:
        g.upsert_entity(entity_id, "person", "name " + entity_id)


# ---- the class's write methods ----

def test_text_signatures():
    cls = graph(None, vector_dim=DIM).__class__
    assert {name: getattr(cls, name).__text_signature__ for name in [
        "add_fact", "add_fact_vec", "get_fact", "invalidate_fact", "remove_fact", "add_episode",
        "remove_episode", "get_episode", "episodes", "facts_by_episode", "remove_entity"]} == {
        "add_fact": "($self, src, relation, dst, fact, properties=None, episodes=..., "
                    "valid_at=None, invalidates=..., id=None)",
        "add_fact_vec": "($self, src, relation, dst, fact, embedding, properties=None, "
                        "episodes=..., valid_at=None, invalidates=..., id=None)",
        "get_fact": "($self, id)",
        "invalidate_fact": "($self, id, invalid_at=None)",
        "remove_fact": "($self, id)",
        "add_episode": "($self, source, body, occurred_at, properties=None, mentions=..., "
                       "id=None)",
        "remove_episode": "($self, id)",
        "get_episode": "($self, id)",
        "episodes": "($self)",
        "facts_by_episode": "($self, id)",
        "remove_entity": "($self, id)",
    }


def test_keywords_and_argument_errors(g):
    assert g.upsert_entity(label="L", entity_type="t", id="a") == "a"
    assert g.add_fact(fact="x", dst="a", relation="r", src="a", id="f") == "f"
    with pytest.raises(TypeError):
        g.remove_fact()
    with pytest.raises(TypeError):
        g.remove_fact("f", "extra")
    with pytest.raises(TypeError):
        g.persist(1)
    with pytest.raises(TypeError, match="argument 'id'"):
        g.remove_entity(None)
    with pytest.raises(ValueError, match="null"):
        g.remove_entity("a\0b")


# ---- persist and reindex ----

def test_reindex_of_an_empty_graph_counts_nothing(g, path):
    assert g.reindex() == {"reindexed_entities": 0, "reindexed_facts": 0, "removed_orphans": 0}
    assert list(g.reindex()) == ["reindexed_entities", "reindexed_facts", "removed_orphans"]
    assert marker(path) == "0"


def test_reindex_writes_lost_documents_back_and_removes_orphans(g, path):
    people(g, "a", "b")
    g.add_fact("a", "knows", "b", "a knows b", id="f1")
    g.persist()
    # Rows written and removed behind the index's back.
    with topology(path) as conn:
        conn.execute("INSERT INTO entities (id, type, label, properties, created_at) "
                     "VALUES ('c', 't', 'name c', '{}', 1)")
        conn.execute("DELETE FROM facts WHERE id = 'f1'")
    assert g.reindex() == {"reindexed_entities": 3, "reindexed_facts": 0, "removed_orphans": 1}
    assert marker(path) == "0"
    assert index_document_ids(path) == ["n:a", "n:b", "n:c"]


def test_persist_in_memory_returns_none():
    mem = graph(None, vector_dim=DIM, embedder=Embedder())
    mem.upsert_entity("a", "t", "A")
    assert mem.persist() is None


def graph_after_a_failed_reindex(path, emb):
    """A graph whose reindex failed on a row the index has never seen (its
    label must be embedded), its embedder working again."""
    g = graph(path, vector_dim=DIM, embedder=emb)
    people(g, "a")
    insert_entity(path, "b", "name b")
    emb.fail = True
    with pytest.raises(RuntimeError, match="^embedding error: python embedder failed: "):
        g.reindex()
    assert marker(path) == "1"
    emb.fail = False
    return g


def test_failed_reindex_leaves_the_marker_and_the_next_open_rebuilds(path, emb):
    g = graph_after_a_failed_reindex(path, emb)
    del g
    emb.calls.clear()
    reopened = graph(path, vector_dim=DIM, embedder=emb)
    assert emb.calls == [(["name b"], "document")]
    assert marker(path) == "0"
    assert index_document_ids(path) == ["n:a", "n:b"]
    del reopened


@pytest.mark.parametrize("write", [
    lambda g: people(g, "c"),
    lambda g: g.add_fact("a", "knows", "a", "a knows a", id="f"),
    lambda g: g.remove_entity("a"),
], ids=["upsert", "fact", "removal"])
def test_a_write_after_a_failed_reindex_leaves_the_marker_raised(path, emb, write):
    g = graph_after_a_failed_reindex(path, emb)
    write(g)
    # Lowered now, the marker would hide the rebuild's gap from the next open.
    assert marker(path) == "1"
    del g
    reopened = graph(path, vector_dim=DIM, embedder=emb)
    assert marker(path) == "0"
    assert index_document_ids(path) == expected_documents(path)
    del reopened


@pytest.mark.parametrize("method", ["persist", "reindex"])
def test_persist_and_reindex_raise_when_the_clean_marker_cannot_be_written(g, path, method):
    people(g, "a")
    fail_statement(path, "graph_meta", "UPDATE", "NEW.value = '0'")
    with pytest.raises(RuntimeError, match="^topology store error: injected graph_meta fault"):
        getattr(g, method)()
    assert marker(path) == ("1" if method == "reindex" else "0")
    clear_faults(path)
    g.persist()
    assert_repaired(g, path)


def test_a_graph_whose_directory_was_removed_refuses_writes_and_persist(path, emb):
    # Its rows would go to a deleted file and its index to a new store that
    # another writer may hold: the writes were acknowledged and then lost.
    # Episodes write no index document, so only the graph's own check of the
    # lock refuses them.
    g = graph(path, vector_dim=DIM, embedder=emb)
    people(g, "a")
    g.add_episode("chat", "hello", 5, id="ep1")
    shutil.rmtree(path)
    for call in (lambda: people(g, "b"), g.persist,
                 lambda: g.add_episode("chat", "lost", 6, id="ep2"),
                 lambda: g.remove_episode("ep1")):
        with pytest.raises(RuntimeError, match="lock file was removed or replaced"):
            call()
    del g


def test_persist_rebuilds_an_index_whose_marker_is_raised(g, path, emb):
    people(g, "a")
    insert_entity(path, "b", "name b")
    emb.fail = True
    with pytest.raises(RuntimeError, match="^embedding error: "):
        g.reindex()
    # Marking this half-built index clean would hide it from the next open.
    with pytest.raises(RuntimeError, match="^embedding error: "):
        g.persist()
    assert marker(path) == "1"
    emb.fail = False
    assert g.persist() is None
    assert marker(path) == "0"
    assert index_document_ids(path) == ["n:a", "n:b"]


# ---- entity upserts ----

def entity_row(path, entity_id):
    found = query(path, "SELECT type, label, properties, created_at FROM entities WHERE id = ?",
                  entity_id)
    return found[0] if found else None


def versions(path, entity_id):
    return query(path, "SELECT property_key, value, episode_id, invalid_at IS NOT NULL, "
                       "expired_at IS NOT NULL FROM entity_property_versions "
                       "WHERE entity_id = ? ORDER BY version_id", entity_id)


def test_second_upsert_keeps_created_at_and_replaces_the_rest(g, path):
    assert g.upsert_entity("a", "person", "Ann", '{"b": 1, "a": 2}') == "a"
    first = entity_row(path, "a")
    assert first[2] == '{"a":2,"b":1}'
    time.sleep(0.002)
    assert g.upsert_entity("a", "robot", "Annie", '[1, 2]') == "a"
    assert entity_row(path, "a") == ("robot", "Annie", "[1,2]", first[3])
    # An array has no properties: both versions closed, none opened.
    assert [v[0] for v in versions(path, "a") if not v[4]] == []
    assert_repaired(g, path)


def test_properties_none_is_an_empty_object_without_versions(g, path):
    g.upsert_entity("a", "t", "A", None)
    assert entity_row(path, "a")[2] == "{}"
    assert versions(path, "a") == []


def test_ids_are_kept_as_given_and_blank_ids_refused(g, path):
    assert g.upsert_entity(" a ", "t", "A") == " a "
    assert entity_row(path, " a ") is not None
    before = rows(path)
    with pytest.raises(ValueError, match="^entity id is required$"):
        g.upsert_entity(" \t\n", "t", "A")
    assert rows(path) == before


def test_vector_in_graph_takes_blank_labels_and_refuses_others(path):
    g = graph(path, vector_dim=DIM)
    assert g.upsert_entity("a", "t", "") == "a"
    with pytest.raises(ValueError, match="^upsert_entity needs the graph's embedder; "
                                         "use upsert_entity_vec on a vector-in graph$"):
        g.upsert_entity("b", "t", "B")
    assert g.upsert_entity_vec("b", "t", "B", vec()) == "b"
    assert index_document_ids_after_persist(g, path) == ["n:b"]


def index_document_ids_after_persist(g, path):
    g.persist()
    return index_document_ids(path)


def test_upsert_changing_one_of_three_properties(g, path):
    g.add_episode("chat", "hello", 5, id="ep1")
    g.upsert_entity("a", "t", "A", '{"x": 1, "y": 2, "z": 3}', valid_at=10)
    g.upsert_entity("a", "t", "A", '{"x": 1, "y": 20, "z": 3}', valid_at=30,
                    property_sources='{"y": "ep1"}')
    assert versions(path, "a") == [("x", "1", None, 0, 0), ("y", "2", None, 1, 1),
                                   ("z", "3", None, 0, 0), ("y", "20", "ep1", 0, 0)]
    assert query(path, "SELECT invalid_at FROM entity_property_versions WHERE value = '2'") == [
        (30,)]


def test_property_sources_refusals_are_repaired(g, path):
    people(g, "a")
    before = rows(path)
    set_marker(path, SENTINEL)
    with pytest.raises(KeyError) as missing:
        g.upsert_entity("a", "t", "B", '{"k": 1, "m": 2}',
                        property_sources='{"k": "zz", "m": "aa"}')
    assert missing.value.args == ("property source episodes do not exist: aa, zz",)
    assert rows(path) == before
    assert marker(path) == "0"  # past the marker: the finish step lowered it
    g.add_episode("s", "b", 1, id="ep")
    with pytest.raises(ValueError, match="^property source was supplied for missing property"):
        g.upsert_entity("a", "t", "B", '{"k": 1}', property_sources='{"q": "ep"}')
    assert_repaired(g, path)


def test_upsert_from_the_label_drops_a_retained_vector(g, path):
    g.upsert_entity_vec("a", "t", "A", vec())
    assert len(query(path, "SELECT * FROM entity_vectors")) == 1
    g.upsert_entity("a", "t", "A")
    assert query(path, "SELECT * FROM entity_vectors") == []


# Each check with every later one failing too: the first in the written order
# answers, and nothing (not even the marker) has moved.
NAN = float("nan")


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g.upsert_entity(1, "t", "L", "{"), TypeError, "argument 'id'"),
    (lambda g: g.upsert_entity("a", "t", "L", {"a": 1}), TypeError, "argument 'properties'"),
    (lambda g: g.upsert_entity("a", "t", "L", "{", property_sources="["), ValueError,
     "^properties must be JSON: "),
    (lambda g: g.upsert_entity(" ", "t", "L", "{}", property_sources="["), ValueError,
     "^property_sources must be JSON: "),
    (lambda g: g.upsert_entity(" ", "t", "L", "{}", property_sources='{"k": 1}'), ValueError,
     "^property_sources must map property names to episode ids: "),
    (lambda g: g.upsert_entity_vec(" ", "t", "L", [NAN]), ValueError, "^entity id is required$"),
    (lambda g: g.upsert_entity_vec("a", "t", "L", [NAN] * (DIM - 1)), ValueError,
     "^vector has dimension 7 but the index is 8$"),
    (lambda g: g.upsert_entity_vec("a", "t", "L", [NAN] + [0.0] * (DIM - 1)), ValueError,
     "^vector contains a non-finite value$"),
    (lambda g: g.upsert_entity_vec("a", "t", "L", [1e39] + [0.0] * (DIM - 1)), ValueError,
     "^vector contains a non-finite value$"),
    # Above the largest float, though narrowing would round it down to it.
    (lambda g: g.upsert_entity_vec("a", "t", "L", [-3.4028235e38] + [0.0] * (DIM - 1)),
     ValueError, "^vector contains a non-finite value$"),
    (lambda g: g.upsert_entity_vec("a", "t", "L", "abc"), TypeError, "argument 'embedding'"),
])
@pytest.mark.parametrize("with_embedder", [False, True])
def test_upsert_checks_in_order_change_nothing(path, call, error, message, with_embedder):
    emb = Embedder()
    g = graph(path, vector_dim=DIM, embedder=emb if with_embedder else None)
    set_marker(path, SENTINEL)
    before = rows(path)
    with pytest.raises(error, match=message):
        call(g)
    assert rows(path) == before
    assert marker(path) == SENTINEL
    assert emb.calls == []


# ---- facts ----

def test_fact_dictionary_and_properties_null(g, path):
    people(g, "a", "b")
    assert g.add_fact("a", "knows", "b", "a knows b", id="f1") == "f1"
    got = g.get_fact("f1")
    assert list(got) == ["id", "src", "relation", "dst", "fact", "properties", "episodes",
                         "valid_at", "invalid_at", "created_at", "expired_at", "reference_time"]
    assert got["properties"] == "{}" and got["episodes"] == [] and got["valid_at"] is None
    for props in ["{}", None, "  "]:
        assert g.add_fact("a", "knows", "b", "a knows b", props, id="f1") == "f1"
    assert g.get_fact("nope") is None


def test_identical_readd_writes_nothing_and_a_different_one_is_refused(g, path):
    people(g, "a", "b")
    g.add_episode("s", "b", 100, id="ep")
    g.add_fact("a", "knows", "b", "text", '{"x": 1}', ["ep"], 5, id="f1")
    g.add_fact("a", "knows", "b", "other", id="f2")
    before = rows(path)
    set_marker(path, SENTINEL)
    assert g.add_fact("a", "knows", "b", "text", '{ "x" : 1 }', ("ep",), 5, ["f2"], "f1") == "f1"
    assert rows(path) == before and marker(path) == SENTINEL
    with pytest.raises(ValueError, match='^fact id "f1" already exists with a different '
                                         'payload$'):
        g.add_fact("a", "knows", "b", "changed", '{"x": 1}', ["ep"], 5, id="f1")
    assert rows(path) == before and marker(path) == SENTINEL


def test_a_retried_superseding_fact_is_the_same_write(g, path):
    # Superseding without valid_at or episodes takes valid_at from the clock:
    # a retry a moment later (its answer lost) is still the write it repeats.
    people(g, "a", "b")
    g.add_fact("a", "knows", "b", "old", id="old")
    assert g.add_fact("a", "knows", "b", "new", invalidates=["old"], id="new") == "new"
    before = rows(path)
    time.sleep(0.005)
    assert g.add_fact("a", "knows", "b", "new", invalidates=["old"], id="new") == "new"
    assert rows(path) == before
    with pytest.raises(ValueError, match="already exists with a different payload"):
        g.add_fact("a", "knows", "b", "new", valid_at=1, invalidates=["old"], id="new")
    # A fact stored with a valid_at of its own is another write than one
    # taking it from the clock.
    g.add_fact("a", "knows", "b", "given", valid_at=1, id="given")
    with pytest.raises(ValueError, match="already exists with a different payload"):
        g.add_fact("a", "knows", "b", "given", invalidates=["new"], id="given")


def test_superseding_takes_valid_at_from_the_earliest_cited_episode(g, path):
    people(g, "a", "b")
    g.add_episode("s", "late", 300, id="e1")
    g.add_episode("s", "early", 200, id="e2")
    g.add_fact("a", "knows", "b", "old", id="old")
    # A cited episode that does not exist is refused in the transaction.
    with pytest.raises(KeyError) as missing:
        g.add_fact("a", "knows", "b", "new", episodes=["e1", "e9", "e2", "e8"],
                   invalidates=["old"], id="new")
    assert missing.value.args == ("fact provenance episodes do not exist: e8, e9",)
    assert g.get_fact("old")["expired_at"] is None
    assert marker(path) == "0"

    before_ms = int(time.time() * 1000)
    g.add_fact("a", "knows", "b", "new", episodes=["e1", "e2"], invalidates=["old", "old"],
               id="new")
    new, old = g.get_fact("new"), g.get_fact("old")
    assert new["valid_at"] == 200 and new["reference_time"] == 200
    assert old["invalid_at"] == 200 and old["expired_at"] >= before_ms
    # Without episodes: now; without invalidates: no valid_at.
    g.add_fact("a", "knows", "b", "newer", invalidates=["new"], id="newer")
    assert g.get_fact("newer")["valid_at"] >= before_ms
    assert g.get_fact("new")["invalid_at"] == g.get_fact("newer")["valid_at"]
    g.add_fact("a", "knows", "b", "plain", id="plain")
    assert g.get_fact("plain")["valid_at"] is None
    # Re-adding with other invalidates closes nothing.
    g.add_fact("a", "knows", "b", "timed", valid_at=5, id="timed")
    assert g.add_fact("a", "knows", "b", "timed", valid_at=5, invalidates=["newer"],
                      id="timed") == "timed"
    assert g.get_fact("newer")["expired_at"] is None
    assert_repaired(g, path)


def test_invalidating_an_expired_fact_closes_nothing_else(g, path):
    people(g, "a", "b")
    for fid in ["f1", "f2", "f3"]:
        g.add_fact("a", "knows", "b", fid, id=fid)
    g.invalidate_fact("f2")
    before = rows(path)
    with pytest.raises(KeyError) as refused:
        g.add_fact("a", "knows", "b", "x", invalidates=["f1", "f2", "f3"], id="f4")
    assert refused.value.args == ("fact to invalidate does not exist or is already expired: f2",)
    assert rows(path) == before
    assert_repaired(g, path)


def test_missing_endpoints_are_listed_and_the_index_rebuilt(g, path):
    people(g, "a")
    before = rows(path)
    with pytest.raises(KeyError) as missing:
        g.add_fact("zz", "knows", "yy", "t")
    assert missing.value.args == ("fact endpoints do not exist as entities: yy, zz",)
    assert rows(path) == before
    assert_repaired(g, path)


@pytest.mark.parametrize("index_facts, text, ok", [
    (True, "", True), (True, " \n", True), (False, "anything", True), (True, "a knows b", False),
])
def test_add_fact_without_an_embedder(path, index_facts, text, ok):
    g = graph(path, vector_dim=DIM, index_facts=index_facts)
    g.upsert_entity_vec("a", "t", "", vec())
    g.upsert_entity_vec("b", "t", "", vec(2))
    if ok:
        assert g.add_fact("a", "r", "b", text, id="f") == "f"
        return
    before = rows(path)
    with pytest.raises(ValueError, match="^add_fact needs the graph's embedder; use "
                                         "add_fact_vec on a vector-in graph$"):
        g.add_fact("a", "r", "b", text)
    assert rows(path) == before


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g.add_fact("a", "r", "b", "t", {"x": 1}), TypeError, "argument 'properties'"),
    (lambda g: g.add_fact("a", "r", "b", "t", episodes=None), TypeError, "argument 'episodes'"),
    (lambda g: g.add_fact("a", "r", "b", "t", episodes="e1"), TypeError, "argument 'episodes'"),
    (lambda g: g.add_fact("a", "r", "b", "t", invalidates=None), TypeError,
     "argument 'invalidates'"),
    (lambda g: g.add_fact("a", "r", "b", "t", invalidates="f"), TypeError,
     "argument 'invalidates'"),
    (lambda g: g.add_fact_vec("a", "r", "b", "t", "1234"), TypeError, "argument 'embedding'"),
    (lambda g: g.add_fact(" ", "r", "b", "t", "{", id=" "), ValueError,
     "^properties must be JSON: "),
    (lambda g: g.add_fact(" ", "r", "b", "t", id=""), ValueError,
     "^fact id must not be blank$"),
    (lambda g: g.add_fact(" \t", "", "b", "t"), ValueError, "^fact src is required$"),
    (lambda g: g.add_fact("a", "\n", "", "t"), ValueError, "^fact relation is required$"),
    (lambda g: g.add_fact_vec("a", "r", " ", "t", [NAN]), ValueError, "^fact dst is required$"),
    (lambda g: g.add_fact_vec("a", "r", "b", "t", [NAN] * (DIM + 1)), ValueError,
     "^vector has dimension 9 but the index is 8$"),
    (lambda g: g.add_fact_vec("a", "r", "b", "t", [0.0] * (DIM - 1) + [NAN]), ValueError,
     "^vector contains a non-finite value$"),
    (lambda g: g.add_fact_vec("a", "r", "b", "t", [0.0] * (DIM - 1) + [3.4028235e38]),
     ValueError, "^vector contains a non-finite value$"),
    (lambda g: g.add_fact("a", "r", "b", "t"), ValueError,
     "^add_fact needs the graph's embedder"),
])
def test_add_fact_checks_in_order_change_nothing(path, call, error, message):
    g = graph(path, vector_dim=DIM)
    g.upsert_entity_vec("a", "t", "", vec())
    set_marker(path, SENTINEL)
    before = rows(path)
    with pytest.raises(error, match=message):
        call(g)
    assert rows(path) == before
    assert marker(path) == SENTINEL


def test_generated_ids_differ_within_one_millisecond(g):
    people(g, "a", "b")
    ids = [g.add_fact("a", "knows", "b", "same text") for _ in range(20)]
    assert len(set(ids)) == 20
    for fid in ids:
        prefix, ms, pid, counter = fid.split("-")
        assert prefix == "f" and int(ms, 16) > 0 and all(c in "0123456789abcdef"
                                                          for c in ms + pid + counter)


def test_engine_refusal_of_huge_values_stores_nothing(g, path, emb):
    people(g, "a", "b")
    before = rows(path)
    emb.value = 1e16  # from the embedder, inside the transaction
    with pytest.raises(RuntimeError, match="^semantic index error: InvalidArgument: "):
        g.upsert_entity("c", "t", "C")
    with pytest.raises(RuntimeError, match="^semantic index error: InvalidArgument: "):
        g.add_fact("a", "r", "b", "new words", id="f")
    emb.value = None
    with pytest.raises(RuntimeError, match="^semantic index error: InvalidArgument: "):
        g.add_fact_vec("a", "r", "b", "t", [1e16] + [0.0] * (DIM - 1), id="f")
    with pytest.raises(RuntimeError, match="^semantic index error: InvalidArgument: "):
        g.upsert_entity_vec("c", "t", "C", [0.0] * (DIM - 1) + [-1e17])
    assert rows(path) == before
    assert_repaired(g, path)


# ---- invalidation and removal ----

def test_invalidate_fact_values(g, path):
    people(g, "a", "b")
    g.add_fact("a", "knows", "b", "t1", valid_at=5000, id="f1")
    g.add_fact("a", "knows", "b", "t2", id="f2")
    before_ms = int(time.time() * 1000)
    assert g.invalidate_fact("f1") is True
    f1 = g.get_fact("f1")
    assert f1["invalid_at"] is None and f1["expired_at"] >= before_ms
    # invalid_at earlier than valid_at is taken as given.
    assert g.invalidate_fact("f2", 1000) is True
    assert g.get_fact("f2")["invalid_at"] == 1000
    before = rows(path)
    for fid, at in [("f1", None), ("f1", 7), ("never", None)]:
        assert g.invalidate_fact(fid, at) is False
    assert rows(path) == before
    assert_repaired(g, path)
    with pytest.raises(TypeError, match="argument 'invalid_at'"):
        g.invalidate_fact("f1", "1000")


def test_invalidate_of_a_superseded_fact_returns_false(g):
    people(g, "a", "b")
    g.add_fact("a", "knows", "b", "t1", id="f1")
    g.add_fact("a", "knows", "b", "t2", invalidates=["f1"], id="f2")
    assert g.invalidate_fact("f1") is False


def test_remove_fact_values(g, path):
    people(g, "a", "b")
    g.add_episode("s", "b", 1, id="ep")
    g.add_fact_vec("a", "knows", "b", "t0", vec(), episodes=["ep"], id="f0")
    g.add_fact("a", "knows", "b", "t1", invalidates=["f0"], id="f1")
    assert g.remove_fact("f1") is True
    assert g.get_fact("f1") is None
    assert g.get_fact("f0")["expired_at"] is not None  # not reopened
    g.invalidate_fact("f0")  # already closed: no change
    assert g.remove_fact("f0") is True
    assert g.facts_by_episode("ep") == []
    assert query(path, "SELECT * FROM fact_vectors") == []
    assert g.remove_fact("f0") is False and g.remove_fact("never") is False
    assert_repaired(g, path)


def fail_once(emb):
    """The embedder's next call fails; the ones after it (the repair's) work."""
    calls = []

    def hook(texts):
        calls.append(texts)
        if len(calls) == 1:
            raise RuntimeError("embedder is down once")

    emb.hook = hook


def test_failed_reindexing_inside_invalidate_keeps_the_fact_live(g, path, emb):
    people(g, "a", "b")
    # A fact the index has never seen: invalidating it must embed its text.
    with topology(path) as conn:
        conn.execute("INSERT INTO facts (id, src, relation, dst, fact, created_at) "
                     "VALUES ('f1', 'a', 'knows', 'b', 'a knows b', 1)")
    fail_once(emb)
    with pytest.raises(RuntimeError, match="^embedding error: python embedder failed: "):
        g.invalidate_fact("f1")
    assert g.get_fact("f1")["expired_at"] is None
    assert_repaired(g, path)
    # A statement failure inside the transaction, repaired the same way.
    fail_statement(path, "facts", "UPDATE")
    with pytest.raises(RuntimeError, match="^topology store error: injected facts fault"):
        g.invalidate_fact("f1")
    clear_faults(path)
    assert g.get_fact("f1")["expired_at"] is None
    assert_repaired(g, path)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_inside_the_embedder_reaches_the_caller_as_it_was(g, path, emb, interrupt):
    # Ctrl-C or exit inside a slow embedder used to come back as an embedding
    # error, which a caller catching errors would carry on past.
    people(g, "a", "b")
    raised = interrupt("stop")

    def hook(texts):
        emb.hook = None  # the repair's calls go through
        raise raised

    emb.hook = hook
    with pytest.raises(interrupt) as caught:
        g.add_fact("a", "knows", "b", "a knows b", id="f1")
    assert caught.value is raised
    assert g.get_fact("f1") is None
    assert_repaired(g, path)
    # An ordinary error is still an embedding error.
    fail_once(emb)
    with pytest.raises(RuntimeError, match="^embedding error: python embedder failed: "):
        g.add_fact("a", "knows", "b", "a knows b", id="f2")


def test_an_interrupt_outlives_the_graph_calls_its_embedder_makes(tmp_path, path, emb):
    # The embedder consults another graph on every call, the repair's too;
    # a graph call it makes that fails raises its own error, not the interrupt.
    g = graph(path, vector_dim=DIM, embedder=emb)
    people(g, "a", "b")
    del g
    insert_entity(path, "z", "label z")  # a row the index lacks: the repair embeds it
    g = graph(path, vector_dim=DIM, embedder=emb)
    cache = graph(None, vector_dim=DIM, embedder=Embedder())
    raised = KeyboardInterrupt("stop")
    calls = []

    def hook(texts):
        calls.append(texts)
        assert cache.get_entity("x") is None
        with pytest.raises(KeyError):
            cache.add_fact("x", "r", "y", "x r y")  # no such entities
        if len(calls) == 1:
            raise raised

    emb.hook = hook
    with pytest.raises(KeyboardInterrupt) as caught:
        g.add_fact("a", "knows", "b", "a knows b", id="f1")
    assert caught.value is raised and len(calls) == 2
    assert marker(path) == "0"


# ---- episodes ----

def test_add_episode_ids_and_readds(g, path):
    people(g, "a", "b")
    generated = g.add_episode("chat", "hi", 10)
    assert generated.startswith("ep-")
    with pytest.raises(ValueError, match="^episode id must not be blank$"):
        g.add_episode("chat", "hi", 10, id="  ")
    assert g.add_episode("chat", "body", 10, "{}", ["b", "a", "a"], id="e") == "e"
    assert query(path, "SELECT entity_id FROM episode_mentions WHERE episode_id = 'e' "
                       "ORDER BY 1") == [("a",), ("b",)]
    before = rows(path)
    set_marker(path, SENTINEL)
    assert g.add_episode("chat", "body", 10, None, ("a", "b", "b"), id="e") == "e"
    for changed in [dict(body="other"), dict(mentions=["a"]), dict(occurred_at=11),
                    dict(properties='{"k": 1}')]:
        args = dict(source="chat", body="body", occurred_at=10, mentions=["a", "b"], id="e")
        args.update(changed)
        with pytest.raises(ValueError, match='^episode id "e" already exists with a '
                                             'different payload$'):
            g.add_episode(**args)
    assert rows(path) == before and marker(path) == SENTINEL


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g.add_episode("s", "b", None), TypeError, "argument 'occurred_at'"),
    (lambda g: g.add_episode("s", "b", 1, mentions=None), TypeError, "argument 'mentions'"),
    (lambda g: g.add_episode("s", "b", 1, mentions="a"), TypeError, "argument 'mentions'"),
    (lambda g: g.add_episode("s", "b", 1, "{", id=" "), ValueError,
     "^properties must be JSON: "),
    (lambda g: g.add_episode("s", "b", 1, mentions=["zz", "a", "yy"]), KeyError,
     "mentioned entities do not exist: yy, zz"),
    (lambda g: g.add_episode("s", "b", 1, mentions=["a\0"]), ValueError, "null"),
])
def test_add_episode_refusals_store_nothing(g, path, call, error, message):
    people(g, "a")
    before = rows(path)
    with pytest.raises(error, match=message):
        call(g)
    assert rows(path) == before


@pytest.mark.parametrize("episodes, removed, left", [
    (["e1", "e2"], "e1", None),
    (["e1", "e2"], "e2", ["e1"]),
    (["e1", "e2", "e2"], "e2", ["e1"]),
])
def test_remove_episode_deletes_originating_facts_and_uncites_others(g, path, episodes, removed,
                                                                     left):
    people(g, "a", "b")
    g.add_episode("s", "one", 100, id="e1")
    g.add_episode("s", "two", 50, id="e2")
    g.upsert_entity("a", "t", "name a", '{"k": 1}', property_sources=f'{{"k": "{removed}"}}')
    g.add_fact("a", "knows", "b", "t", episodes=episodes, id="f")
    assert g.remove_episode(removed) is True
    fact = g.get_fact("f")
    if left is None:
        assert fact is None
    else:
        assert fact["episodes"] == left and fact["reference_time"] == 50
        assert [f["id"] for f in g.facts_by_episode(left[0])] == ["f"]
    assert query(path, "SELECT episode_id FROM fact_episodes") == [(e,) for e in (left or [])]
    assert query(path, "SELECT episode_id FROM entity_property_versions WHERE value = '1'") == [
        (None,)]
    assert g.get_episode(removed) is None
    assert_repaired(g, path)


def test_remove_episode_of_an_unknown_id(g, path):
    assert g.remove_episode("never") is False
    assert marker(path) == "0"


def test_episode_reads(g, path):
    people(g, "a", "b")
    assert g.episodes() == []
    g.add_episode("s", "b2", 7, '{"z": 1, "a": [1]}', id="e2")
    g.add_episode("s", "b1", 7, id="e1")
    execute(path, "UPDATE episodes SET created_at = 5")
    assert [e["id"] for e in g.episodes()] == ["e1", "e2"]
    assert g.get_episode("e2") == {"id": "e2", "source": "s", "body": "b2", "occurred_at": 7,
                                   "created_at": 5, "properties": '{"a":[1],"z":1}'}
    g.add_fact("a", "knows", "b", "x", episodes=["e1"], id="fx")
    g.add_fact("a", "knows", "b", "y", episodes=["e1"], id="fy")
    execute(path, "UPDATE facts SET created_at = 9 WHERE id = 'fx'")
    execute(path, "UPDATE facts SET created_at = 8 WHERE id = 'fy'")
    g.invalidate_fact("fy")
    assert [f["id"] for f in g.facts_by_episode("e1")] == ["fy", "fx"]
    assert g.facts_by_episode("none") == []


# ---- entity removal ----

def test_remove_entity_takes_its_facts(g, path):
    people(g, "a", "b", "c")
    g.add_episode("s", "b", 1, mentions=["a", "b"], id="ep")
    g.upsert_entity("a", "t", "name a", '{"k": 1}')
    g.add_fact("a", "r", "b", "ab", id="f1")
    g.add_fact("a", "r", "c", "ac", id="f2")
    g.add_fact("c", "r", "a", "ca", id="f3")
    g.add_fact("a", "r", "a", "aa", id="self")
    g.add_fact("b", "r", "c", "bc", id="closed")
    g.add_fact("a", "r", "c", "ac2", invalidates=["closed"], id="f4")
    assert g.remove_entity("a") is True
    for fid in ["f1", "f2", "f3", "self", "f4"]:
        assert g.get_fact(fid) is None
    assert g.get_fact("closed")["expired_at"] is not None
    assert query(path, "SELECT * FROM entity_property_versions WHERE entity_id = 'a'") == []
    assert g.get_episode("ep") is not None
    with pytest.raises(ValueError, match="already exists with a different payload"):
        g.add_episode("s", "b", 1, mentions=["a", "b"], id="ep")
    assert_repaired(g, path)
    assert g.remove_entity("a") is False


def test_remove_entity_of_a_dangling_id_takes_its_facts(g, path):
    people(g, "a", "b")
    g.add_fact("a", "r", "b", "ab", id="f1")
    execute(path, "PRAGMA foreign_keys=OFF; DELETE FROM entities WHERE id = 'a';")
    assert g.remove_entity("a") is False
    assert g.get_fact("f1") is None
    assert_repaired(g, path)


# ---- failures from the transaction on, and the finish step ----

MUTATIONS = {
    "upsert_entity": lambda g: g.upsert_entity("a", "t", "renamed", '{"k": 2}'),
    "upsert_entity_vec": lambda g: g.upsert_entity_vec("v", "t", "", vec(3)),
    "add_fact": lambda g: g.add_fact("a", "r", "b", "new", invalidates=["f1"], id="fn"),
    "add_fact_vec": lambda g: g.add_fact_vec("a", "r", "b", "", vec(4), id="fv"),
    "invalidate_fact": lambda g: g.invalidate_fact("f1", 3),
    "remove_fact": lambda g: g.remove_fact("f1"),
    "remove_episode": lambda g: g.remove_episode("ep"),
    "remove_entity": lambda g: g.remove_entity("b"),
}
RESULTS = {"upsert_entity": "a", "upsert_entity_vec": "v", "add_fact": "fn", "add_fact_vec": "fv",
           "invalidate_fact": True, "remove_fact": True, "remove_episode": True,
           "remove_entity": True}
# A statement each mutation runs inside its transaction.
FAULTS = {
    "upsert_entity": ("entities", "UPDATE"),
    "upsert_entity_vec": ("entities", "INSERT"),
    "add_fact": ("facts", "INSERT"),
    "add_fact_vec": ("facts", "INSERT"),
    "invalidate_fact": ("facts", "UPDATE"),
    "remove_fact": ("facts", "DELETE"),
    "remove_episode": ("episodes", "DELETE"),
    "remove_entity": ("entities", "DELETE"),
}


def seeded(g):
    people(g, "a", "b")
    g.add_episode("s", "body", 1, mentions=["a"], id="ep")
    g.add_fact("a", "r", "b", "a r b", episodes=["ep"], id="f1")


@pytest.mark.parametrize("name", sorted(MUTATIONS))
def test_transaction_failures_are_repaired_before_they_are_raised(g, path, name):
    seeded(g)
    g.persist()
    before = rows(path)
    table, event = FAULTS[name]
    fail_statement(path, table, event)
    with pytest.raises(RuntimeError, match=f"^topology store error: injected {table} fault"):
        MUTATIONS[name](g)
    clear_faults(path)
    assert rows(path) == before
    assert_repaired(g, path)
    assert MUTATIONS[name](g) == RESULTS[name]
    assert_repaired(g, path)


@pytest.mark.parametrize("name", ["upsert_entity", "add_fact"])
def test_embedder_failures_inside_the_transaction_are_repaired(g, path, emb, name):
    seeded(g)
    before = rows(path)
    # Wrong dimension inside the transaction; the repair's own calls succeed.
    calls = []

    def once(texts):
        calls.append(texts)
        emb.wrong_dimension = DIM + 1 if len(calls) == 1 else None

    emb.hook = once
    with pytest.raises(RuntimeError, match="^embedding error: embedder returned dimension 9 "
                                           "but the index is 8$"):
        MUTATIONS[name](g)
    emb.hook = None
    assert rows(path) == before
    assert_repaired(g, path)


@pytest.mark.parametrize("name", sorted(MUTATIONS))
def test_committed_work_is_returned_when_only_lowering_the_marker_fails(g, path, name,
                                                                        capfd):
    seeded(g)
    fail_statement(path, "graph_meta", "UPDATE", "NEW.value = '0'")
    capfd.readouterr()
    assert MUTATIONS[name](g) == RESULTS[name]
    assert "mirldb: " in capfd.readouterr().err
    assert marker(path) == "1"
    clear_faults(path)
    # The next open's repair (here: a reindex) finds a consistent graph.
    g.reindex()
    assert_repaired(g, path)


@pytest.mark.parametrize("name", sorted(MUTATIONS))
def test_a_marker_that_cannot_be_raised_stops_the_write(g, path, name, emb):
    seeded(g)
    before = rows(path)
    fail_statement(path, "graph_meta", "UPDATE", "NEW.value = '1'")
    emb.calls.clear()
    with pytest.raises(RuntimeError, match="^topology store error: injected graph_meta fault"):
        MUTATIONS[name](g)
    assert rows(path) == before and marker(path) == "0" and emb.calls == []


def test_failed_repair_names_both_failures(g, path, emb):
    seeded(g)
    # The rebuild has to embed this row's label, and the embedder is down.
    insert_entity(path, "c", "name c")
    fail_statement(path, "facts", "DELETE")
    emb.fail = True
    with pytest.raises(RuntimeError) as failed:
        g.remove_fact("f1")
    assert str(failed.value).startswith(
        "internal error: topology store error: injected facts fault; semantic-index repair "
        "also failed: embedding error: python embedder failed: ")
    assert marker(path) == "1"
    clear_faults(path)
    emb.fail = False
    g.reindex()
    assert_repaired(g, path)


# ---- the interpreter lock and re-entry ----

@pytest.mark.parametrize("name", sorted(MUTATIONS) + ["add_episode", "persist", "reindex"])
def test_writes_release_the_interpreter_lock(g, path, name):
    """Another connection holds the topology's write lock; the write waits
    for it. Only a write that released the interpreter lock lets the holder
    (a Python thread) run, record its turn and let go; otherwise the write
    times out."""
    seeded(g)
    # Graphs of earlier tests still held by reference cycles are freed here:
    # a collection on the other thread would find them there and refuse.
    gc.collect()
    calls = dict(MUTATIONS, add_episode=lambda g: g.add_episode("s", "b", 1, id="e9"),
                 persist=lambda g: g.persist(), reindex=lambda g: g.reindex())
    holder = sqlite3.connect(str(path / "topology.sqlite3"), isolation_level=None,
                             check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    turns = []

    def let_go():
        time.sleep(0.3)
        turns.append(time.monotonic())
        holder.execute("ROLLBACK")

    thread = threading.Thread(target=let_go)
    thread.start()
    started = time.monotonic()
    try:
        calls[name](g)
    finally:
        thread.join()
        holder.close()
    assert turns and turns[0] > started


def test_an_embedder_reading_the_graph_during_a_write_is_refused(g, emb):
    seeded(g)
    seen = []

    def read_back(texts):
        try:
            g.get_fact("f1")
        except RuntimeError as error:
            seen.append(str(error))
            raise

    emb.hook = read_back
    with pytest.raises(RuntimeError, match="^embedding error: python embedder failed: "):
        g.upsert_entity("a", "t", "again")
    assert seen and seen[0] == "Already mutably borrowed"


def test_nan_and_infinity_survive_no_write(g, path):
    people(g, "a", "b")
    for bad in [math.inf, -math.inf, math.nan]:
        with pytest.raises(ValueError, match="^vector contains a non-finite value$"):
            g.add_fact_vec("a", "r", "b", "t", [bad] * DIM)
    assert query(path, "SELECT * FROM facts") == []


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps a lock that another thread held at "
                           "the fork, and the child waits on it")
def test_a_forked_child_opens_graphs_while_a_parent_thread_is_inside_sqlite(tmp_path):
    # A fork copies SQLite's process-wide mutexes as they stand: one held by
    # the busy thread stayed held in the child, whose first graph hung.
    stop = threading.Event()
    ready = threading.Event()

    def busy():
        g = graph(None, vector_dim=8)
        for i in range(500):
            g.upsert_entity_vec(f"e{i}", "t", f"n{i}", [float(i % 5), 1, 0, 0, 0, 0, 0, 1])
        ready.set()
        while not stop.is_set():
            g.semantic_entities(embedding=[1, 0, 0, 0, 0, 0, 0, 1], k=50)
            g.reindex()

    thread = threading.Thread(target=busy)
    thread.start()
    ready.wait()
    statuses = []
    try:
        for round in range(60):
            time.sleep(0.003 * (round % 11))
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)
                where = None if round % 2 else tmp_path / f"child{round}"
                child = graph(where, vector_dim=8)
                child.upsert_entity_vec("x", "t", "x", [1.0] * 8)
                os._exit(0)
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    finally:
        stop.set()
        thread.join()
    assert statuses == [0] * 60


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps a lock that another thread held at "
                           "the fork, and the child waits on it")
def test_a_forked_child_opens_graphs_while_python_s_sqlite_is_busy(run_python):
    # Python's own SQLite module shares the library and its mutexes (memory,
    # random numbers), before this process ever opened a graph.
    code = """
import os, signal, sqlite3, threading
import _spindrel
stop = threading.Event()
def busy():
    connection = sqlite3.connect(":memory:")
    while not stop.is_set():
        connection.execute("SELECT randomblob(4096)").fetchall()
threads = [threading.Thread(target=busy) for _ in range(4)]
for thread in threads:
    thread.start()
statuses = []
for _ in range(300):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        child = _spindrel.graph.TemporalKnowledgeGraph(None, vector_dim=8)
        child.upsert_entity_vec("x", "t", "x", [1.0] * 8)
        os._exit(0)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
stop.set()
for thread in threads:
    thread.join()
print(sorted(set(statuses)))
"""
    result = run_python(code, timeout=600)
    assert (result.returncode, result.stdout.strip()) == (0, "[0]"), result.stderr


def test_a_forked_child_cannot_use_its_parents_graph(tmp_path):
    # SQLite connections do not survive a fork, and the child would write
    # beside its parent under the parent's locks: every call is refused.
    g = graph(tmp_path / "g", vector_dim=8, embedder=HashEmbedder())
    g.upsert_entity("a", "person", "Ann")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        outcomes = []
        for call in (lambda: g.upsert_entity("b", "person", "Bob"), lambda: g.get_entity("a")):
            try:
                call()
                outcomes.append("allowed")
            except RuntimeError as error:
                outcomes.append(str(error))
        os.write(write, json.dumps(outcomes).encode())
        # Dropping the child's copy leaves the parent's files alone.
        del g
        gc.collect()
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        outcomes = json.loads(pipe.read())
    os.waitpid(pid, 0)
    assert outcomes == ["the graph was opened by another process (a fork's parent); open it "
                        "again in this one"] * 2
    g.upsert_entity("c", "person", "Cid")
    g.persist()
    del g
    reopened = graph(tmp_path / "g", vector_dim=8, embedder=HashEmbedder())
    assert reopened.get_entity("b") is None
    assert reopened.get_entity("c") is not None
