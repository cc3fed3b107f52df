import json

import numpy as np
import pytest

from _spindrel import CoreEngine

DIM = 8


def vec(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32).tolist()


def text_index(engine, docs, index_id="docs"):
    """Ingests {id: (text, metadata)} through the plan/apply road."""
    engine.create_index(index_id, DIM, 4)
    payload = [{"document_id": d, "text": t, "metadata": m} for d, (t, m) in docs.items()]
    plan = json.loads(engine.prepare_text_upsert(index_id, json.dumps(payload), True, True, 900))
    embeddings = [vec(i) for i in range(len(plan["chunks_to_embed"]))]
    engine.apply_text_upsert(json.dumps(plan), json.dumps(embeddings), 0.0)


def vector_index(engine, ids, index_id="vecs", metadata=None):
    engine.create_index(index_id, DIM, 4)
    docs = [{"document_id": d, "vector": vec(i), "metadata": (metadata or {}).get(d, {})}
            for i, d in enumerate(ids)]
    engine.upsert_vectors(index_id, json.dumps(docs))


@pytest.fixture
def engine():
    e = CoreEngine()
    text_index(e, {"a": ("Alpha text here.", {"k": "1"}),
                   "b": ("Bravo words.", {"k": "2"}),
                   "c": ("Charlie.", {"k": "1"})})
    vector_index(e, ["x", "y"], metadata={"x": {"colour": "red"}})
    return e


class TestSingleDocument:
    def test_resource_object_keys_in_order(self, engine):
        e = CoreEngine()
        text_index(e, {"d": ("first part. " * 80 + "second part " * 80, {"only": "pair"})})
        doc = e.get_document("docs", "d")
        assert list(json.loads(doc)) == ["chunk_count", "content_hash", "document_id", "metadata"]
        parsed = json.loads(doc)
        assert parsed["chunk_count"] >= 2 and parsed["metadata"] == {"only": "pair"}
        assert " " not in doc.replace("first part", "").replace("second part", "")

    @pytest.mark.parametrize("method", ["get_document", "get_document_text"])
    def test_blank_id_refused_before_index_lookup(self, engine, method):
        with pytest.raises(ValueError, match="^InvalidArgument: document_id is required$"):
            getattr(engine, method)("no-such-index", "   ")
        with pytest.raises(ValueError, match="^InvalidArgument: index not found$"):
            getattr(engine, method)("no-such-index", "a")

    @pytest.mark.parametrize("method", ["get_document", "get_document_text"])
    def test_absent_document_is_null_text(self, engine, method):
        assert getattr(engine, method)("docs", "zz") == "null"
        assert getattr(engine, method)("docs", " a") == "null"  # ids are not trimmed

    def test_text_read_back_as_json_string(self, engine):
        assert engine.get_document_text("docs", "a") == '"Alpha text here."'
        # A vector document stores no text.
        assert engine.get_document_text("vecs", "x") == "null"


class TestDocumentTexts:
    def test_order_repeats_and_absent(self, engine):
        out = engine.get_document_texts("docs", json.dumps(["b", "a", "b", "z"]))
        assert list(json.loads(out)) == ["a", "b"]
        assert json.loads(out)["b"] == "Bravo words."

    def test_index_checked_before_blank_ids(self, engine):
        with pytest.raises(ValueError, match="index not found"):
            engine.get_document_texts("nope", json.dumps(["a", " "]))
        with pytest.raises(ValueError, match="document_id is required"):
            engine.get_document_texts("docs", json.dumps(["a", " "]))

    def test_bad_json(self, engine):
        with pytest.raises(ValueError, match="invalid JSON payload"):
            engine.get_document_texts("docs", "[1]")


