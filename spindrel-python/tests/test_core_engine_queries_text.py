import json
import os

import numpy as np
import pytest

from _spindrel import CoreEngine

DIM = 8
N_DOCS = 60
X_RANK = 53  # the vector rank of the one document that holds the word "zebra"
E0 = np.eye(DIM, dtype=np.float32)[0]


def ingest(engine, index_id, texts, vectors, metadata=lambda i: {}):
    docs = [{"document_id": f"d{i:02d}", "text": t, "metadata": metadata(i)}
            for i, t in enumerate(texts)]
    plan = json.loads(engine.prepare_text_upsert(index_id, json.dumps(docs), True, True, 900))
    rows = [int(c["document_id"][1:]) for c in plan["chunks_to_embed"]]
    engine.apply_text_upsert_array(json.dumps(plan), np.ascontiguousarray(vectors[rows]), 0.0)


@pytest.fixture(scope="module")
def engine():
    """Index "h": document d{i} lies along e0 with norm 61 - i, so for the query e0 its
    vector rank is i + 1. Only the document at vector rank 53 (d52) holds "zebra", so it
    is the whole lexical list."""
    e = CoreEngine()
    e.create_index("h", DIM, 4)
    norms = np.array([N_DOCS + 1 - i for i in range(N_DOCS)], np.float32)
    vectors = (norms[:, None] * E0[None, :]).astype(np.float32)
    texts = ["filler words about nothing"] * N_DOCS
    texts[X_RANK - 1] = "zebra crossing"
    ingest(e, "h", texts, vectors, lambda i: {"parity": str(i % 2)})
    e.create_index("t", DIM, 4)
    ingest(e, "t", ["The quick brown fox", "A lazy dog sleeps", "The fox and the dog"],
           np.random.default_rng(1).standard_normal((3, DIM)).astype(np.float32))
    return e


def plan(engine, query, mode):
    return engine.prepare_query_text(query, mode)


def hits(out):
    return json.loads(out)["hits"]


def fused_score_of(out, document_id):
    score = next((h["score"] for h in hits(out) if h["document_id"] == document_id), None)
    return None if score is None else np.float32(score)


ONLY_LEXICAL = np.float32(1.0 / 61.0)
BOTH = np.float32(1.0 / (60 + X_RANK) + 1.0 / 61.0)
X_DOC = f"d{X_RANK - 1:02d}"


class TestPrepare:
    def test_plan_fields(self, engine):
        out = plan(engine, "Hello World", "hybrid")
        assert out == ('{"query":"Hello World","mode":"hybrid","query_tokens":["hello","world"],'
                       '"requires_embedding":true}')
        lexical = json.loads(plan(engine, "  hello  ", "lexical"))
        assert lexical["query"] == "  hello  " and lexical["requires_embedding"] is False

    @pytest.mark.parametrize("query,mode,message", [
        ("   ", "vector", "query must be a non-empty string"),
        ("", "bogus", "query must be a non-empty string"),
        ("hello", "Vector", "unsupported query mode"),
    ])
    def test_refusals(self, engine, query, mode, message):
        with pytest.raises(ValueError, match=f"^InvalidArgument: {message}$"):
            plan(engine, query, mode)

    def test_needs_no_index(self):
        assert json.loads(CoreEngine().prepare_query_text("x", "vector"))["requires_embedding"]


