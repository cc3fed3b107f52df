"""Paths and names from Python: refused before anything is touched, caller
mistakes reported as InvalidArgument."""

import json
import os
import subprocess
import sys

import pytest

import _spindrel
from _spindrel import IdMapIndex, RodirOzireIndex
from core_engine_support import open_options


@pytest.fixture
def fast_lock(monkeypatch):
    monkeypatch.setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0")


@pytest.mark.parametrize("call", [
    lambda path: IdMapIndex(8, 2).write(path),
    lambda path: RodirOzireIndex(8, 2).write(path),
    lambda path: IdMapIndex.load(path),
    lambda path: RodirOzireIndex.load(path),
    lambda path: _spindrel.CoreEngine.open_readonly(path, open_options(path)),
], ids=["IdMapIndex.write", "RodirOzireIndex.write", "IdMapIndex.load",
        "RodirOzireIndex.load", "CoreEngine.open_readonly"])
def test_embedded_nul_in_a_path_is_refused_before_anything_is_touched(tmp_path, call):
    (tmp_path / "abc").write_bytes(b"SPIM\x03\x02" + bytes(12))
    for path in (str(tmp_path / "x\x00.spim"), str(tmp_path / "abc\x00evil")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(path)
    assert sorted(os.listdir(tmp_path)) == ["abc"]
    assert (tmp_path / "abc").read_bytes() == b"SPIM\x03\x02" + bytes(12)


def test_open_refuses_nul_in_the_options_path_before_creating_anything(tmp_path, fast_lock):
    text = open_options(tmp_path / "st\u0000ore")
    assert "\\u0000" in text
    with pytest.raises(ValueError, match="^InvalidArgument: store path must not contain a NUL"):
        _spindrel.CoreEngine.open(text)
    assert os.listdir(tmp_path) == []


def test_open_reports_caller_mistakes_in_the_path_as_invalid_argument(tmp_path, fast_lock):
    a_file = tmp_path / "file"
    a_file.write_text("x")
    cases = [
        ("", "store path is empty"),
        (str(a_file), f"store path {a_file} is not a directory"),
        (str(a_file / "below"), f"store path {a_file / 'below'} is not a directory"),
        (str(tmp_path / ("n" * 256)), "store path is too long"),
        (str(tmp_path) + "/d" * 2100, "store path is too long"),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as info:
            _spindrel.CoreEngine.open(open_options(path))
        assert str(info.value).startswith("InvalidArgument: " + message), path[:80]
    # A read-only open names the same mistakes the same way.
    for path, message in (cases[0], cases[3], cases[4]):
        with pytest.raises(ValueError) as info:
            _spindrel.CoreEngine.open_readonly(path, open_options(path, read_only=True))
        assert str(info.value).startswith("InvalidArgument: " + message), path[:80]
    assert sorted(os.listdir(tmp_path)) == ["file"]
    assert a_file.read_text() == "x"


def test_index_keys_must_fit_a_file_name_and_be_printable(tmp_path, fast_lock):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path / "store"))
    try:
        # The longest file of a key, "<key>.commit.json.tmp", must fit in 255 bytes.
        engine.create_index("k" * 239, 8, 4)
        refused = [
            ("k" * 240, "index_key must be at most 239 bytes, got 240"),
            ("é" * 120, "index_key must be at most 239 bytes, got 240"),
            ("tab\there", "index_key must not contain control characters"),
            ("bell\x07", "index_key must not contain control characters"),
            ("del\x7f", "index_key must not contain control characters"),
        ]
        for key, message in refused:
            with pytest.raises(ValueError, match="^InvalidArgument: " + message + "$"):
                engine.create_index(key, 8, 4)
            options = json.loads(engine.index_options("k" * 239))
            options.update(index_id=key, index_key=key, client_id_hash=key)
            with pytest.raises(ValueError, match="^InvalidArgument: " + message + "$"):
                engine.create_index_with_options(json.dumps(options))
    finally:
        engine.discard()


def deep_path(root, length):
    """A path under `root` of exactly `length` bytes, in names of 200 bytes."""
    path = str(root)
    while len(path) + 201 < length:
        path += "/" + "n" * 200
    return path + "/" + "s" * (length - len(path) - 1)


