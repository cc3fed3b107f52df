"""Many writers on one store, killed at random: a seeded, time-bounded soak.

Four appender processes log vector upserts and deletes (and now and then an
append that must be refused), one checkpointer folds them into commits and one
read-only reader keeps refreshing. Every so often a random appender or the
checkpointer is killed with SIGKILL and started again. Each process notes
what it is about to do and how it ended in its own log (one line per
write(2), so a kill never leaves half a line).

At the end a last checkpoint folds what is left and a fresh process reopens
the store; then every acknowledged record must be found exactly once (each
LSN handed out once, each acknowledged document present unless an
acknowledged delete followed), nothing refused may be found, and nothing may
appear that no process tried to write.

    python appender_soak.py [--seconds 60] [--seed N] [--dir PATH]

`run_soak` is also what the short pytest form calls.
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
APPENDERS = 4


def _env(lock_timeout):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(HERE), os.environ.get("PYTHONPATH", "")]),
        MIRLDB_PERSIST_LOCK_TIMEOUT=str(lock_timeout))


class _Log:
    """Appends whole lines with one write each; survives SIGKILL line by line."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def note(self, *words):
        os.write(self.fd, (" ".join(str(w) for w in words) + "\n").encode())


def _lock_refusal(error):
    return "holds the mirldb lock" in str(error)


# ---- the roles, each run in its own process ----

def appender_role(store, work, tag, seed):
    import _spindrel
    from appender_support import vector_doc, wal_options

    rng = random.Random(seed)
    log = _Log(work / f"{tag}.log")
    stop = work / "stop"
    while True:
        try:
            appender = _spindrel.CoreAppender.open(wal_options(store))
            break
        except ValueError as error:
            if not _lock_refusal(error):
                raise
    held = []  # this run's acknowledged, undeleted ids
    n = 0
    while not stop.exists():
        roll = rng.random()
        if roll < 0.1 and held:
            victim = held.pop(rng.randrange(len(held)))
            log.note("TD", victim)
            try:
                lsn = appender.append_deletes(json.dumps([victim]))
            except ValueError as error:
                if not _lock_refusal(error):
                    raise
                log.note("RD", victim)
                held.append(victim)
            else:
                log.note("D", lsn, victim)
        elif roll < 0.15:
            # Refused by its own input: must never be found.
            doc_id = f"{tag}-{n}"
            n += 1
            log.note("T", doc_id)
            try:
                appender.append_vectors(json.dumps([vector_doc(doc_id, n, dim=3)]))
            except ValueError:
                log.note("R", doc_id)
            else:
                raise SystemExit("an append with a wrong dimension was accepted")
        else:
            ids = [f"{tag}-{n + i}" for i in range(rng.randint(1, 3))]
            n += len(ids)
            log.note("T", *ids)
            try:
                lsn = appender.append_vectors(json.dumps(
                    [vector_doc(doc_id, n, soak="1") for doc_id in ids]))
            except ValueError as error:
                if not _lock_refusal(error):
                    raise
                log.note("R", *ids)
            else:
                log.note("O", lsn, *ids)
                held.extend(ids)
        # Appenders that never pause would starve the exclusive lock.
        time.sleep(rng.uniform(0, 0.002))


def checkpointer_role(store, work, tag, seed):
    import _spindrel
    from appender_support import wal_options

    rng = random.Random(seed)
    log = _Log(work / f"{tag}.log")
    stop = work / "stop"
    checkpointer = _spindrel.CoreCheckpointer.open(wal_options(store))
    while not stop.exists():
        try:
            log.note("C", checkpointer.checkpoint())
        except ValueError as error:
            if not _lock_refusal(error):
                raise
            log.note("W")
        time.sleep(rng.uniform(0.02, 0.15))


def reader_role(store, work, tag, seed):
    import _spindrel
    from appender_support import wal_options

    log = _Log(work / f"{tag}.log")
    stop = work / "stop"
    reader = _spindrel.CoreEngine.open_readonly(str(store), wal_options(store))
    while not stop.exists():
        try:
            reader.refresh()
            stats = json.loads(reader.stats("docs"))
            log.note("S", stats["document_count"], stats["chunk_count"])
        except Exception as error:  # noted and counted; the run fails on any
            log.note("E", repr(error).replace("\n", " "))
        time.sleep(0.03)


