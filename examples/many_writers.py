"""Many processes, one store: two writer processes append to the same store at the
same time through `CoreAppender` (no writer engine, no waiting for each other), a
`CoreCheckpointer` folds what they logged into a new commit, and a read-only handle
opened before any of it sees the result after `refresh()`.

    make demo                          # runs this after quickstart
    python examples/many_writers.py    # with whatever embedder is installed

Both writers get sentences embedded once up front (all-MiniLM-L6-v2 when installed,
else the hashing embedder, said so); each writer is its own process.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _spindrel  # noqa: E402
from corpus import load_embedder, stdlib_sentences  # noqa: E402

SENTENCES = int(os.environ.get("SPINDREL_DEMO_WRITER_SENTENCES", "1200"))
BATCH = 25
QUERY = "read lines from a text file"

WRITER = """
import json, sys, time
import _spindrel
options, name, batch_size = sys.argv[1], sys.argv[2], int(sys.argv[3])
documents = json.load(sys.stdin)
appender = _spindrel.CoreAppender.open(options)
lsns = []
start = time.perf_counter()
for i in range(0, len(documents), batch_size):
    lsns.append(appender.append_vectors(json.dumps(documents[i:i + batch_size])))
elapsed = time.perf_counter() - start
print(json.dumps({"name": name, "records": len(lsns), "documents": len(documents),
                  "first_lsn": lsns[0], "last_lsn": lsns[-1], "seconds": elapsed}))
"""


def options(path: str, **extra) -> str:
    return json.dumps({"path": path, "read_only": False, "durability": "fsync",
                       "commit_mode": "wal", "store_text": True, "index_text": True, **extra})


def main() -> None:
    sentences = stdlib_sentences(SENTENCES)
    embedder, fallback = load_embedder()
    if fallback:
        print(f"embedder    hashing stand-in ({fallback})")
    vectors = embedder.encode([s["text"] for s in sentences])
    documents = [{"document_id": s["document_id"], "vector": [float(x) for x in v],
                  "metadata": s["metadata"], "text": s["text"]}
                 for s, v in zip(sentences, vectors)]

    with tempfile.TemporaryDirectory(prefix="spindrel-many-writers-") as store:
        # The store and its one index, committed and closed again.
        engine = _spindrel.CoreEngine.open(options(store))
        engine.create_index("docs", len(vectors[0]), 4)
        engine.close()
        reader = _spindrel.CoreEngine.open_readonly(store, options(store))
        checkpointer = _spindrel.CoreCheckpointer.open(options(store))

        halves = {"writer-a": documents[0::2], "writer-b": documents[1::2]}
        start = time.perf_counter()
        writers = {name: subprocess.Popen(
            [sys.executable, "-c", WRITER, options(store), name, str(BATCH)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for name in halves}
        for name, writer in writers.items():
            writer.stdin.write(json.dumps(halves[name]))
            writer.stdin.close()
        reports = []
        for writer in writers.values():
            reports.append(json.loads(writer.stdout.read()))
            if writer.wait() != 0:
                raise SystemExit("a writer failed")
        both = time.perf_counter() - start
        for r in reports:
            print(f"{r['name']}    {r['documents']} documents in {r['records']} records, "
                  f"LSNs {r['first_lsn']}..{r['last_lsn']}, {r['seconds'] * 1000:.0f} ms "
                  f"(durable appends)")
        print(f"together    {sum(r['records'] for r in reports)} records from two processes "
              f"in {both:.2f} s, process start included")

        before = json.loads(reader.stats("docs"))["document_count"]
        start = time.perf_counter()
        folded = checkpointer.checkpoint()
        print(f"checkpoint  folded {folded} records into a new commit in "
              f"{(time.perf_counter() - start) * 1000:.0f} ms")
        print(f"reader      {before} documents before refresh()", end="")
        reader.refresh()
        after = json.loads(reader.stats("docs"))
        print(f", {after['document_count']} after (generation {after['generation']})")

        hits = json.loads(reader.query_vector_array(
            "docs", embedder.encode([QUERY])[0], 3, None))["hits"]
        texts = json.loads(reader.get_document_texts(
            "docs", json.dumps([h["document_id"] for h in hits])))
        print(f"\nquery: {QUERY!r} on the refreshed reader")
        for hit in hits:
            shown = (texts.get(hit["document_id"]) or "")[:90]
            print(f"  {hit['score']:7.3f}  {hit['document_id']:<26} {shown}")
        del checkpointer


if __name__ == "__main__":
    main()
