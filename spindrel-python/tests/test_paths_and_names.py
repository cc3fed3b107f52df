"""Paths and names from Python: refused before anything is touched, caller
mistakes reported as InvalidArgument."""

import json
import os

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