@pytest.mark.parametrize("commit_mode", ["generation", "wal"])
def test_an_index_whose_files_would_outgrow_the_path_limit_is_refused(tmp_path, commit_mode):
    # Its first files fit, so writes and a persist were acknowledged; the
    # delta files of a later commit did not, and then no writer could open
    # the store again. The store path and the key together leave 96 bytes.
    key = "k" * 60
    longest = os.pathconf("/", "PC_PATH_MAX") - 2 - 96
    doc = lambda i: json.dumps([{"document_id": f"d{i}", "vector": [float(i + 1)] * 8,
                                 "metadata": {}, "text": f"word{i} shared"}])
    for length, fits in ((longest - len(key), True), (longest - len(key) + 1, False)):
        path = deep_path(tmp_path / f"at{length}", length)
        engine = _spindrel.CoreEngine.open(open_options(path, commit_mode=commit_mode))
        if not fits:
            with pytest.raises(ValueError, match="^InvalidArgument: the store path and index_key "
                                                 "leave no room for the index's files"):
                engine.create_index(key, 8, 4)
            engine.close()
            assert not any(name.startswith("k") for name in os.listdir(path))
            continue
        engine.create_index_with_options(json.dumps({
            "index_id": key, "index_key": key, "client_id_hash": key, "name": "n", "model": "m",
            "provider": "p", "task": "t", "route_profile": "r", "storage_profile": "s",
            "vector_dim": 8, "bit_width": 4, "rescore": {"mode": "original", "dtype": "float32"}}))
        for i in range(3):
            engine.upsert_vectors(key, doc(i))
            engine.persist()
        engine.close()
        reopened = _spindrel.CoreEngine.open(open_options(path, commit_mode=commit_mode))
        assert [d["document_id"] for d in json.loads(
            reopened.list_documents(key, None, None, 10))] == ["d0", "d1", "d2"]
        reopened.close()


@pytest.mark.parametrize("files_fit", [True, False])
def test_a_store_moved_deeper_than_its_files_allow_is_refused_by_name(tmp_path, files_fit):
    # Its delta files no longer fitting the path limit, every open read them
    # as missing and called the store corrupt; with room for them but not
    # for the next commit's, a writable open took writes that it could not
    # commit. A read-only open reads what fits. Moved back, it opens whole.
    key = "k" * 200
    store = tmp_path / "store"
    engine = _spindrel.CoreEngine.open(open_options(store))
    engine.create_index(key, 8, 4)
    for i in range(2):
        engine.upsert_vectors(key, json.dumps([{"document_id": f"d{i}", "vector": [i + 1.0] * 8,
                                                "metadata": {}}]))
        engine.persist()
    engine.close()
    segment = next((store / f"{key}.gen").glob("*.json-delta/delta-*"))
    inside = len(str(segment)) - len(str(store))
    limit = os.pathconf("/", "PC_PATH_MAX")
    deep = deep_path(tmp_path / "deep", limit - inside - 2 if files_fit else limit - inside + 8)
    os.makedirs(os.path.dirname(deep))
    os.rename(store, deep)
    ids = lambda engine: [d["document_id"] for d in json.loads(
        engine.list_documents(key, None, None, 10))]
    with pytest.raises(ValueError, match="^InvalidArgument: the store path and index_key leave "
                                         "no room for the index's files"):
        _spindrel.CoreEngine.open(open_options(deep))
    if files_fit:
        assert ids(_spindrel.CoreEngine.open_readonly(deep, open_options(deep))) == ["d0", "d1"]
    else:
        with pytest.raises(ValueError, match="^InvalidArgument: store path is too long for its "
                                             "files: "):
            _spindrel.CoreEngine.open_readonly(deep, open_options(deep))
    os.rename(deep, store)
    assert ids(_spindrel.CoreEngine.open(open_options(store))) == ["d0", "d1"]


def test_the_longest_index_key_pushes_syncs_and_pulls(tmp_path):
    # The pointer's lock at a directory remote, ".<key>.commit.json.lock", is
    # too long a name for the longest keys: their push and sync used to fail.
    store, remote, back = tmp_path / "store", tmp_path / "remote", tmp_path / "back"
    engine = _spindrel.CoreEngine.open(open_options(store))
    key = "k" * 239
    engine.create_index(key, 8, 4)
    engine.upsert_vectors(key, json.dumps([{"document_id": "a", "vector": [1.0] * 8,
                                            "metadata": {}}]))
    engine.close()
    assert _spindrel.cloud.push(str(store), str(remote), key)["pointer_published"]
    _spindrel.cloud.sync(str(store), str(remote), key)
    assert _spindrel.cloud.pull(str(remote), str(back), key)["document_count"] == 1


OPEN_IN_CHILD = """
import json, sys
import _spindrel
path, mode, read_only = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
options = json.dumps({"path": path, "read_only": read_only, "durability": "none",
                      "commit_mode": mode, "store_text": True, "index_text": True})
try:
    if read_only:
        _spindrel.CoreEngine.open_readonly(path, options).refresh()
    else:
        _spindrel.CoreEngine.open(options).discard()
    print("opened")
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
"""


