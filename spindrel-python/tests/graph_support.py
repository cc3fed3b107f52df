"""Helpers shared by the graph tests: a deterministic embedder and direct
reads and writes of a graph directory's topology file."""

import contextlib
import hashlib
import json
import sqlite3
import struct

import _spindrel


class HashEmbedder:
    """Embeds each text as a fixed function of its bytes; records its calls."""

    def __init__(self, dimension=8):
        self.dimension = dimension
        self.calls = []

    def embed(self, texts, kind):
        self.calls.append((list(texts), kind))
        return [self.vector(text) for text in texts]

    def vector(self, text):
        digest = hashlib.sha256(text.encode()).digest()
        return [(digest[i % len(digest)] - 127.5) / 127.5 for i in range(self.dimension)]


def graph(path=None, **kwargs):
    return _spindrel.graph.TemporalKnowledgeGraph(
        None if path is None else str(path), **kwargs)


@contextlib.contextmanager
def topology(path):
    """A connection to the topology file, committed and closed on leaving (a
    connection's own `with` only commits)."""
    with contextlib.closing(sqlite3.connect(str(path / "topology.sqlite3"))) as conn:
        with conn:
            yield conn


def meta(path):
    with topology(path) as conn:
        return dict(conn.execute("SELECT key, value FROM graph_meta"))


def set_marker(path, value):
    with topology(path) as conn:
        conn.execute("UPDATE graph_meta SET value = ? WHERE key = 'index_dirty'", (value,))


def insert_entity(path, entity_id, label, vector=None, created_at=1000, properties=None):
    """Writes an entity row (and its retained vector) behind the graph's back,
    as a crash between the two stores would leave it."""
    insert_entities(path, [(entity_id, label, vector)], created_at, properties)


def insert_entities(path, rows, created_at=1000, properties=None):
    """`insert_entity` for (id, label, vector or None) rows, in one transaction."""
    with topology(path) as conn:
        for entity_id, label, vector in rows:
            conn.execute(
                "INSERT INTO entities (id, type, label, properties, created_at) "
                "VALUES (?, 'thing', ?, ?, ?)",
                (entity_id, label, json.dumps(properties or {}), created_at))
            if vector is not None:
                conn.execute("INSERT INTO entity_vectors (entity_id, embedding) VALUES (?, ?)",
                             (entity_id, struct.pack(f"<{len(vector)}f", *vector)))


def entity_ids(path):
    with topology(path) as conn:
        return [row[0] for row in conn.execute("SELECT id FROM entities ORDER BY id")]


def index_options(path, index_text=True):
    return json.dumps({
        "path": str(path / "index"), "read_only": True, "durability": "relaxed",
        "commit_mode": "wal", "store_text": index_text, "index_text": index_text,
    })


def index_document_ids(path):
    """The ids of the semantic index's documents, read from its engine store
    without taking the graph's writer lock."""
    engine = _spindrel.CoreEngine.open_readonly(str(path / "index"), index_options(path))
    listed = json.loads(engine.list_documents("default", None, None, 1000))
    return sorted(doc["document_id"] for doc in listed)
