import json
import os

import numpy as np
import pytest

import _spindrel
from core_engine_support import (engine_with_index, open_options, stats, vector_documents,
                                 wal_records)

ZERO = {"documents_upserted": 0, "documents_deleted": 0, "chunks_upserted": 0,
        "chunks_deleted": 0}
LARGEST_BELOW_1E16 = float(np.nextafter(np.float32(1e16), np.float32(0)))


def upsert(engine, documents, index_id="docs"):
    return json.loads(engine.upsert_vectors(index_id, json.dumps(documents)))


def test_upsert_vectors_counts_and_skips_unchanged():
    engine = engine_with_index()
    assert upsert(engine, []) == {**ZERO, "generation": 0}
    docs = vector_documents(3)
    assert upsert(engine, docs) == {**ZERO, "documents_upserted": 3, "chunks_upserted": 3,
                                    "generation": 1}
    assert upsert(engine, docs[:1]) == {**ZERO, "generation": 1}
    assert engine.upsert_vectors("docs", "\n[]\n") == (
        '{"documents_upserted":0,"documents_deleted":0,"chunks_upserted":0,'
        '"chunks_deleted":0,"generation":1}')


@pytest.mark.parametrize("mutate, message", [
    (lambda d: d[2].update(vector=[1.0] * 7), "vector dimension does not match index"),
    (lambda d: d[2]["vector"].__setitem__(0, 1e16), "vector contains a non-finite"),
    (lambda d: d[2]["vector"].__setitem__(0, 1e39), "vector contains a non-finite"),
    (lambda d: d[2].update(document_id=" \t"), "document_id is required"),
])
def test_upsert_vectors_refuses_the_whole_batch(mutate, message):
    engine = engine_with_index()
    docs = vector_documents(3)
    mutate(docs)
    with pytest.raises(ValueError, match="^InvalidArgument: " + message):
        upsert(engine, docs)
    assert stats(engine)["document_count"] == 0


def test_upsert_vectors_value_bounds_and_integers():
    engine = engine_with_index()
    upsert(engine, [{"document_id": "a", "vector": [1] * 8, "metadata": {}},
                    {"document_id": "b", "vector": [LARGEST_BELOW_1E16] + [0.0] * 7,
                     "metadata": {}}])
    assert stats(engine)["document_count"] == 2


@pytest.mark.parametrize("text, message", [
    ("[", "EOF while parsing"),
    ('[{"document_id": "a", "vector": [1], "metadata": {"k": 1}}]', "invalid type"),
    ('[{"document_id": "a", "vector": [1]}]', "missing field `metadata`"),
    ("[] x", "trailing characters"),
])
def test_upsert_vectors_json_errors(text, message):
    with pytest.raises(ValueError, match="^InvalidArgument: invalid JSON payload: .*" + message):
        engine_with_index().upsert_vectors("docs", text)


def test_engine_refusals_map_to_exceptions(tmp_path):
    engine = _spindrel.CoreEngine()
    with pytest.raises(ValueError, match="^InvalidArgument: index not found$"):
        engine.upsert_vectors("docs", "[]")
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    for call in (lambda: reader.upsert_vectors("docs", "[]"),
                 lambda: reader.delete_documents("docs", "[]"),
                 lambda: reader.update_document_payload("docs", "a", None, None),
                 lambda: reader.upsert_vectors_array("docs", np.zeros((0, 8), np.float32), "[]")):
        with pytest.raises(ValueError, match="^InvalidArgument: engine is open read-only$"):
            call()


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_a_write_short_of_memory_for_the_rotation_changes_nothing(tmp_path, run_python):
    # The widest index's first rows need a rotation of 65536 x 65536 values.
    # Under a 4 GiB address-space limit it cannot be made: the write must fail
    # before it records the document, or the index could never commit again.
    options = open_options(tmp_path)
    out = run_python(
        "import json, resource, numpy as np, _spindrel\n"
        "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))\n"
        f"e = _spindrel.CoreEngine.open({options!r})\n"
        "e.create_index('wide', 65536, 4)\n"
        "try:\n"
        "    e.upsert_vectors_array('wide', np.ones((1, 65536), np.float32),\n"
        "                           json.dumps([{'document_id': 'a'}]))\n"
        "except MemoryError:\n"
        "    print('refused')\n"
        "print(json.loads(e.stats('wide'))['document_count'], e.get_document('wide', 'a'))\n"
        "e.close()\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["refused", "0", "null"]
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), options)
    assert stats(reader, "wide")["document_count"] == 0