class TestListing:
    def ids(self, out):
        return [d["document_id"] for d in json.loads(out)]

    @pytest.mark.parametrize("after,limit,expected", [
        ("a", 1, ["b"]),
        ("c", None, []),
        ("", None, ["a", "b", "c"]),
        (None, 2, ["a", "b"]),
        (None, 0, []),
    ])
    def test_paging(self, engine, after, limit, expected):
        assert self.ids(engine.list_documents("docs", None, after, limit)) == expected

    def test_paging_walks_everything_once(self, engine):
        seen, after = [], None
        while True:
            page = self.ids(engine.list_documents("docs", None, after, 1))
            if not page:
                break
            seen += page
            after = page[-1]
        assert seen == ["a", "b", "c"]

    @pytest.mark.parametrize("filter_json", ["[]", "null", '"x"'])
    def test_non_object_filter_refused_even_with_limit_zero(self, engine, filter_json):
        with pytest.raises(ValueError, match="^InvalidArgument: filter must be an object$"):
            engine.list_documents("docs", filter_json, None, 0)

    def test_filters(self, engine):
        assert self.ids(engine.list_documents("docs", '{"document_ids": ["c", "a"]}', None,
                                              None)) == ["a", "c"]
        assert self.ids(engine.list_documents("docs", '{"k": "1"}', None, None)) == ["a", "c"]
        assert self.ids(engine.list_documents("docs", '{"k": "1"}', "a", None)) == ["c"]

    def test_errors(self, engine):
        with pytest.raises(ValueError, match="index not found"):
            engine.list_documents("nope", None, None, None)
        with pytest.raises(ValueError, match="invalid JSON payload"):
            engine.list_documents("nope", "{", None, None)
        with pytest.raises(OverflowError):
            engine.list_documents("docs", None, None, -1)
        with pytest.raises(TypeError, match="argument 'after'"):
            engine.list_documents("docs", None, 3, None)


class TestTokenLists:
    def test_tokens_per_document(self, engine):
        out = json.loads(engine.document_token_lists("docs"))
        assert list(out) == ["a", "b", "c"]
        assert out["b"] == [["bravo", "words"]]

    def test_empty_and_missing(self, engine):
        engine.create_index("empty", DIM, 4)
        assert engine.document_token_lists("empty") == "{}"
        with pytest.raises(ValueError, match="index not found"):
            engine.document_token_lists("nope")


class TestVectors:
    def test_reconstruction_close_to_input(self):
        e = CoreEngine()
        e.create_index("v", 64, 4)
        rng = np.random.default_rng(3)
        data = rng.standard_normal((5, 64)).astype(np.float32)
        docs = [{"document_id": f"d{i}", "vector": data[i].tolist(), "metadata": {}}
                for i in range(5)]
        e.upsert_vectors("v", json.dumps(docs))
        out = json.loads(e.get_vectors("v", json.dumps(["d3", "d1"])))
        assert [r["document_id"] for r in out] == ["d3", "d1"]
        for r, i in zip(out, [3, 1]):
            got = np.array(r["vector"], dtype=np.float32)
            cos = got @ data[i] / (np.linalg.norm(got) * np.linalg.norm(data[i]))
            assert cos > 0.95

    def test_chunk_order_and_dedupe(self, engine):
        chunks = [c["chunk_id"] for c in json.loads(engine.get_vectors("docs", '["a"]'))]
        assert len(chunks) == 1
        first = json.loads(engine.get_vectors("docs", json.dumps(["b", chunks[0], "a"])))
        assert [r["document_id"] for r in first] == ["b", "a"]
        by_chunk = json.loads(engine.get_vectors("docs", json.dumps([chunks[0], "a"])))
        assert [r["chunk_id"] for r in by_chunk] == chunks
        assert by_chunk[0]["document_id"] == "a"
        assert list(by_chunk[0]) == ["document_id", "chunk_id", "vector"]

    def test_nothing_named(self, engine):
        assert engine.get_vectors("docs", "[]") == "[]"
        assert engine.get_vectors("docs", json.dumps(["zz", " a"])) == "[]"

    def test_errors_in_order(self, engine):
        with pytest.raises(ValueError, match="index not found"):
            engine.get_vectors("nope", "[]")
        with pytest.raises(ValueError, match="^InvalidArgument: id is required$"):
            engine.get_vectors("docs", json.dumps(["a", "   "]))
        with pytest.raises(ValueError, match="invalid JSON payload"):
            engine.get_vectors("nope", "{")