class TestSearch:
    def test_lexical(self, engine):
        p = plan(engine, "fox", "lexical")
        out = engine.search_embedded_text("t", p, None, 5, None)
        assert sorted(h["document_id"] for h in hits(out)) == ["d00", "d02"]
        # The embedding is parsed but ignored in lexical mode, whatever its length.
        assert engine.search_embedded_text("t", p, "[1, 2]", 5, None) == out
        with pytest.raises(ValueError, match="invalid JSON payload"):
            engine.search_embedded_text("t", p, "oops", 5, None)

    def test_vector_needs_embedding(self, engine):
        with pytest.raises(ValueError, match="^InvalidArgument: query embedding is required "
                                             "for this mode$"):
            engine.search_embedded_text("h", plan(engine, "x", "vector"), None, 5, None)
        out = engine.search_embedded_text("h", plan(engine, "x", "vector"),
                                          json.dumps(E0.tolist()), 3, None)
        assert [h["document_id"] for h in hits(out)] == ["d00", "d01", "d02"]
        assert engine.search_embedded_text_array("h", plan(engine, "x", "vector"), E0, 3,
                                                 None) == out

    def test_edited_plans(self, engine):
        p = json.loads(plan(engine, "fox", "vector"))
        p["mode"] = "semantic"
        with pytest.raises(ValueError, match="^InvalidArgument: unsupported query mode$"):
            engine.search_embedded_text("t", json.dumps(p), None, 5, None)
        del p["query_tokens"]
        with pytest.raises(ValueError, match="invalid JSON payload"):
            engine.search_embedded_text("t", json.dumps(p), None, 5, None)

    @pytest.mark.parametrize("top_k,expected", [(10, ONLY_LEXICAL), (11, BOTH)])
    def test_hybrid_candidate_count(self, engine, top_k, expected):
        # max(5 x top_k, 50): 50 candidates miss the document at vector rank 53, 55 hold it.
        out = engine.search_embedded_text_array("h", plan(engine, "zebra", "hybrid"), E0,
                                                top_k, None)
        assert fused_score_of(out, X_DOC) == expected
        assert len(hits(out)) == top_k

    def test_hybrid_candidate_count_saturates(self, engine):
        # 5 x top_k wraps to 4 in 64 bits for this top_k; saturated, every document
        # is a candidate.
        top_k = (2**64 + 4) // 5
        out = engine.search_embedded_text_array("h", plan(engine, "zebra", "hybrid"), E0,
                                                top_k, None)
        assert fused_score_of(out, X_DOC) == BOTH
        assert len(hits(out)) == N_DOCS

    def test_hybrid_top_k_zero_and_filter(self, engine):
        out = json.loads(engine.search_embedded_text_array(
            "h", plan(engine, "zebra", "hybrid"), E0, 0, None))
        assert out["hits"] == [] and out["total_considered"] > 0
        out = engine.search_embedded_text_array("h", plan(engine, "zebra", "hybrid"), E0, 100,
                                                '{"parity": "1"}')
        assert all(int(h["document_id"][1:]) % 2 == 1 for h in hits(out))

    def test_array_argument(self, engine):
        p = plan(engine, "fox", "lexical")
        with pytest.raises(TypeError, match="argument 'query_embedding'"):
            engine.search_embedded_text_array("t", p, None, 5, None)
        strided = np.zeros(4, np.float32)[::2]
        with pytest.raises(ValueError, match="query_embedding;? must be C-contiguous"):
            engine.search_embedded_text_array("t", p, strided, 5, None)
        with pytest.raises(ValueError, match="query dimension does not match index"):
            engine.search_embedded_text_array("t", plan(engine, "fox", "vector"),
                                              np.zeros(0, np.float32), 5, None)
        nan = np.full(DIM, np.nan, np.float32)  # left to the engine, a core error
        with pytest.raises(ValueError, match="^InvalidArgument: "):
            engine.search_embedded_text_array("t", plan(engine, "fox", "vector"), nan, 5, None)


