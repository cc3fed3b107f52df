"""Process-wide state a host program sets must not change what the module stores
or answers: its locale and its floating-point environment."""

import json
import os
import subprocess
import sys

import pytest

# A child that builds a store at $STORE, persists it and prints what it
# stored and answered, with the rounding mode $ROUNDING set by the host
# before anything.
STORE_CHILD = r"""
import ctypes, glob, hashlib, json, os
import numpy as np
import _spindrel

# Every input is made first: Python's and NumPy's own arithmetic follows the
# rounding mode as well.
rng = np.random.default_rng(7)
vectors = rng.standard_normal((300, 64)).astype(np.float32)
ids = json.dumps([{"document_id": f"a{i:03d}", "metadata": {}} for i in range(200)])
as_text = json.dumps([{"document_id": f"b{i:03d}", "vector": [float(f"{x:.9g}") for x in row],
                       "metadata": {}} for i, row in enumerate(vectors[200:])])
queries = json.dumps(vectors[:3].tolist())
store = os.environ["STORE"]
options = json.dumps({"path": store, "read_only": False, "durability": "none",
                      "commit_mode": "generation", "store_text": True, "index_text": True})

ROUNDING = {"nearest": 0x000, "upward": 0x800, "downward": 0x400, "toward_zero": 0xC00}
mode = ROUNDING[os.environ["ROUNDING"]]
libm = ctypes.CDLL("libm.so.6")
assert libm.fesetround(mode) == 0
engine = _spindrel.CoreEngine.open(options)
engine.create_index("docs", 64, 4)
engine.upsert_vectors_array("docs", vectors[:200], ids)
engine.upsert_vectors("docs", as_text)  # numbers read from JSON text as well
engine.persist()
hits = engine.query_vectors_batch("docs", queries, 5, None)
engine.close()
kept = libm.fegetround()
libm.fesetround(0)
assert kept == mode, "the host's rounding mode was not given back"
files = {path[len(store):]: hashlib.sha256(open(path, "rb").read()).hexdigest()
         for path in sorted(glob.glob(store + "/docs.gen/*.spim"))}
print(json.dumps({"files": files, "hits": hits}))
"""


def stored_and_answered(store, rounding):
    result = subprocess.run([sys.executable, "-c", STORE_CHILD], capture_output=True, text=True,
                            env={**os.environ, "STORE": str(store), "ROUNDING": rounding},
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def round_to_nearest(tmp_path_factory):
    """What a host that leaves the default rounding gets: built once."""
    return stored_and_answered(tmp_path_factory.mktemp("nearest"), "nearest")


@pytest.mark.parametrize("rounding", ["upward", "downward", "toward_zero"])
def test_the_hosts_rounding_mode_changes_no_stored_byte_nor_score(tmp_path, round_to_nearest,
                                                                   rounding):
    assert round_to_nearest["files"]
    assert stored_and_answered(tmp_path / "store", rounding) == round_to_nearest


FILTER_CHILD = r"""
import json, locale
import _spindrel
print(locale.setlocale(locale.LC_CTYPE), flush=True)
engine = _spindrel.CoreEngine()
engine.create_index("docs", 8, 4)
unit = [1.0] + [0.0] * 7
values = ["Inf", "INFINITY", "-Inf", "1e999", "5", "-7"]
engine.upsert_vectors("docs", json.dumps(
    [{"document_id": v, "vector": unit, "metadata": {"v": v}} for v in values]))
answers = {}
for operand in ["inf", "INF", "-5", "1e308"]:
    for op in ["$gte", "$lt"]:
        spec = json.dumps({"v": {op: operand}})
        found = json.loads(engine.query_vectors_batch("docs", json.dumps([unit]), 10, spec))
        answers[op + operand] = sorted(hit["document_id"] for hit in found[0]["hits"])
print(json.dumps(answers))
"""


def test_a_turkish_locale_changes_no_filter_answer(tmp_path, run_python):
    # "INF" folds to "inf" in ASCII, where a Turkish lower case of "I" is a
    # dotless i: numbers in capitals must stay numbers.
    made = subprocess.run(["localedef", "-i", "tr_TR", "-f", "UTF-8",
                           str(tmp_path / "tr_TR.UTF-8")], capture_output=True, text=True)
    if made.returncode not in (0, 1) or not (tmp_path / "tr_TR.UTF-8").exists():
        pytest.skip(f"no Turkish locale can be made here: {made.stderr.strip()}")
    answers = []
    for env in ({"LC_ALL": "C"}, {"LOCPATH": str(tmp_path), "LC_ALL": "tr_TR.UTF-8"}):
        result = run_python(FILTER_CHILD, env=env)
        assert result.returncode == 0, result.stderr
        ctype, line = result.stdout.splitlines()
        assert ctype == env["LC_ALL"]
        answers.append(json.loads(line))
    assert answers[0]["$gteinf"] == ["1e999", "INFINITY", "Inf"]
    assert answers[1] == answers[0]
