"""Benchmarks against peer libraries. Run with `make bench`; never part of CI.

Runs, in turn, our quantized index against standalone vector index libraries
(index_bench.py; the options given here go to it, see --help there), the query
path's speed and memory goals as ratios at 1M documents (targets.py; 100k with
--quick), the engine end to end against embedded databases at 100k and 1M
documents (engine_bench.py, after its own install step; 100k with --quick), then lexical and hybrid search against SQLite FTS5 (lexical_bench.py),
then the full-precision vector store's row fetch, write and fold against pread
and cp (bench/mirldb/spvf_bench.cpp, built here under build/bench), then the
quantized index's load with its deltas against reading its files and the
document-text base at zstd level 19 (bench/mirldb/sidecar_bench.cpp), then the
S3 object store's push and pull against boto3 on a moto server
(bench/mirldb/object_store_bench.cpp), then persisting a 1% change as a delta
against a base and reopening a store against reading its files
(bench/mirldb/persist_bench.cpp), then reading a large JSON text in ranges side
by side against one thread and against reading its bytes
(bench/mirldb/json_parse_bench.cpp), then appends per second of the shared-lock
appender and the checkpoint's fold time (appender_bench.py), then cloud push, pull
and verify against cp -r, hashlib and boto3 (cloud_bench.py); the knowledge graph's
ingest, k-hop traversal beside a recursive CTE, semantic search and rebuild
(graph_bench.py, run before the appender; --graph-full for its 100k-entity size).
--index-only, --targets-only, --engine-only, --lexical-only, --spvf-only,
--sidecar-only, --object-store-only, --persist-only, --json-only, --appender-only,
--cloud-only or
--graph-only runs one of them.
"""

import os
import subprocess
import sys


def run_cpp_bench(here: str, target: str) -> int:
    """Builds one C++ benchmark program with the bench option and runs it."""
    root = os.path.dirname(here)
    build = os.path.join(root, "build", "bench")
    configure = ["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DSPINDREL_BUILD_BENCH=ON", "-DSPINDREL_BUILD_PYTHON=OFF"]
    if subprocess.call(configure) != 0:
        return 1
    if subprocess.call(["cmake", "--build", build, "--target", target]) != 0:
        return 1
    return subprocess.call([os.path.join(build, "bench", "mirldb", target)])


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    index_only = "--index-only" in args
    engine_only = "--engine-only" in args
    lexical_only = "--lexical-only" in args
    if "--spvf-only" in args:
        return run_cpp_bench(here, "mirldb_spvf_bench")
    if "--sidecar-only" in args:
        return run_cpp_bench(here, "mirldb_sidecar_bench")
    if "--object-store-only" in args:
        return run_cpp_bench(here, "mirldb_object_store_bench")
    if "--persist-only" in args:
        return run_cpp_bench(here, "mirldb_persist_bench")
    if "--json-only" in args:
        return run_cpp_bench(here, "mirldb_json_parse_bench")
    graph_args = ["--full"] if "--graph-full" in args else []
    if "--graph-only" in args:
        return subprocess.call([sys.executable, os.path.join(here, "graph_bench.py"),
                                *graph_args])
    args = [a for a in args if a != "--graph-full"]
    if "--appender-only" in args:
        return subprocess.call([sys.executable, os.path.join(here, "appender_bench.py")])
    if "--cloud-only" in args:
        return subprocess.call([sys.executable, os.path.join(here, "cloud_bench.py")])
    quick = "--quick" in args
    targets = [sys.executable, os.path.join(here, "targets.py")]
    targets += ["--docs", "100000", "--small-docs", "20000"] if quick else []
    if "--targets-only" in args:
        return subprocess.call(targets)
    args = [a for a in args if a not in ("--index-only", "--engine-only", "--lexical-only")]
    status = 0
    if not engine_only and not lexical_only:
        status |= subprocess.call([sys.executable, os.path.join(here, "index_bench.py"), *args])
    if not index_only and not engine_only and not lexical_only:
        status |= subprocess.call(targets)
    if not index_only and not lexical_only:
        # The engine end to end against embedded databases (its own process and options).
        subprocess.call([os.path.join(here, "..", "scripts", "install-bench-engine-deps")],
                        env={**os.environ, "PYTHON": sys.executable})
        status |= subprocess.call([sys.executable, os.path.join(here, "engine_bench.py"),
                                   "--docs", "100000" if quick else "100000,1000000"])
    if not index_only and not engine_only:
        # BM25 and hybrid against SQLite FTS5 on one CPU (its own process and options).
        status |= subprocess.call([sys.executable, os.path.join(here, "lexical_bench.py")])
    if not index_only and not engine_only and not lexical_only:
        status |= run_cpp_bench(here, "mirldb_spvf_bench")
        status |= run_cpp_bench(here, "mirldb_sidecar_bench")
        status |= run_cpp_bench(here, "mirldb_object_store_bench")
        status |= run_cpp_bench(here, "mirldb_persist_bench")
        status |= run_cpp_bench(here, "mirldb_json_parse_bench")
        status |= subprocess.call([sys.executable, os.path.join(here, "graph_bench.py"),
                                   *graph_args])
        status |= subprocess.call([sys.executable, os.path.join(here, "appender_bench.py")])
        status |= subprocess.call([sys.executable, os.path.join(here, "cloud_bench.py")])
    return status


if __name__ == "__main__":
    sys.exit(main())
