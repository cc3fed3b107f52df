"""Stores and remotes for the cloud tests."""

import json
import os

import numpy as np

import _spindrel
from core_engine_support import open_options

KEY = "docs"
DIM = 8


def documents(first, count, seed=0):
    rng = np.random.default_rng(seed + first)
    return [{"document_id": f"d{i:04d}", "vector": rng.standard_normal(DIM).tolist(),
             "metadata": {"n": str(i)}, "text": f"word{i} shared text"}
            for i in range(first, first + count)]


def commit(path, first, count, mode="generation", seed=0):
    """Commits documents first..first+count of the key "docs" to the store at `path`."""
    engine = _spindrel.CoreEngine.open(open_options(path, commit_mode=mode))
    try:
        engine.index_options(KEY)
    except (KeyError, ValueError, RuntimeError):
        engine.create_index(KEY, DIM, 4)
    engine.upsert_vectors(KEY, json.dumps(documents(first, count, seed)))
    engine.close()


def leave_wal_records(path, count):
    """Appends `count` records to the WAL of "docs" without committing them."""
    engine = _spindrel.CoreEngine.open(open_options(path, commit_mode="wal"))
    for i in range(count):
        engine.upsert_vectors(KEY, json.dumps(documents(9000 + i, 1)))
    engine.discard()


QUERIES = np.random.default_rng(42).standard_normal((3, DIM)).astype(np.float32)


def hits(path):
    """The answers of a read-only engine over the store at `path`."""
    reader = _spindrel.CoreEngine.open_readonly(str(path), open_options(path))
    return [json.loads(reader.query_vectors_batch(KEY, json.dumps(QUERIES.tolist()), 5, None)),
            json.loads(reader.search_embedded_text(
                KEY, reader.prepare_query_text("word3 shared", "lexical"), None, 5, None))]


def tree(path):
    """Every regular file under `path`, relative name to bytes."""
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as handle:
                out[os.path.relpath(full, path)] = handle.read()
    return out
