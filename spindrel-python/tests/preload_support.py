"""C shims compiled for a test and preloaded in front of a child's C library."""

import os
import shutil
import subprocess

import pytest


def preload_env(tmp_path, name, source):
    """The LD_PRELOAD of a child with `source` built as `<name>.so` in front of
    everything it already preloads; skips the test without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"no C compiler to build {name} with")
    code, shim = tmp_path / f"{name}.c", tmp_path / f"{name}.so"
    code.write_text(source)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(code), "-ldl"], check=True)
    return {"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)]))}
