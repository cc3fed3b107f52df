"""Stores in the pre-generation layout (`<key>.json` and `<key>.spim` beside
an entry in the commit manifest's place that is not a regular file): a
failed first commit leaves the store as it was, and logged writes replay onto
it."""

import json
import os
import shutil

import pytest

import _spindrel
from core_engine_support import open_options

DIM = 8


def vectors(first, count):
    return json.dumps([{"document_id": f"d{i}", "vector": [float(i + 1)] + [0.5] * (DIM - 1),
                        "metadata": {}} for i in range(first, first + count)])


def document_count(engine):
    return json.loads(engine.stats("docs"))["document_count"]


def pre_generation_store(path, marker):
    """A store written by this engine, laid out again as the older layout."""
    source = f"{path}.source"
    engine = _spindrel.CoreEngine.open(open_options(source))
    engine.create_index("docs", DIM, 4)
    engine.upsert_vectors("docs", vectors(0, 3))
    engine.close()
    with open(f"{source}/docs.commit.json") as handle:
        epoch = json.load(handle)["body"]["base_epoch"]
    os.makedirs(path)
    shutil.copy(f"{source}/docs.gen/g{epoch}.json", f"{path}/docs.json")
    shutil.copy(f"{source}/docs.gen/g{epoch}.spim", f"{path}/docs.spim")
    if marker == "directory":
        os.mkdir(f"{path}/docs.commit.json")
    else:
        os.symlink("nowhere", f"{path}/docs.commit.json")
    shutil.rmtree(source)


@pytest.mark.parametrize("marker", ["directory", "link"])
def test_a_failed_first_commit_leaves_the_store_as_it_was(tmp_path, capfd, marker):
    store = tmp_path / "store"
    pre_generation_store(store, marker)
    engine = _spindrel.CoreEngine.open(open_options(store))
    engine.upsert_vectors("docs", vectors(3, 1))
    os.makedirs(store / "docs.commit.json.tmp" / "x")  # the manifest cannot be written
    with pytest.raises(RuntimeError, match="CorruptStore"):
        engine.persist()
    engine.discard()
    # The link used to be removed as an undo, and the index with it.
    assert os.path.lexists(store / "docs.commit.json")
    assert "could not be undone" not in capfd.readouterr().err
    reopened = _spindrel.CoreEngine.open_readonly(str(store), open_options(store))
    assert document_count(reopened) == 3


def test_logged_writes_replay_onto_the_older_layout(tmp_path):
    logged = tmp_path / "logged"
    writer = _spindrel.CoreEngine.open(open_options(logged, commit_mode="wal"))
    writer.create_index("docs", DIM, 4)
    writer.persist()
    writer.upsert_vectors("docs", vectors(3, 2))
    writer.discard()  # the two writes are in the log only

    store = tmp_path / "store"
    pre_generation_store(store, "link")
    shutil.copy(logged / "docs.wal", store / "docs.wal")
    with pytest.raises(ValueError, match="store has unfolded WAL records"):
        _spindrel.CoreEngine.open(open_options(store))
    engine = _spindrel.CoreEngine.open(open_options(store, commit_mode="wal"))
    assert document_count(engine) == 5
    engine.close()
    reopened = _spindrel.CoreEngine.open_readonly(str(store), open_options(store))
    assert document_count(reopened) == 5
    assert not (store / "docs.wal").exists()
