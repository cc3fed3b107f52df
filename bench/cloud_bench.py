"""Cloud sync throughput: push, pull and verify of one committed store.

Local directory remote: push and pull MB/s and artifacts/s beside `cp -r` of the
same generation files followed by `sync` of each copy (the floor: a copy of the
bytes flushed as push and pull flush theirs); an incremental push
after a 1% delta (bytes shipped against bytes the commit changed); verify MB/s
beside hashlib's SHA-256 of the same files.
S3 on a moto server: push and pull beside boto3's upload_file and download_file
of the same files on the same server.

    python bench/cloud_bench.py [--docs 100000] [--dim 384] [--no-s3]

The default store holds 20,000 documents (--docs 100000 for the full size).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

import _spindrel

cloud = _spindrel.cloud
KEY = "docs"


def options(path: str) -> str:
    return json.dumps({"path": path, "read_only": False, "durability": "none",
                       "commit_mode": "generation", "store_text": True, "index_text": True})


def write_docs(path: str, first: int, count: int, dim: int, create: bool) -> None:
    engine = _spindrel.CoreEngine.open(options(path))
    if create:
        engine.create_index_with_options(json.dumps({
            "index_id": KEY, "index_key": KEY, "client_id_hash": KEY, "name": "bench",
            "model": "m", "provider": "p", "task": "t", "route_profile": "r",
            "storage_profile": "s", "vector_dim": dim, "bit_width": 4,
            "rescore": {"mode": "original", "dtype": "float32"}}))
    rng = np.random.default_rng(first)
    step = 10_000
    for start in range(first, first + count, step):
        n = min(step, first + count - start)
        vectors = rng.standard_normal((n, dim)).astype(np.float32)
        sidecar = [{"document_id": f"d{i:07d}", "metadata": {"group": str(i % 7)},
                    "text": f"document {i} about topic {i % 97}"} for i in range(start, start + n)]
        engine.upsert_vectors_array(KEY, vectors, json.dumps(sidecar))
    engine.close()


def generation_files(path: str) -> dict[str, int]:
    """The generation's artifacts (the delta journals' manifest.json files are
    rebuilt by a pull, not shipped)."""
    out = {}
    root = os.path.join(path, KEY + ".gen")
    for directory, _, names in os.walk(root):
        for name in names:
            if name == "manifest.json":
                continue
            full = os.path.join(directory, name)
            out[os.path.relpath(full, path)] = os.path.getsize(full)
    return out


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def mbps(nbytes: int, seconds: float) -> float:
    return nbytes / 1e6 / seconds if seconds > 0 else float("inf")


def row(label: str, nbytes: int, seconds: float, floor: float | None = None,
        extra: str = "") -> None:
    ratio = f"  {seconds / floor:5.2f}x the reference" if floor else ""
    print(f"  {label:<34} {nbytes / 1e6:9.1f} MB {seconds * 1000:9.1f} ms "
          f"{mbps(nbytes, seconds):8.1f} MB/s{ratio}{extra}")


def local_bench(work: str, store: str) -> None:
    remote, pulled = os.path.join(work, "remote"), os.path.join(work, "pulled")
    files = generation_files(store)
    total = sum(files.values())
    print(f"\nlocal directory remote ({len(files)} generation files, {total / 1e6:.1f} MB)")
    _, plain_seconds = timed(lambda: subprocess.run(
        ["cp", "-r", os.path.join(store, KEY + ".gen"), os.path.join(work, "cp-copy")],
        check=True))
    row("cp -r of the generation files", total, plain_seconds)
    # Push and pull flush every file they write, so their reference is a copy
    # flushed the same way.
    durable_copy = os.path.join(work, "cp-durable")

    def copy_and_flush():
        subprocess.run(["cp", "-r", os.path.join(store, KEY + ".gen"), durable_copy], check=True)
        copied = [os.path.join(folder, name) for folder, _, names in os.walk(durable_copy)
                  for name in names]
        subprocess.run(["sync", *copied], check=True)
    _, cp_seconds = timed(copy_and_flush)
    row("cp -r then sync of each copied file", total, cp_seconds)
    pushed, seconds = timed(lambda: cloud.push(store, remote, KEY, True, True))
    row("push", pushed["bytes_written"], seconds, cp_seconds,
        f"  {pushed['artifacts_written'] / seconds:.0f} artifacts/s")
    pulled_report, seconds = timed(lambda: cloud.pull(remote, pulled, KEY))
    row("pull (with verify-open)", pulled_report["bytes_written"], seconds, cp_seconds,
        f"  {pulled_report['artifacts_written'] / seconds:.0f} artifacts/s")

    def hash_files():
        for name in files:
            with open(os.path.join(remote, name), "rb") as handle:
                hashlib.file_digest(handle, "sha256")
    _, hash_seconds = timed(hash_files)
    row("hashlib sha256 of the same files", total, hash_seconds)
    verified, seconds = timed(lambda: cloud.verify(remote, KEY))
    row("verify", verified["bytes_verified"], seconds, hash_seconds)
    return remote


def incremental_bench(store: str, remote: str, docs: int, dim: int) -> None:
    before = generation_files(store)
    delta = max(1, docs // 100)
    write_docs(store, docs, delta, dim, create=False)
    after = generation_files(store)
    changed = sum(size for name, size in after.items() if before.get(name) != size)
    pushed, seconds = timed(lambda: cloud.push(store, remote, KEY, True, True))
    print(f"\nincremental push after {delta} new documents (1%)")
    row("push of the delta", pushed["bytes_written"], seconds)
    print(f"  bytes shipped / bytes the commit changed: {pushed['bytes_written']} / {changed} "
          f"= {pushed['bytes_written'] / max(changed, 1):.2f}; "
          f"{pushed['artifacts_written']} artifacts written, "
          f"{pushed['artifacts_skipped']} skipped")


def s3_bench(work: str, store: str) -> None:
    try:
        import boto3
    except ImportError:
        print("\ns3: boto3 missing (pip install 'moto[server]'), skipped")
        return
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p",
                               str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        endpoint = f"http://127.0.0.1:{port}"
        os.environ.update({"AWS_ENDPOINT": endpoint, "AWS_ACCESS_KEY_ID": "bench",
                           "AWS_SECRET_ACCESS_KEY": "bench", "AWS_REGION": "us-east-1"})
        client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1")
        client.create_bucket(Bucket="bench")
        files = generation_files(store)
        total = sum(files.values())
        print(f"\ns3 on moto ({len(files)} generation files, {total / 1e6:.1f} MB)")

        def boto_up():
            for name in files:
                client.upload_file(os.path.join(store, name), "bench", "boto/" + name)
        _, up_seconds = timed(boto_up)
        row("boto3 upload_file", total, up_seconds)
        pushed, seconds = timed(lambda: cloud.push(store, "s3://bench/ours", KEY, True, True))
        row("push", pushed["bytes_written"], seconds, up_seconds)

        target = os.path.join(work, "boto-down")

        def boto_down():
            for name in files:
                os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
                client.download_file("bench", "boto/" + name, os.path.join(target, name))
        _, down_seconds = timed(boto_down)
        row("boto3 download_file", total, down_seconds)
        pulled, seconds = timed(lambda: cloud.pull("s3://bench/ours",
                                                   os.path.join(work, "s3-pulled"), KEY))
        row("pull (with verify-open)", pulled["bytes_written"], seconds, down_seconds)
        verified, seconds = timed(lambda: cloud.verify("s3://bench/ours", KEY))
        row("verify (download and hash)", verified["bytes_verified"], seconds, down_seconds)
    finally:
        os.kill(server.pid, signal.SIGTERM)
        server.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=20_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--no-s3", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="spindrel-cloud-bench-")
    try:
        store = os.path.join(work, "store")
        _, seconds = timed(lambda: write_docs(store, 0, args.docs, args.dim, create=True))
        print(f"cloud sync: store of {args.docs} documents, {args.dim} dimensions "
              f"(built in {seconds:.1f} s)")
        remote = local_bench(work, store)
        if not args.no_s3:
            s3_bench(work, store)
        incremental_bench(store, remote, args.docs, args.dim)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
