"""Benchmarks against peer libraries. Run with `make bench`; never part of CI.

Runs, in turn, our quantized index against standalone vector index libraries
(index_bench.py; the options given here go to it, see --help there) and the
engine end to end against embedded databases (engine_bench.py, after its own
install step), then lexical and hybrid search against SQLite FTS5 (lexical_bench.py).
--index-only, --engine-only or --lexical-only runs one of them.
"""

import os
import subprocess
import sys


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    index_only = "--index-only" in args
    engine_only = "--engine-only" in args
    lexical_only = "--lexical-only" in args
    args = [a for a in args if a not in ("--index-only", "--engine-only", "--lexical-only")]
    status = 0
    if not engine_only and not lexical_only:
        status |= subprocess.call([sys.executable, os.path.join(here, "index_bench.py"), *args])
    if not index_only and not lexical_only:
        # The engine end to end against embedded databases (its own process and options).
        subprocess.call([os.path.join(here, "..", "scripts", "install-bench-engine-deps")],
                        env={**os.environ, "PYTHON": sys.executable})
        status |= subprocess.call([sys.executable, os.path.join(here, "engine_bench.py")])
    if not index_only and not engine_only:
        # BM25 and hybrid against SQLite FTS5 on one CPU (its own process and options).
        status |= subprocess.call([sys.executable, os.path.join(here, "lexical_bench.py")])
    return status


if __name__ == "__main__":
    sys.exit(main())
