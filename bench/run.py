"""Benchmarks against peer libraries. Run with `make bench`; never part of CI."""

import os
import subprocess
import sys


def main() -> int:
    # The engine end to end against embedded databases (its own process and options).
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.call([os.path.join(here, "..", "scripts", "install-bench-engine-deps")],
                    env={**os.environ, "PYTHON": sys.executable})
    return subprocess.call([sys.executable, os.path.join(here, "engine_bench.py")])


if __name__ == "__main__":
    sys.exit(main())