def test_delete_documents():
    engine = engine_with_index()
    upsert(engine, vector_documents(3))
    result = lambda ids: json.loads(engine.delete_documents("docs", json.dumps(ids)))
    assert result([]) == {**ZERO, "generation": 1}
    assert result(["nope", "D0"]) == {**ZERO, "generation": 1}
    with pytest.raises(ValueError, match="^InvalidArgument: document_id is required$"):
        result(["d0", " "])
    assert stats(engine)["document_count"] == 3
    assert result(["d0", "d0"]) == {**ZERO, "documents_deleted": 1, "chunks_deleted": 1,
                                    "generation": 2}
    assert stats(engine)["delete_count"] == 1
    with pytest.raises(ValueError, match="invalid JSON payload"):
        engine.delete_documents("docs", "[1]")


def test_update_document_payload():
    engine = engine_with_index()
    upsert(engine, vector_documents(1))
    update = lambda m, t: json.loads(engine.update_document_payload("docs", "d0", m, t))
    assert update(None, None) == {**ZERO, "documents_upserted": 1, "generation": 2}
    assert update("{}", "null")["generation"] == 3
    assert update('{"k": "v"}', '"new text"')["generation"] == 4
    with pytest.raises(ValueError, match="^InvalidArgument: document not found$"):
        engine.update_document_payload("docs", "D0", None, None)
    for metadata, text in (('{"k": 1}', None), (None, '"a" x'), (None, "1"), ("[]", None)):
        with pytest.raises(ValueError, match="^InvalidArgument: invalid JSON payload"):
            engine.update_document_payload("docs", "d0", metadata, text)
    with pytest.raises(TypeError, match="argument 'metadata_json'"):
        engine.update_document_payload("docs", "d0", {}, None)
    with pytest.raises(TypeError):
        engine.update_document_payload("docs", "d0", None)
    assert stats(engine)["generation"] == 4


def test_wal_mode_writes_log_one_record_each(tmp_path):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path, commit_mode="wal",
                                                    acquire_writer_lock=False))
    engine.create_index("docs", 8, 4)
    upsert(engine, [])
    upsert(engine, vector_documents(2))
    engine.delete_documents("docs", '["d1", "nope"]')
    engine.update_document_payload("docs", "d0", None, '"hi there"')
    engine.update_document_payload("docs", "d0", '{"k": "v"}', "null")
    engine.update_document_payload("docs", "d0", None, None)
    records = wal_records(tmp_path / "docs.wal")
    # Each record is stamped with the generation its write made.
    assert [payload.pop("lsn") for _, payload in records] == [1, 2, 3, 4, 5]
    assert [op for op, _ in records] == ["upsert_vectors", "delete_documents"] + [
        "update_document_payload"] * 3
    assert records[1][1] == {"document_ids": ["d1", "nope"]}
    # The three text states reach the engine apart: set, cleared, left out.
    assert records[2][1] == {"document_id": "d0", "text": "hi there",
                             "tokens": [["hi", "there"]]}
    assert records[3][1] == {"document_id": "d0", "metadata": {"k": "v"}, "text": None,
                             "tokens": []}
    assert records[4][1] == {"document_id": "d0"}
    engine.discard()


# ---- array upserts ----

def rows(n, dim=8, seed=1):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


@pytest.mark.parametrize("cols", [0, 5])
def test_array_upsert_without_rows(cols):
    engine = engine_with_index()
    result = json.loads(engine.upsert_vectors_array("docs", np.zeros((0, cols), np.float32), "[]"))
    assert result == {**ZERO, "generation": 0}