ROLES = {"appender": appender_role, "checkpointer": checkpointer_role, "reader": reader_role}

FINAL_CHECK = """
import json, sys
import _spindrel
from appender_support import document_ids, wal_options
store = sys.argv[1]
# A writable open folds whatever a killed checkpointer left; it must succeed.
_spindrel.CoreEngine.open(wal_options(store)).close()
reader = _spindrel.CoreEngine.open_readonly(store, wal_options(store))
stats = json.loads(reader.stats("docs"))
print(json.dumps({"ids": document_ids(reader), "documents": stats["document_count"],
                  "chunks": stats["chunk_count"]}))
"""


# ---- the orchestrator ----

class _Process:
    def __init__(self, role, store, work, name, seed, lock_timeout):
        self.role, self.name = role, name
        self.runs = 0
        self.args = (store, work, seed, lock_timeout)
        self.popen = None
        self.start()

    def start(self):
        store, work, seed, lock_timeout = self.args
        tag = f"{self.name}r{self.runs}"
        self.runs += 1
        self.stderr_path = work / f"{tag}.err"
        # The child writes through its own copy of the descriptor.
        with open(self.stderr_path, "w") as stderr:
            self.popen = subprocess.Popen(
                [sys.executable, __file__, "--role", self.role, "--store", str(store),
                 "--work", str(work), "--tag", tag, "--seed", str(seed * 1000 + self.runs)],
                stderr=stderr, env=_env(lock_timeout))

    def check_alive(self):
        if self.popen.poll() is not None:
            raise AssertionError(f"{self.name} exited with {self.popen.returncode}: "
                                 f"{self.stderr_path.read_text()[-2000:]}")

    def kill(self):
        self.popen.send_signal(signal.SIGKILL)
        self.popen.wait()


def _outcomes(work):
    """Per document id its fate, and every LSN handed out."""
    tried, acked, refused = set(), {}, set()
    deletes, delete_tried, delete_refused, lsns = {}, Counter(), Counter(), []
    checkpoints = folded = reader_errors = refreshes = 0
    for path in sorted(work.glob("*.log")):
        for line in path.read_text().splitlines():
            kind, *rest = line.split()
            if kind == "T":
                tried.update(rest)
            elif kind == "O":
                lsns.append(int(rest[0]))
                for doc_id in rest[1:]:
                    acked[doc_id] = int(rest[0])
            elif kind == "D":
                lsns.append(int(rest[0]))
                deletes[rest[1]] = int(rest[0])
            elif kind == "R":
                refused.update(rest)
            elif kind == "TD":
                delete_tried[rest[0]] += 1
            elif kind == "RD":
                delete_refused[rest[0]] += 1
            elif kind == "C":
                checkpoints += 1
                folded += int(rest[0])
            elif kind == "S":
                refreshes += 1
            elif kind == "E":
                reader_errors += 1
    return dict(tried=tried, acked=acked, refused=refused, deletes=deletes, lsns=lsns,
                delete_tried=delete_tried, delete_refused=delete_refused,
                checkpoints=checkpoints, folded=folded, reader_errors=reader_errors,
                refreshes=refreshes)


