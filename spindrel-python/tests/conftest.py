import os
import shutil
import subprocess
import sys
import tempfile

import pytest


@pytest.fixture(autouse=True, scope="session")
def private_scratch_dir():
    """Gives the run its own TMPDIR, so that scratch files of children killed
    in the middle of a persist do not pile up in the machine's /tmp."""
    scratch = tempfile.mkdtemp(prefix="spindrel-tests-")
    previous = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = scratch
    yield scratch
    if previous is None:
        del os.environ["TMPDIR"]
    else:
        os.environ["TMPDIR"] = previous
    shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter and returns its completed process."""

    def run(code: str, env: dict | None = None,
            timeout: float = 120) -> subprocess.CompletedProcess:
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=full_env, timeout=timeout)

    return run