def committed_store(path, mode):
    engine = _spindrel.CoreEngine.open(open_options(path, commit_mode=mode))
    engine.create_index("docs", 8, 4)
    engine.upsert_vectors("docs", json.dumps(
        [{"document_id": f"d{i}", "vector": [float(i + 1)] * 8, "metadata": {}}
         for i in range(20)]))
    engine.persist()
    if mode == "wal":
        engine.upsert_vectors("docs", json.dumps(
            [{"document_id": "logged", "vector": [1.0] * 8, "metadata": {}}]))
        engine.discard()
    else:
        engine.close()


def fifo(path):
    os.mkfifo(path)


def zero(path):
    os.symlink("/dev/zero", path)


REFUSED = "could not be read: not a regular file"


@pytest.mark.parametrize("mode, name, damage, read_only, expected", [
    ("generation", "docs.gen/g1.json", fifo, True, "docs.gen/g1.json " + REFUSED),
    ("generation", "docs.gen/g1.spim", fifo, True, "docs.gen/g1.spim " + REFUSED),
    ("generation", "docs.gen/g1.json", zero, True, "docs.gen/g1.json " + REFUSED),
    ("generation", "docs.gen/g1.spim", zero, False, "docs.gen/g1.spim " + REFUSED),
    # The appenders' counter: a reader only looks at it, a writer never does.
    ("wal", "docs.lsn", fifo, True, "opened"),
    ("wal", "docs.lsn", fifo, False, "opened"),
])
def test_a_pipe_or_device_in_place_of_a_store_file_is_refused_at_once(
        tmp_path, mode, name, damage, read_only, expected):
    # A named pipe held the open forever; /dev/zero was read without end.
    # The open runs in a child, so that a hang fails the test.
    store = tmp_path / "store"
    committed_store(store, mode)
    target = store / name
    if target.exists():
        target.unlink()
    damage(target)
    done = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, str(store), mode,
                           "1" if read_only else "0"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith(expected), done.stdout


def test_a_lock_file_linked_elsewhere_is_never_created_there(tmp_path, fast_lock):
    store, outside = tmp_path / "store", tmp_path / "outside"
    committed_store(store, "generation")
    (store / ".mirldb.lock").unlink()
    os.symlink(outside, store / ".mirldb.lock")
    with pytest.raises(ValueError, match="not a regular file"):
        _spindrel.CoreEngine.open(open_options(store))
    assert not outside.exists()


@pytest.mark.parametrize("linked", ["docs.gen", "docs.gen/g1.spim.spim-delta"])
def test_a_generation_directory_linked_elsewhere_is_neither_written_nor_read(tmp_path, linked):
    # Commits wrote, and collections deleted, files in the link's target.
    store, outside = tmp_path / "store", tmp_path / "outside"
    committed_store(store, "generation")
    engine = _spindrel.CoreEngine.open(open_options(store))
    os.rename(store / linked, outside)
    os.symlink(outside, store / linked)
    before = sorted(os.listdir(outside))
    engine.upsert_vectors("docs", json.dumps(
        [{"document_id": "new", "vector": [1.0] * 8, "metadata": {}}]))
    with pytest.raises(RuntimeError, match="CorruptStore: generation directory .*symbolic link"):
        engine.persist()
    assert sorted(os.listdir(outside)) == before
    # The write is still held, for a persist once the link is gone.
    assert any(d["document_id"] == "new"
               for d in json.loads(engine.list_documents("docs", None, None, None)))
    with pytest.raises(RuntimeError, match="symbolic link"):
        _spindrel.CoreEngine.open_readonly(str(store), open_options(store))
    os.unlink(store / linked)
    os.rename(outside, store / linked)
    engine.close()
    reopened = _spindrel.CoreEngine.open_readonly(str(store), open_options(store))
    assert len(json.loads(reopened.list_documents("docs", None, None, None))) == 21


def test_a_store_out_of_reach_fails_rather_than_reading_as_empty(tmp_path):
    # A path that cannot be looked up (a link loop here; a parent without
    # search permission alike) passed for a missing store: an open got no
    # indexes and a refresh dropped every index it held, without an error.
    store, link = tmp_path / "store", tmp_path / "link"
    committed_store(store, "generation")
    os.symlink(store, link)
    engine = _spindrel.CoreEngine.open_readonly(str(link), open_options(link))
    os.unlink(link)
    os.symlink(link, link)
    loop = "Too many levels of symbolic links"
    for call in (engine.refresh,
                 lambda: _spindrel.CoreEngine.open_readonly(str(link), open_options(link))):
        with pytest.raises(RuntimeError, match="persistent engine I/O failed: " + loop):
            call()
    with pytest.raises(OSError, match=loop):
        _spindrel.cloud.keys(str(link))
    assert json.loads(engine.stats("docs"))["document_count"] == 20
    os.unlink(link)
    os.symlink(store, link)
    engine.refresh()
    assert json.loads(engine.stats("docs"))["document_count"] == 20
    assert _spindrel.cloud.keys(str(link)) == ["docs"]
