import collections
import json

import numpy as np
import pytest

import _spindrel
from core_engine_support import engine_with_index

DOCS = json.dumps([{"document_id": "a", "text": "alpha beta", "metadata": {}},
                   {"document_id": "b", "text": "gamma", "metadata": {"k": "v"}}])


def test_core_document_to_json():
    metadata = {"b": "2", "a": "1"}
    assert _spindrel.core_document_to_json("id", "text", metadata) == (
        '{"document_id":"id","text":"text","metadata":{"a":"1","b":"2"}}')
    ordered = collections.OrderedDict(metadata)
    assert _spindrel.core_document_to_json(document_id="", text="", metadata=ordered) == (
        '{"document_id":"","text":"","metadata":{"a":"1","b":"2"}}')
    assert _spindrel.core_document_to_json("x", "t\u00e9\x01", {}) == (
        '{"document_id":"x","text":"t\u00e9\\u0001","metadata":{}}')
    for bad in ({"a": 1}, {1: "a"}, [("a", "b")]):
        with pytest.raises(TypeError, match="argument 'metadata'"):
            _spindrel.core_document_to_json("id", "text", bad)
    with pytest.raises(TypeError, match="argument 'text'"):
        _spindrel.core_document_to_json("id", None, {})
    assert _spindrel.core_document_to_json.__text_signature__ == "(document_id, text, metadata)"


def test_plan_segment_documents():
    plan = json.loads(_spindrel.plan_segment_documents(DOCS, True, False, 900))
    assert plan["plan_id"] == 0 and plan["index_id"] == "" and plan["base_generation"] == 0
    assert [c["chunk_id"] for c in plan["chunks_to_embed"]] == [
        c["chunk_id"] for d in plan["documents"] for c in d["chunks"]]
    assert all(c["needs_embedding"] for d in plan["documents"] for c in d["chunks"])
    assert "Store-free ingest planning" in _spindrel.plan_segment_documents.__doc__


@pytest.mark.parametrize("args, error, message", [
    (("[]", True, True, 900), ValueError,
     "^InvalidArgument: plan_documents requires at least one document$"),
    ((DOCS, True, True, 0), ValueError, "^InvalidArgument: character_limit must be positive$"),
    ((DOCS, True, True, -1), OverflowError, None),
    ((DOCS, 1, True, 900), TypeError, "argument 'store_text'"),
    ((DOCS, True, None, 900), TypeError, "argument 'index_text'"),
    (('[{"document_id": "a", "text": "t"}]', True, True, 900), ValueError,
     "^InvalidArgument: invalid JSON payload: missing field `metadata`"),
])
def test_plan_segment_documents_errors(args, error, message):
    with pytest.raises(error, match=message):
        _spindrel.plan_segment_documents(*args)


def store_free_plan():
    return _spindrel.plan_segment_documents(DOCS, True, True, 900)


def test_build_embedded_documents_payload():
    plan = store_free_plan()
    n = len(json.loads(plan)["chunks_to_embed"])
    text = _spindrel.build_embedded_documents_payload(plan, np.ones((n, 8), np.float32), 8)
    assert text.startswith('{"added_chunks":') and text.endswith('"removed_chunk_ids":[]}')
    payload = json.loads(text)
    assert [d["document_id"] for d in payload["documents"]] == ["a", "b"]
    assert payload["added_chunks"][0]["embedding"] == [1.0] * 8


def test_build_embedded_documents_payload_errors():
    plan = store_free_plan()
    n = len(json.loads(plan)["chunks_to_embed"])
    build = _spindrel.build_embedded_documents_payload
    with pytest.raises(ValueError, match="^InvalidArgument: embedding count does not match the "
                                         "prepared plan$"):
        build(plan, np.zeros((0, 8), np.float32), 8)
    with pytest.raises(TypeError, match="argument 'embeddings'"):
        build(plan, np.ones((n, 8)), 8)
    with pytest.raises(ValueError, match="^embeddings; must be C-contiguous"):
        build(plan, np.ones((8, n), np.float32).T, 8)
    poisoned = np.ones((n, 8), np.float32)
    poisoned[-1, -1] = np.nan
    with pytest.raises(ValueError, match="embedding contains a non-finite or out-of-range value"):
        build(plan, poisoned, 8)
    with pytest.raises(OverflowError):
        build(plan, np.ones((n, 8), np.float32), -8)
    with pytest.raises(ValueError, match="invalid JSON payload"):
        build("{}", np.ones((n, 8), np.float32), 8)


def test_payload_refuses_a_plan_with_reusable_chunks():
    engine = engine_with_index()
    docs = [{"document_id": "a", "text": "alpha", "metadata": {}},
            {"document_id": "b", "text": "beta", "metadata": {}}]
    first = engine.prepare_text_upsert("docs", json.dumps(docs[:1]), True, True, 900)
    engine.apply_text_upsert(first, json.dumps([[1.0] * 8]), 0)
    plan = engine.prepare_text_upsert("docs", json.dumps(docs), True, True, 900)
    rows = len(json.loads(plan)["chunks_to_embed"])
    assert rows == 1
    with pytest.raises(ValueError, match="prepared plan chunk is missing its embedding"):
        _spindrel.build_embedded_documents_payload(plan, np.ones((rows, 8), np.float32), 8)