class TestBatch:
    def plans(self, engine, *pairs):
        return json.dumps([json.loads(plan(engine, q, m)) for q, m in pairs])

    def test_empty_batch_checks_nothing(self, engine):
        for embeddings in [None, np.zeros((3, 2), np.float32)]:
            assert engine.search_embedded_text_batch("nope", "[]", embeddings, 0, "null") == "[]"

    def test_mode_checks(self, engine):
        mixed = self.plans(engine, ("a", "lexical"), ("b", "vector"))
        with pytest.raises(ValueError, match="^InvalidArgument: batch text query plans must "
                                             "share a mode$"):
            engine.search_embedded_text_batch("h", mixed, None, 5, None)
        odd = json.loads(self.plans(engine, ("a", "vector"), ("b", "vector")))
        for p in odd:
            p["mode"] = "semantic"
        with pytest.raises(ValueError, match="^InvalidArgument: unsupported query mode$"):
            engine.search_embedded_text_batch("h", json.dumps(odd), None, 5, None)

    def test_embedding_checks(self, engine):
        three = self.plans(engine, ("a", "vector"), ("b", "vector"), ("c", "vector"))
        with pytest.raises(ValueError, match="query embeddings are required for this mode"):
            engine.search_embedded_text_batch("h", three, None, 5, None)
        with pytest.raises(ValueError, match="query embeddings count does not match"):
            engine.search_embedded_text_batch("h", three, np.zeros((2, DIM), np.float32), 5,
                                              None)
        with pytest.raises(ValueError, match="query dimension does not match index"):
            engine.search_embedded_text_batch("h", three, np.zeros((3, 4), np.float32), 5, None)
        with pytest.raises(ValueError, match="^InvalidArgument: top_k must be positive$"):
            engine.search_embedded_text_batch("h", three, np.zeros((3, DIM), np.float32), 0,
                                              None)
        for bad in [np.zeros((3, DIM)), np.zeros(DIM, np.float32)]:
            with pytest.raises(TypeError, match="argument 'query_embeddings'"):
                engine.search_embedded_text_batch("h", "{", bad, 5, None)

    @pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                        reason="the sanitizer's shadow memory does not fit an address-space limit")
    def test_rows_that_cannot_pair_with_the_plans_are_not_copied(self, run_python):
        # One row broadcast to 200M: copied row by row it would take some 11 GB.
        out = run_python(
            "import json, resource, numpy as np, _spindrel\n"
            "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))\n"
            "e = _spindrel.CoreEngine()\n"
            "e.create_index('h', 8, 4)\n"
            "rows = np.broadcast_to(np.ones(8, np.float32), (200_000_000, 8))\n"
            "for mode in ('vector', 'lexical'):\n"
            "    plans = json.dumps([json.loads(e.prepare_query_text('a b', mode))] * 2)\n"
            "    try:\n"
            "        print(e.search_embedded_text_batch('h', plans, rows, 5, None))\n"
            "    except ValueError as error:\n"
            "        print(error)\n")
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [
            "InvalidArgument: query embeddings count does not match query plans",
            '[{"hits":[],"total_considered":0},{"hits":[],"total_considered":0}]']

    def test_lexical_ignores_embeddings_and_tokens(self, engine):
        three = self.plans(engine, ("fox", "lexical"), ("dog", "lexical"), ("lazy", "lexical"))
        out = engine.search_embedded_text_batch("t", three, None, 5, None)
        assert engine.search_embedded_text_batch("t", three, np.ones((5, DIM), np.float32), 5,
                                                 None) == out
        assert json.loads(out)[0] == json.loads(engine.search_embedded_text(
            "t", plan(engine, "fox", "lexical"), None, 5, None))
        edited = json.loads(three)
        edited[0]["query_tokens"] = ["dog"]
        assert engine.search_embedded_text_batch("t", json.dumps(edited), None, 5, None) == out
        edited[0]["query"] = "dog"
        assert engine.search_embedded_text_batch("t", json.dumps(edited), None, 5, None) != out

    @pytest.mark.parametrize("top_k,expected", [(10, ONLY_LEXICAL), (11, BOTH),
                                                 ((2**64 + 4) // 5, BOTH)])
    def test_hybrid_matches_single_and_candidate_count(self, engine, top_k, expected):
        plans = self.plans(engine, ("zebra", "hybrid"), ("filler", "hybrid"))
        queries = np.stack([E0, E0])
        out = json.loads(engine.search_embedded_text_batch("h", plans, queries, top_k, None))
        single = json.loads(engine.search_embedded_text_array(
            "h", plan(engine, "zebra", "hybrid"), E0, top_k, None))
        assert out[0] == single
        assert fused_score_of(json.dumps(out[0]), X_DOC) == expected

    def test_hybrid_top_k_zero(self, engine):
        plans = self.plans(engine, ("zebra", "hybrid"))
        out = json.loads(engine.search_embedded_text_batch("h", plans, E0[None, :], 0, None))
        assert out[0]["hits"] == [] and out[0]["total_considered"] > 0

    def test_any_layout_of_embeddings_searches_as_its_copy(self, engine):
        rng = np.random.default_rng(5)
        wide = rng.standard_normal((DIM, 2)).astype(np.float32)
        spaced = rng.standard_normal((4, 2 * DIM)).astype(np.float32)
        # The bytes of a float32 matrix one byte into a buffer: no element aligned.
        unaligned = np.frombuffer(bytearray(2 * DIM * 4 + 1), np.float32, 2 * DIM, 1)
        unaligned = unaligned.reshape(2, DIM)
        unaligned[...] = wide.T
        layouts = {"transposed": wide.T, "every other row and column": spaced[::2, ::2],
                   "reversed rows": wide.T[::-1], "unaligned": unaligned}
        plans = self.plans(engine, ("a", "vector"), ("b", "vector"))
        for name, rows in layouts.items():
            one_by_one = [json.loads(engine.search_embedded_text_array(
                "h", json.dumps(json.loads(plans)[i]), np.array(rows[i]), 4, None))
                for i in range(2)]
            assert json.loads(engine.search_embedded_text_batch(
                "h", plans, rows, 4, None)) == one_by_one, name
            assert json.loads(engine.search_embedded_text_batch(
                "h", plans, np.ascontiguousarray(rows), 4, None)) == one_by_one, name