def run_soak(workdir, seconds, seed, kill_every=(0.4, 1.2), verbose=False):
    """Runs the soak for `seconds` and checks the store; returns its figures.
    Raises AssertionError on any violation."""
    sys.path.insert(0, str(HERE))
    import _spindrel
    from appender_support import make_store, wal_options

    work = Path(workdir)
    store = work / "store"
    make_store(store)
    rng = random.Random(seed)
    appenders = [_Process("appender", store, work, f"a{i}", seed * 10 + i, 2)
                 for i in range(APPENDERS)]
    checkpointer = _Process("checkpointer", store, work, "c", seed * 10 + 8, 5)
    reader = _Process("reader", store, work, "r", seed * 10 + 9, 5)
    everyone = appenders + [checkpointer, reader]
    kills = 0
    started = time.monotonic()
    deadline = started + seconds
    try:
        while True:
            pause = rng.uniform(*kill_every)
            if time.monotonic() + pause >= deadline:
                time.sleep(max(0.0, deadline - time.monotonic()))
                break
            time.sleep(pause)
            for process in everyone:
                process.check_alive()
            victim = rng.choice(appenders + [checkpointer])
            victim.kill()
            victim.start()
            kills += 1
        for process in everyone:
            process.check_alive()
    finally:
        (work / "stop").touch()
        for process in everyone:
            try:
                process.popen.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
    elapsed = time.monotonic() - started
    for process in everyone:
        if process.popen.returncode != 0:
            raise AssertionError(f"{process.name} ended with {process.popen.returncode}: "
                                 f"{process.stderr_path.read_text()[-2000:]}")

    # A last fold, then a fresh process must reopen the store.
    final = _spindrel.CoreCheckpointer.open(wal_options(store))
    last_fold = final.checkpoint()
    del final
    done = subprocess.run([sys.executable, "-c", FINAL_CHECK, str(store)], capture_output=True,
                          text=True, env=_env(30), timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"the store does not reopen: {done.stderr[-2000:]}")
    found = json.loads(done.stdout)
    held = found["ids"]

    o = _outcomes(work)
    problems = []
    if len(o["lsns"]) != len(set(o["lsns"])):
        problems.append("an LSN was handed out twice")
    if len(held) != len(set(held)) or found["chunks"] != found["documents"]:
        problems.append("a document is held twice")
    held_set = set(held)
    invented = held_set - o["tried"]
    if invented:
        problems.append(f"documents nobody wrote: {sorted(invented)[:5]}")
    refused_found = held_set & o["refused"]
    if refused_found:
        problems.append(f"refused documents found: {sorted(refused_found)[:5]}")
    for doc_id, lsn in o["acked"].items():
        deleted = o["deletes"].get(doc_id)
        # A delete whose outcome the kill hid may or may not have landed.
        in_doubt = o["delete_tried"][doc_id] > o["delete_refused"][doc_id]
        if deleted is not None:
            if doc_id in held_set:
                problems.append(f"{doc_id} was deleted at LSN {deleted} but is still found")
        elif doc_id not in held_set and not in_doubt:
            problems.append(f"acknowledged {doc_id} (LSN {lsn}) is lost")
    if o["reader_errors"]:
        errors = [line for path in work.glob("r*.log")
                  for line in path.read_text().splitlines() if line.startswith("E")]
        problems.append(f"the reader failed {o['reader_errors']} times: {errors[:3]}")
    if problems:
        raise AssertionError(f"soak (seed {seed}) in {work}: " + "; ".join(problems[:10]))

    figures = {
        "seconds": round(elapsed, 1),
        "appends": len(o["lsns"]),
        "appends_per_s": round(len(o["lsns"]) / elapsed, 1),
        "checkpoints": o["checkpoints"],
        "records_folded": o["folded"] + last_fold,
        "kills_survived": kills,
        "reader_refreshes": o["refreshes"],
        "documents": len(held),
    }
    if verbose:
        print("soak seed {seed}: {appends} appends in {seconds} s ({appends_per_s} appends/s), "
              "{checkpoints} checkpoints, {kills_survived} kills survived, "
              "{reader_refreshes} reader refreshes, {documents} documents at the end"
              .format(seed=seed, **figures))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--dir", help="work directory (a temporary one by default)")
    parser.add_argument("--role", choices=sorted(ROLES), help=argparse.SUPPRESS)
    parser.add_argument("--store", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--tag", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role:
        sys.path.insert(0, str(HERE))
        ROLES[args.role](args.store, Path(args.work), args.tag, args.seed)
        return
    if args.dir:
        Path(args.dir).mkdir(parents=True, exist_ok=True)
        run_soak(args.dir, args.seconds, args.seed, verbose=True)
    else:
        with tempfile.TemporaryDirectory(prefix="mirldb-soak-") as work:
            run_soak(work, args.seconds, args.seed, verbose=True)


if __name__ == "__main__":
    main()
