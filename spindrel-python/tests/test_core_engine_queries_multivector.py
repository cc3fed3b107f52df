import json

import numpy as np
import pytest

from _spindrel import CoreEngine

DIM = 8


def int8_payload(scales, codes):
    return np.asarray(scales, "<f4").tobytes() + np.asarray(codes, np.int8).tobytes()


PATCH_BYTES = {"float32": 4 * DIM, "float16": 2 * DIM, "int8": DIM + 4}


def store(engine, entries, index_id="mv"):
    """entries: [(document_id, dtype, payload bytes, metadata)]."""
    vectors = np.ones((len(entries), DIM), np.float32)
    sidecar = [{"document_id": d, "metadata": m, "dtype": t,
                "patch_count": len(b) // PATCH_BYTES.get(t, 1), "nbytes": len(b)}
               for d, t, b, m in entries]
    patch_bytes = np.frombuffer(b"".join(b for _, _, b, _ in entries), np.uint8).copy()
    engine.upsert_multivector(index_id, vectors, patch_bytes, json.dumps(sidecar))


def maxsim(query, patches):
    return float(sum(max(float(q @ p) for p in patches) for q in query))


@pytest.fixture
def engine():
    e = CoreEngine()
    e.create_index("mv", DIM, 4)
    return e


def results(engine, query, top_k=10, filter_json=None):
    return json.loads(engine.query_multivector("mv", query, top_k, filter_json))


rng = np.random.default_rng(7)
P3 = rng.standard_normal((3, DIM)).astype(np.float32)


class TestDecoding:
    @pytest.mark.parametrize("dtype,payload,patches", [
        ("float32", P3.astype("<f4").tobytes(), 3),  # 96 bytes
        ("int8", int8_payload([1, 2, 3], np.arange(24) - 12), 3),  # 36 bytes
        ("float16", P3[:1].astype("<f2").tobytes(), 1),  # 16 bytes
    ])
    def test_patch_counts_score_like_numpy(self, engine, dtype, payload, patches):
        store(engine, [("d", dtype, payload, {})])
        if dtype == "int8":
            scales = np.frombuffer(payload[:12], "<f4")
            codes = np.frombuffer(payload[12:], np.int8).reshape(3, DIM).astype(np.float32)
            decoded = codes * (scales / np.float32(127))[:, None]
        elif dtype == "float16":
            decoded = np.frombuffer(payload, "<f2").astype(np.float32).reshape(-1, DIM)
        else:
            decoded = np.frombuffer(payload[:patches * DIM * 4], "<f4").reshape(-1, DIM)
        assert decoded.shape[0] == patches
        query = rng.standard_normal((2, DIM)).astype(np.float32)
        out = results(engine, query)
        assert out["total_considered"] == 1
        assert out["hits"][0]["score"] == pytest.approx(maxsim(query, decoded), rel=1e-5)

    # An infinite one is refused (below).
    @pytest.mark.parametrize("half", [np.float16(6e-8), np.float16(-3e-5), np.float16(65504),
                                      np.float16(-0.0)])
    def test_float16_values_convert_exactly(self, engine, half):
        patch = np.zeros(DIM, "<f2")
        patch[0] = half
        store(engine, [("d", "float16", patch.tobytes(), {})])
        query = np.zeros((1, DIM), np.float32)
        query[0, 0] = 1.0
        score = results(engine, query)["hits"][0]["score"]
        assert np.float32(score) == np.float32(half)

    def test_empty_payload_is_skipped(self, engine):
        store(engine, [("empty", "int8", b"", {}),
                       ("ok", "float32", P3.tobytes(), {})])
        out = results(engine, np.ones((1, DIM), np.float32))
        assert [h["document_id"] for h in out["hits"]] == ["ok"]
        assert out["total_considered"] == 1

    def test_int8_scale_127_is_identity(self, engine):
        codes = np.zeros(DIM, np.int8)
        codes[0] = -5
        store(engine, [("d", "int8", int8_payload([127.0], codes), {})])
        query = np.zeros((1, DIM), np.float32)
        query[0, 0] = 1.0
        assert results(engine, query)["hits"][0]["score"] == -5.0

    # A payload that is not its patch count of whole patches, or of another
    # dtype, would be decoded as something else than was meant: it is refused
    # before anything is logged or stored.
    @pytest.mark.parametrize("dtype,payload,patch_count,message", [
        ("float32", bytes(12 * 4), 1, "payload of 48 bytes does not hold 1 float32 patches"),
        ("float16", bytes(10 * 2), 1, "payload of 20 bytes does not hold 1 float16 patches"),
        ("int8", bytes(11), 1, "payload of 11 bytes does not hold 1 int8 patches"),
        ("float32", bytes(32), 0, "payload of 32 bytes does not hold 0 float32 patches"),
        ("float32", bytes(32), 2, "payload of 32 bytes does not hold 2 float32 patches"),
        ("raw", bytes(32), 1, "dtype must be float32, float16 or int8, got raw"),
        # Values a pooled vector may not hold either: stored, they would score
        # every query NaN or infinite against the document.
        *[(dtype, payload, 1, "patch contains a non-finite or out-of-range value")
          for dtype, payload in [
              ("float32", np.array([0] * 7 + [np.nan], "<f4").tobytes()),
              ("float32", np.array([np.inf] + [0] * 7, "<f4").tobytes()),
              ("float32", np.array([0] * 7 + [-1e16], "<f4").tobytes()),
              ("float16", np.array([0] * 3 + [-np.inf] + [0] * 4, "<f2").tobytes()),
              ("float16", np.array([np.nan] * 8, "<f2").tobytes()),
              ("int8", int8_payload([np.inf], [0] * 8)),
              ("int8", int8_payload([1e20], [0] * 7 + [1])),
          ]],
    ])
    def test_payloads_that_are_not_whole_patches_are_refused(self, engine, dtype, payload,
                                                              patch_count, message):
        sidecar = json.dumps([{"document_id": "ok", "metadata": {}, "dtype": "float32",
                               "patch_count": 3, "nbytes": len(P3.tobytes())},
                              {"document_id": "d", "metadata": {}, "dtype": dtype,
                               "patch_count": patch_count, "nbytes": len(payload)}])
        patch_bytes = np.frombuffer(P3.tobytes() + payload, np.uint8).copy()
        with pytest.raises(ValueError, match="^InvalidArgument: multi-vector " + message):
            engine.upsert_multivector("mv", np.ones((2, DIM), np.float32), patch_bytes, sidecar)
        assert json.loads(engine.stats("mv"))["document_count"] == 0
        assert results(engine, np.ones((1, DIM), np.float32))["total_considered"] == 0


class TestRanking:
    def test_equal_scores_by_id_and_top_k(self, engine):
        same = P3.tobytes()
        store(engine, [("b", "float32", same, {}), ("a", "float32", same, {}),
                       ("c", "float32", (P3 * 2).tobytes(), {})])
        query = np.abs(rng.standard_normal((2, DIM))).astype(np.float32)
        hits = results(engine, query)["hits"]
        assert [h["document_id"] for h in hits][1:] == ["a", "b"]
        assert all(h["chunk_id"] == h["document_id"] for h in hits)
        assert len(results(engine, query, top_k=1)["hits"]) == 1
        assert results(engine, query, top_k=1)["total_considered"] == 3

    def test_filter_and_documents_without_payload(self, engine):
        store(engine, [("m", "float32", P3.tobytes(), {"kind": "mv"})])
        engine.upsert_vectors("mv", json.dumps([{"document_id": "plain",
                                                 "vector": [1.0] * DIM,
                                                 "metadata": {"kind": "plain"}}]))
        q = np.ones((1, DIM), np.float32)
        out = results(engine, q, filter_json='{"kind": "plain"}')
        assert out == {"hits": [], "total_considered": 0}
        out = results(engine, q)
        assert out["total_considered"] == 1 and out["hits"][0]["metadata"] == {"kind": "mv"}

    def test_nan_query_is_not_refused(self, engine):
        store(engine, [("d", "float32", P3.tobytes(), {})])
        query = np.full((1, DIM), np.nan, np.float32)
        assert results(engine, query)["total_considered"] == 1


class TestErrors:
    def test_checks_in_order(self, engine):
        with pytest.raises(ValueError, match="^InvalidArgument: index not found$"):
            engine.query_multivector("nope", np.ones((1, DIM), np.float32), 0, None)
        with pytest.raises(ValueError, match="^InvalidArgument: top_k must be positive$"):
            engine.query_multivector("mv", np.ones((0, DIM), np.float32), 0, None)
        for shape in [(0, DIM), (3, 16)]:
            with pytest.raises(ValueError, match="query dimension does not match index"):
                engine.query_multivector("mv", np.ones(shape, np.float32), 1, None)

    def test_layout_and_types(self, engine):
        fortran = np.asfortranarray(np.ones((2, DIM), np.float32))
        with pytest.raises(ValueError, match="^query;? must be C-contiguous"):
            engine.query_multivector("nope", fortran, 1, "{")
        with pytest.raises(TypeError, match="argument 'query'"):
            engine.query_multivector("mv", np.ones((1, DIM)), 1, None)
        with pytest.raises(ValueError, match="invalid JSON payload"):
            engine.query_multivector("nope", np.ones((1, DIM), np.float32), 1, "{")
