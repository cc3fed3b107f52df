"""Helpers shared by the CoreEngine tests."""

import json
import struct

import numpy as np

import _spindrel


def open_options(path, **overrides):
    options = {
        "path": str(path),
        "read_only": False,
        "durability": "none",
        "commit_mode": "generation",
        "store_text": True,
        "index_text": True,
    }
    options.update(overrides)
    return json.dumps(options)


def engine_with_index(index_id="docs", dim=8, bit_width=4):
    engine = _spindrel.CoreEngine()
    engine.create_index(index_id, dim, bit_width)
    return engine


def stats(engine, index_id="docs"):
    return json.loads(engine.stats(index_id))


def vector_documents(count, dim=8, seed=0, prefix="d"):
    rng = np.random.default_rng(seed)
    return [
        {"document_id": f"{prefix}{i}", "vector": rng.standard_normal(dim).tolist(),
         "metadata": {"n": str(i)}}
        for i in range(count)
    ]


def wal_records(path):
    """(operation, payload) of every frame of a WAL file."""
    data = path.read_bytes()
    assert data[:8] == b"QZMWAL01"
    records = []
    offset = 12
    while offset < len(data):
        (length,) = struct.unpack_from(">I", data, offset)
        body = data[offset + 4:offset + 4 + length]
        op, payload = body.split(b"\n", 1)
        records.append((op.decode(), json.loads(payload)))
        offset += 4 + length + 4
    return records
