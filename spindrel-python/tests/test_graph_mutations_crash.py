"""Graph writes killed with SIGKILL in a child process: inside the index step
(from the embedder the write calls) and at random moments of a seeded run.
A fresh process then finds every acknowledged write, the write in flight
either whole or absent, an index the open has repaired, and a reindex that
finds no orphan and counts exactly the rows."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# Shared by the writer and the checker: a seeded list of writes over a few
# ids, and how to apply one. Refusals (a missing endpoint, an expired fact)
# are part of the run.
COMMON = r'''
import json, os, random, signal, sys
sys.path.insert(0, TESTS)
from graph_support import HashEmbedder, graph

DIM = 8

def plan(seed, count):
    rng = random.Random(seed)
    ops = []
    for i in range(count):
        who = "p%d" % rng.randrange(5)
        other = "p%d" % rng.randrange(5)
        kind = rng.choice(["entity", "entity", "entity_vec", "fact", "fact", "fact_vec",
                           "invalidate", "remove_fact", "episode", "remove_episode",
                           "remove_entity"])
        fact = "f%d" % rng.randrange(max(1, i))
        episode = "e%d" % rng.randrange(4)
        ops.append([kind, who, other, fact, episode, i, rng.randrange(3)])
    return ops

def vector(i):
    return [((i * 7 + k) % 11 - 5) / 5.0 for k in range(DIM)]

def apply(g, op):
    kind, who, other, fact, episode, i, pick = op
    try:
        if kind == "entity":
            props = ['{"k": %d}' % pick, None, '{"k": 1, "m": [%d]}' % i][pick]
            return g.upsert_entity(who, "person", "person %s %d" % (who, pick), props)
        if kind == "entity_vec":
            return g.upsert_entity_vec(who, "thing", "", vector(i))
        if kind == "fact":
            return g.add_fact(who, "knows", other, "%s knows %s %d" % (who, other, i),
                              episodes=[episode] if pick else [],
                              invalidates=[fact] if pick == 2 else [], id="f%d" % i)
        if kind == "fact_vec":
            return g.add_fact_vec(who, "likes", other, "", vector(i), id="f%d" % i)
        if kind == "invalidate":
            return g.invalidate_fact(fact, i if pick else None)
        if kind == "remove_fact":
            return g.remove_fact(fact)
        if kind == "episode":
            return g.add_episode("chat", "body %d" % pick, 100 + pick, mentions=[who],
                                 id=episode)
        if kind == "remove_episode":
            return g.remove_episode(episode)
        return g.remove_entity(who)
    except (KeyError, ValueError) as refused:
        return "refused"
'''

WRITER = COMMON + r'''
class Killer(HashEmbedder):
    def __init__(self, kill_at):
        super().__init__(DIM)
        self.kill_at = kill_at
        self.count = 0
    def embed(self, texts, kind):
        self.count += 1
        if self.count == self.kill_at:
            os.kill(os.getpid(), signal.SIGKILL)
        return super().embed(texts, kind)

path, seed, count, kill_at, acks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
g = graph(path, vector_dim=DIM, embedder=Killer(kill_at))
fd = os.open(acks, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
for n, op in enumerate(plan(seed, count)):
    apply(g, op)
    os.write(fd, b"%d\n" % n)
os.write(fd, b"done\n")
'''

CHECKER = COMMON + r'''
import re, sqlite3

TABLES = ["episodes", "entities", "facts", "fact_episodes", "episode_mentions",
          "entity_property_versions", "entity_vectors", "fact_vectors"]

def rows(path):
    conn = sqlite3.connect(os.path.join(path, "topology.sqlite3"))
    out = {}
    for table in TABLES:
        # Wall-clock times differ between runs; every other value must match.
        out[table] = sorted(re.sub(r"\b\d{12,}\b", "T", repr(r))
                            for r in conn.execute("SELECT * FROM " + table))
    conn.close()
    return out

def whole(path):
    """Links, mentions and property versions agree with the rows they hang on."""
    conn = sqlite3.connect(os.path.join(path, "topology.sqlite3"))
    faults = []
    for fid, episodes in conn.execute("SELECT id, episodes FROM facts"):
        linked = {e for (e,) in conn.execute(
            "SELECT episode_id FROM fact_episodes WHERE fact_id = ?", (fid,))}
        if linked != set(json.loads(episodes)):
            faults.append("links of " + fid)
    for eid, props in conn.execute("SELECT id, properties FROM entities"):
        value = json.loads(props)
        want = {k: json.dumps(v, separators=(",", ":"), sort_keys=True)
                for k, v in (value.items() if isinstance(value, dict) else [])}
        have = dict(conn.execute(
            "SELECT property_key, value FROM entity_property_versions "
            "WHERE entity_id = ? AND expired_at IS NULL", (eid,)).fetchall())
        if want != have:
            faults.append("versions of " + eid)
    conn.close()
    return faults

def found(g):
    """What semantic search finds, now and over all time: an index the open
    repaired must hold exactly the rows, with the times they hold."""
    query = [0.3] * DIM
    out = []
    for scope in ({}, {"all_time": True}):
        for search in (g.semantic_entities, g.semantic_facts):
            out.append(sorted(row["id"] for _, row in search(embedding=query, k=1000, **scope)))
    return out

path, seed, count, acked, scratch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
ops = plan(seed, count)
report = {}
# The open repairs; the marker is then clean and a rebuild finds no orphan.
g = graph(path, vector_dim=DIM, embedder=HashEmbedder(DIM))
conn = sqlite3.connect(os.path.join(path, "topology.sqlite3"))
report["marker"] = conn.execute(
    "SELECT value FROM graph_meta WHERE key = 'index_dirty'").fetchone()[0]
searched = found(g)
counts = g.reindex()
report["counts"] = [counts["reindexed_entities"], counts["reindexed_facts"],
                    counts["removed_orphans"]]
report["rows"] = [conn.execute("SELECT COUNT(*) FROM entities").fetchone()[0],
                  conn.execute("SELECT COUNT(*) FROM facts").fetchone()[0], 0]
conn.close()
report["whole"] = whole(path)
got = rows(path)
# The acknowledged writes replayed on a graph of their own; the write in
# flight may be there or not.
model = graph(scratch, vector_dim=DIM, embedder=HashEmbedder(DIM))
for op in ops[:acked]:
    apply(model, op)
old = rows(scratch), found(model)
apply(model, ops[acked]) if acked < len(ops) else None
new = rows(scratch), found(model)
report["state"] = ("new" if (got, searched) == new else
                   "old" if (got, searched) == old else "neither")
print(json.dumps(report))
'''


def run(code, *args):
    return subprocess.run([sys.executable, "-c", "TESTS = %r\n" % TESTS + code, *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def crash_and_check(tmp_path, seed, count, kill_at=0, kill_after=None):
    path = tmp_path / "g"
    acks = tmp_path / "acks"
    if kill_after is None:
        done = run(WRITER, path, seed, count, kill_at, acks)
    else:
        child = subprocess.Popen(
            [sys.executable, "-c", "TESTS = %r\n" % TESTS + WRITER,
             *map(str, [path, seed, count, 0, acks])])
        # Kill once the writes are under way, not while the child starts.
        deadline = time.monotonic() + 60
        while not (acks.exists() and acks.read_text()) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(kill_after)
        child.send_signal(signal.SIGKILL)
        child.wait()
        done = child
    lines = acks.read_text().split() if acks.exists() else []
    finished = "done" in lines
    acked = len([line for line in lines if line != "done"])
    checked = run(CHECKER, path, seed, count, acked, tmp_path / "model")
    assert checked.returncode == 0, checked.stderr
    report = json.loads(checked.stdout)
    assert report["marker"] == "0"
    assert report["counts"] == report["rows"]
    assert report["whole"] == []
    assert report["state"] in (("new",) if finished else ("old", "new")), report
    return done.returncode, finished, acked


@pytest.mark.parametrize("seed, kill_at", [(11, 5), (12, 6), (13, 12)])
def test_killed_inside_the_index_step(tmp_path, seed, kill_at):
    code, finished, acked = crash_and_check(tmp_path, seed, 60, kill_at=kill_at)
    assert code == -signal.SIGKILL and not finished


@pytest.mark.parametrize("seed", [21, 22, 23])
def test_killed_at_a_random_moment(tmp_path, seed):
    rng = random.Random(seed)
    code, finished, acked = crash_and_check(tmp_path, seed, 5000,
                                            kill_after=rng.random() * 0.3)
    assert code == -signal.SIGKILL and not finished and acked > 0