def test_array_upsert_sidecar_forms():
    engine = engine_with_index()
    sidecar = [{"document_id": "a", "metadata": {"k": "v"}, "text": None},
               ["b"], ["c", {"x": "y"}, "text"], {"document_id": "d", "vector": [1, 2]}]
    result = json.loads(engine.upsert_vectors_array("docs", rows(4), json.dumps(sidecar)))
    assert result["documents_upserted"] == 4
    assert stats(engine)["document_count"] == 4


@pytest.mark.parametrize("sidecar, message", [
    ('[{"metadata": {}}]', "missing field `document_id`"),
    ('[{"document_id": "a", "document_id": "b"}]', "duplicate field `document_id`"),
    ("[[]]", "struct VectorRowSidecar with 3 elements"),
    ("[1]", "struct VectorRowSidecar"),
    ('[{"document_id": "a", "metadata": {"k": 2}}]', "invalid type"),
])
def test_array_upsert_sidecar_errors(sidecar, message):
    with pytest.raises(ValueError, match="^InvalidArgument: invalid JSON payload: .*" + message):
        engine_with_index().upsert_vectors_array("docs", rows(1), sidecar)


def test_array_upsert_shape_and_layout_errors():
    engine = engine_with_index()
    with pytest.raises(ValueError, match="^vectors must have a non-zero dimension$"):
        engine.upsert_vectors_array("docs", np.zeros((2, 0), np.float32), '[["a"], ["b"]]')
    with pytest.raises(ValueError, match="^vector row count 3 does not match sidecar length 2$"):
        engine.upsert_vectors_array("docs", rows(3), '[["a"], ["b"]]')
    wide = rows(4, 16)
    for view in (wide[:, ::2], rows(8, 4).T, wide[::2, :8]):
        with pytest.raises(ValueError, match="^vectors; must be C-contiguous; call "
                                             r"np.ascontiguousarray\(...\) first$"):
            engine.upsert_vectors_array("docs", view, "not json")
    for bad in (rows(2).astype(np.float64), rows(2)[0], [[1.0] * 8], rows(2).astype(">f4")):
        with pytest.raises(TypeError, match="argument 'vectors'"):
            engine.upsert_vectors_array("docs", bad, '[["a"]]')
    with pytest.raises(ValueError, match="^InvalidArgument: vector dimension does not match"):
        engine.upsert_vectors_array("docs", rows(1, 16), '[["a"]]')
    assert stats(engine)["document_count"] == 0


def test_array_upsert_accepts_one_row_of_a_larger_matrix():
    engine = engine_with_index()
    big = rows(6, 16)
    engine.upsert_vectors_array("docs", big[2:3, :8], '[["a"]]')
    assert stats(engine)["document_count"] == 1


def test_array_upsert_refuses_bad_values():
    engine = engine_with_index()
    matrix = rows(2)
    matrix[1, 3] = np.nan
    with pytest.raises(ValueError, match="^InvalidArgument: vector contains a non-finite"):
        engine.upsert_vectors_array("docs", matrix, '[["a"], ["b"]]')
    assert stats(engine)["document_count"] == 0


# ---- multi-vector upserts ----

