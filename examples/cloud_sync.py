"""Moving a committed store: push to a remote, ask for status, re-verify the remote's
checksums, pull into a fresh directory and query there with identical results.

    make demo                        # runs this after the quickstart
    python examples/cloud_sync.py    # a local directory as the remote
    python examples/cloud_sync.py s3://bucket/prefix   # with the AWS_ variables set

A remote given on the command line should be empty: each run builds a new store, and a
remote refuses a push whose files differ from the ones it already holds under the same
names.

A push is redacted by default: the document-text and lexical stores stay behind unless
the opt-ins ask for them. This demo ships them, so that lexical and hybrid queries answer
on the pulled copy too.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _spindrel  # noqa: E402
from corpus import load_embedder, stdlib_sentences  # noqa: E402

cloud = _spindrel.cloud
KEY = "docs"
SENTENCES = int(os.environ.get("SPINDREL_CLOUD_DEMO_SENTENCES", "1500"))
QUERY = "read lines from a text file"


def options(path: str) -> str:
    return json.dumps({"path": path, "read_only": False, "durability": "fsync",
                       "commit_mode": "generation", "store_text": True, "index_text": True})


def build_store(path: str, embedder) -> None:
    engine = _spindrel.CoreEngine.open(options(path))
    engine.create_index(KEY, embedder.dim, 4)
    plan_json = engine.prepare_text_upsert(KEY, json.dumps(stdlib_sentences(SENTENCES)),
                                           True, True, 900)
    texts = [chunk["text"] for chunk in json.loads(plan_json)["chunks_to_embed"]]
    engine.apply_text_upsert_array(plan_json, embedder.encode(texts), 0.0)
    engine.close()


def answers(path: str, vector: np.ndarray) -> list:
    engine = _spindrel.CoreEngine.open_readonly(path, options(path))
    out = []
    for mode in ("vector", "lexical", "hybrid"):
        plan = engine.prepare_query_text(QUERY, mode)
        if json.loads(plan)["requires_embedding"]:
            found = engine.search_embedded_text_array(KEY, plan, vector, 3, None)
        else:
            found = engine.search_embedded_text(KEY, plan, None, 3, None)
        out.append((mode, json.loads(found)["hits"]))
    return out


def timed(label: str, call, keys=None):
    start = time.perf_counter()
    result = call()
    shown = {k: result[k] for k in keys} if keys else result
    print(f"{label:<11} {(time.perf_counter() - start) * 1000:7.1f} ms  {shown}")
    return result


def main() -> None:
    work = tempfile.mkdtemp(prefix="spindrel-cloud-demo-")
    try:
        demo(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def demo(work: str) -> None:
    store, fresh = os.path.join(work, "store"), os.path.join(work, "pulled")
    remote = sys.argv[1] if len(sys.argv) > 1 else os.path.join(work, "remote")
    embedder, fallback = load_embedder()
    print(f"embedder    {embedder.name}" + (f" (fallback: {fallback})" if fallback else ""))
    build_store(store, embedder)
    print(f"store       {SENTENCES} sentences committed in {store}")
    print(f"remote      {remote}\n")

    timed("status", lambda: cloud.status(store, remote, KEY),
          ("classification", "artifacts_to_upload", "bytes_to_upload", "in_sync"))
    full = cloud.status(store, remote, KEY, include_text=True, include_lexical=True)
    print(f"{'':<11} {'':>10}  with text and lexical: {full['artifacts_to_upload']} artifacts, "
          f"{full['bytes_to_upload']} bytes")
    timed("push", lambda: cloud.push(store, remote, KEY, include_text=True,
                                     include_lexical=True))
    timed("status", lambda: cloud.status(store, remote, KEY, include_text=True,
                                         include_lexical=True),
          ("classification", "in_sync", "sidecar_present", "base_generation"))
    timed("verify", lambda: cloud.verify(remote, KEY))
    timed("pull", lambda: cloud.pull(remote, fresh, KEY))
    timed("sync", lambda: cloud.sync(fresh, remote, KEY, include_text=True,
                                     include_lexical=True))

    vector = embedder.encode([QUERY])[0]
    here, there = answers(store, vector), answers(fresh, vector)
    print(f"\nquery: {QUERY!r} on the source and on the pulled copy")
    for (mode, hits), (_, pulled_hits) in zip(here, there):
        ids = [hit["document_id"] for hit in hits]
        same = "identical" if hits == pulled_hits else "DIFFERENT"
        print(f"  {mode:<7} {same:<9} {ids}")
    if here != there:
        raise SystemExit("the pulled copy answered differently")


if __name__ == "__main__":
    main()
