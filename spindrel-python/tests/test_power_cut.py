"""Directories the system makes must keep their place through a power cut:
each one's entry in its parent is flushed before anything flushed under it
is acknowledged."""

import os

import pytest

from power_cut_support import directories_a_cut_can_lose, recorder_env

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import json, sys
sys.path.insert(0, {tests!r})
import _spindrel
from cloud_support import documents
from core_engine_support import open_options
from graph_support import graph
"""

STORE_WITH_DELTAS = """
engine = _spindrel.CoreEngine.open(open_options({{root!r}} + "/nested/store", durability="fsync"
                                                {options}))
engine.create_index("docs", 8, 4)
for first in (0, 20, 40):
    engine.upsert_vectors("docs", json.dumps(documents(first, 20)))
    engine.persist()
engine.close()
"""

SCENARIOS = {
    # The last delta directory a base makes was never flushed into the
    # generation directory: the next delta's segment could vanish under a
    # commit that names it, and the store no longer opened.
    "a new store, its base and deltas, with text": STORE_WITH_DELTAS.format(options=""),
    "a new store, its base and deltas, without text": STORE_WITH_DELTAS.format(
        options=", store_text=False, index_text=False"),
    "a new store in log mode": """
engine = _spindrel.CoreEngine.open(open_options({root!r} + "/nested/store", durability="fsync",
                                                commit_mode="wal"))
engine.create_index("docs", 8, 4)
engine.upsert_vectors("docs", json.dumps(documents(0, 5)))
engine.discard()
""",
    "a new graph": """
g = graph({root!r} + "/nested/graph", vector_dim=8)
g.upsert_entity_vec("a", "t", "A", [1.0] * 8)
g.persist()
""",
    "a push and a pull into new directories": """
source = {root!r} + "/source"
engine = _spindrel.CoreEngine.open(open_options(source))
engine.create_index("docs", 8, 4)
engine.upsert_vectors("docs", json.dumps(documents(0, 20)))
engine.persist()
engine.upsert_vectors("docs", json.dumps(documents(20, 20)))
engine.close()
_spindrel.cloud.push(source, {root!r} + "/nested/remote", "docs", include_text=True,
                     include_lexical=True)
_spindrel.cloud.pull({root!r} + "/nested/remote", {root!r} + "/nested/pulled", "docs")
""",
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_directory_made_is_flushed_into_its_parent(tmp_path, run_python, scenario):
    code = SCENARIOS[scenario]
    root = tmp_path / "work"
    root.mkdir()
    env = recorder_env(tmp_path)
    done = run_python(PRELUDE.format(tests=TESTS) + code.format(root=str(root)), env=env)
    assert done.returncode == 0, done.stderr
    assert directories_a_cut_can_lose(env, root / "nested") == []