def multivector_sidecar(nbytes, dtype="int8"):
    """One document per entry of `nbytes`; int8 patches of dimension 8 take 12 bytes."""
    return json.dumps([{"document_id": f"m{i}", "metadata": {}, "dtype": dtype,
                        "patch_count": n // 12, "nbytes": n} for i, n in enumerate(nbytes)])


def test_multivector_patch_bytes_are_split_by_nbytes(tmp_path):
    engine = _spindrel.CoreEngine.open(open_options(tmp_path, commit_mode="wal",
                                                    acquire_writer_lock=False))
    engine.create_index("docs", 8, 4)
    patch = np.arange(10, 46, dtype=np.uint8)
    result = json.loads(engine.upsert_multivector("docs", rows(3), np.concatenate(
        [patch, np.zeros(0, np.uint8)]), multivector_sidecar([12, 24, 0])))
    assert result["documents_upserted"] == 3
    [(op, payload)] = wal_records(tmp_path / "docs.wal")
    assert op == "upsert_vectors"
    patches = {v["document_id"]: v["patch_matrix"] for v in payload["vectors"]}
    assert patches["m0"] == {"bytes": list(range(10, 22)), "dtype": "int8", "patch_count": 1}
    assert patches["m1"]["bytes"] == list(range(22, 46))
    assert patches["m2"] == {"bytes": [], "dtype": "int8", "patch_count": 0}
    engine.discard()


def test_multivector_unchanged_documents_are_skipped():
    engine = engine_with_index()
    vectors, patch = rows(2), np.arange(36, dtype=np.uint8)
    engine.upsert_multivector("docs", vectors, patch, multivector_sidecar([12, 24]))
    again = json.loads(engine.upsert_multivector("docs", vectors, patch,
                                                 multivector_sidecar([12, 24])))
    assert again["documents_upserted"] == 0
    changed = json.loads(engine.upsert_multivector("docs", vectors, patch,
                                                   multivector_sidecar([24, 12])))
    assert changed["documents_upserted"] == 2


def test_multivector_length_checks():
    engine = engine_with_index()
    empty = np.zeros((0, 8), np.float32)
    assert json.loads(engine.upsert_multivector("docs", empty, np.zeros(0, np.uint8), "[]")) == {
        **ZERO, "generation": 0}
    with pytest.raises(ValueError, match="^patch_bytes length 10 does not match sidecar "
                                         "nbytes sum 0$"):
        engine.upsert_multivector("docs", empty, np.zeros(10, np.uint8), "[]")
    for length in (7, 9):
        with pytest.raises(ValueError, match=f"^patch_bytes length {length} does not match "
                                             "sidecar nbytes sum 8$"):
            engine.upsert_multivector("docs", rows(2), np.zeros(length, np.uint8),
                                      multivector_sidecar([3, 5]))
    with pytest.raises(ValueError, match="^vector row count 2 does not match sidecar length 1$"):
        engine.upsert_multivector("docs", rows(2), np.zeros(99, np.uint8),
                                  multivector_sidecar([3]))
    huge = json.dumps([{"document_id": "a", "dtype": "f", "patch_count": 0,
                        "nbytes": 2**64 - 1}, {"document_id": "b", "dtype": "f",
                                               "patch_count": 0, "nbytes": 2}])
    with pytest.raises(ValueError, match="^patch_bytes length 1 does not match"):
        engine.upsert_multivector("docs", rows(2), np.zeros(1, np.uint8), huge)
    assert stats(engine)["document_count"] == 0


def test_multivector_argument_errors():
    engine = engine_with_index()
    vectors = rows(1)
    for bad in (b"abc", np.zeros(3, np.int8), np.zeros((1, 3), np.uint8)):
        with pytest.raises(TypeError, match="argument 'patch_bytes'"):
            engine.upsert_multivector("docs", vectors, bad, multivector_sidecar([3]))
    strided = np.zeros(6, np.uint8)[::2]
    with pytest.raises(ValueError, match="^patch_bytes; must be C-contiguous"):
        engine.upsert_multivector("docs", vectors, strided, multivector_sidecar([3]))
    with pytest.raises(ValueError, match="invalid JSON payload: .*missing field `dtype`"):
        engine.upsert_multivector("docs", vectors, np.zeros(3, np.uint8),
                                  '[{"document_id": "a", "patch_count": 1, "nbytes": 3}]')
    with pytest.raises(ValueError, match="invalid JSON payload: .*nbytes|invalid value"):
        engine.upsert_multivector("docs", vectors, np.zeros(3, np.uint8),
                                  '[{"document_id": "a", "dtype": "f", "patch_count": 1, '
                                  '"nbytes": -3}]')
    with pytest.raises(ValueError, match="struct MultiVecSidecar with 5 elements"):
        engine.upsert_multivector("docs", vectors, np.zeros(3, np.uint8), '[["a", {}, "f"]]')
    result = engine.upsert_multivector("docs", vectors, np.zeros(24, np.uint8),
                                       '[["a", {}, "int8", 2, 24]]')
    assert json.loads(result)["documents_upserted"] == 1
