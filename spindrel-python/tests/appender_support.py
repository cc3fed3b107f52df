"""Helpers shared by the appender and checkpointer tests, the soak and the demo:
a WAL-mode store with one index, open options and vector documents."""

import json

import _spindrel

DIM = 8


def wal_options(path, **overrides):
    options = {
        "path": str(path),
        "read_only": False,
        "durability": "none",
        "commit_mode": "wal",
        "store_text": True,
        "index_text": True,
    }
    options.update(overrides)
    return json.dumps(options)


def make_store(path, index_id="docs", dim=DIM):
    """A committed WAL-mode store holding one empty index; no lock is kept."""
    engine = _spindrel.CoreEngine.open(wal_options(path))
    engine.create_index(index_id, dim, 4)
    engine.close()


def vector_doc(document_id, n=0, dim=DIM, **metadata):
    vector = [0.0] * dim
    vector[n % dim] = 1.0 + (n % 7)
    return {"document_id": document_id, "vector": vector,
            "metadata": {k: str(v) for k, v in metadata.items()}}


def document_ids(engine, index_id="docs"):
    """Every document id an engine holds, in id order."""
    ids, after = [], None
    while True:
        page = json.loads(engine.list_documents(index_id, None, after, 500))
        if not page:
            return ids
        ids.extend(doc["document_id"] for doc in page)
        after = ids[-1]
