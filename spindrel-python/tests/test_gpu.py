"""The GPU scan seen from Python on a machine without a usable device."""

import json
import pathlib
import shutil
import subprocess

import pytest

FAKE_DRIVER_SOURCE = (pathlib.Path(__file__).resolve().parents[2]
                      / "mirldb-gpu" / "tests" / "fake_driver" / "fake_cuda.c")

# Large enough (300 rows, 5 queries) that every search qualifies for the device.
QUERIES = r"""
import json
import numpy as np
import _spindrel
rng = np.random.default_rng(3)
rows = rng.standard_normal((300, 8)).astype(np.float32)
engine = _spindrel.CoreEngine()
engine.create_index("v", 8, 4)
engine.upsert_vectors("v", json.dumps([
    {"document_id": f"d{i}", "vector": rows[i].tolist(), "metadata": {}} for i in range(300)]))
queries = rows[:5] + 0.01
print(json.dumps({
    "probe": _spindrel.cuda_runtime_available(),
    "single": [engine.query_vector("v", json.dumps(q.tolist()), 7, None) for q in queries],
    "batch": engine.query_vectors_batch("v", json.dumps(queries.tolist()), 7, None),
}))
"""


@pytest.fixture
def fake_driver_dir(tmp_path):
    """A directory holding a stand-in libcuda.so.1 whose cuInit reports no device."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stand-in CUDA driver")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(tmp_path / "libcuda.so.1"),
                    str(FAKE_DRIVER_SOURCE)], check=True)
    return tmp_path


def test_without_a_driver_queries_run_on_the_cpu_silently(run_python):
    done = run_python(QUERIES, {"MIRLDB_GPU_DEBUG": "1", "LD_LIBRARY_PATH": ""})
    assert done.returncode == 0, done.stderr
    if json.loads(done.stdout)["probe"]:
        pytest.skip("a CUDA driver library is installed here")
    assert done.stderr == ""


def test_a_driver_without_a_device_changes_no_result(run_python, fake_driver_dir):
    plain = run_python(QUERIES, {"LD_LIBRARY_PATH": ""})
    assert plain.returncode == 0, plain.stderr
    faked = run_python(QUERIES, {"LD_LIBRARY_PATH": str(fake_driver_dir),
                                 "MIRLDB_GPU_DEBUG": ""})
    assert faked.returncode == 0, faked.stderr
    assert faked.stderr == ""  # device errors are never printed
    expected = json.loads(plain.stdout)
    got = json.loads(faked.stdout)
    assert got["probe"] is True
    assert got["single"] == expected["single"]
    assert got["batch"] == expected["batch"]
    assert [len(json.loads(hits)["hits"]) for hits in got["single"]] == [7] * 5
