import json
import threading

import numpy as np
import pytest

from _spindrel import CoreEngine

DIM = 8
RNG = np.random.default_rng(11)
DATA = RNG.standard_normal((12, DIM)).astype(np.float32)


def ids(out):
    return [h["document_id"] for h in json.loads(out)["hits"]]


def add_vectors(engine, index_id, rows, metadata=lambda i: {"parity": str(i % 2)}):
    docs = [{"document_id": f"d{i:02d}", "vector": rows[i].tolist(), "metadata": metadata(i)}
            for i in range(len(rows))]
    engine.upsert_vectors(index_id, json.dumps(docs))


@pytest.fixture
def engine():
    e = CoreEngine()
    e.create_index("v", DIM, 4)
    add_vectors(e, "v", DATA)
    e.create_index("empty", DIM, 4)
    return e


class TestSingleQuery:
    def test_nearest_first_and_json_twin(self, engine):
        out = engine.query_vector("v", json.dumps(DATA[3].tolist()), 3, None)
        assert ids(out)[0] == "d03"
        assert engine.query_vector_array("v", DATA[3], 3, None) == out
        parsed = json.loads(out)
        assert list(parsed) == ["hits", "total_considered"]
        assert list(parsed["hits"][0]) == ["document_id", "chunk_id", "score", "metadata"]

    def test_filter(self, engine):
        out = engine.query_vector_array("v", DATA[3], 12, '{"parity": "0"}')
        assert ids(out) and all(int(i[1:]) % 2 == 0 for i in ids(out))
        out = engine.query_vector_array("v", DATA[3], 12, '{"document_ids": ["d05", "d01"]}')
        assert sorted(ids(out)) == ["d01", "d05"]

    def test_empty_index(self, engine):
        assert json.loads(engine.query_vector("empty", json.dumps([0.0] * DIM), 5, None)) == {
            "hits": [], "total_considered": 0}

    def test_engine_checks_in_order(self, engine):
        cases = [("nope", "[]", 0, "index not found"),
                 ("v", "[]", 0, "top_k must be positive"),
                 ("v", "[]", 1, "query dimension does not match index")]
        for index_id, query, top_k, message in cases:
            with pytest.raises(ValueError, match=f"^InvalidArgument: {message}$"):
                engine.query_vector(index_id, query, top_k, None)

    def test_argument_checks_before_index_lookup(self, engine):
        with pytest.raises(ValueError, match="^InvalidArgument: invalid JSON payload"):
            engine.query_vector("nope", "[1]", 1, "{")
        strided = np.arange(10, dtype=np.float32)[::2]
        with pytest.raises(ValueError, match="query_vector;? must be C-contiguous"):
            engine.query_vector_array("nope", strided, 1, "{")
        one = np.arange(10, dtype=np.float32)[::20]  # one element, strided: accepted
        with pytest.raises(ValueError, match="index not found"):
            engine.query_vector_array("nope", one, 1, None)
        nan = np.zeros(DIM, np.float32)
        nan[3] = np.nan
        with pytest.raises(ValueError, match=r"^invalid query value at query 0, coord 3: NaN "
                                             r"\(must be finite and \|value\| < 1e16\)$"):
            engine.query_vector_array("nope", nan, 1, "{")
        with pytest.raises(TypeError, match="argument 'query_vector'"):
            engine.query_vector_array("v", np.zeros(DIM), 1, None)

    def test_json_query_values_are_not_range_checked_here(self, engine):
        # The method leaves the range to the engine (whose refusal is a core error);
        # the array method refuses the same value itself, before the index lookup.
        big = [2e16] + [0.0] * (DIM - 1)
        with pytest.raises(ValueError, match="^InvalidArgument: "):
            engine.query_vector("v", json.dumps(big), 1, None)
        with pytest.raises(ValueError, match="^invalid query value at query 0, coord 0: "
                                             "20000000000000000 "):
            engine.query_vector_array("nope", np.array(big, np.float32), 1, None)


VECTOR_SEARCHES = {
    "query_vector": lambda e, i, f: e.query_vector(i, json.dumps(DATA[0].tolist()), 3, f),
    "query_vector_array": lambda e, i, f: e.query_vector_array(i, DATA[0], 3, f),
    "query_vectors_batch": lambda e, i, f: e.query_vectors_batch(
        i, json.dumps(DATA[:2].tolist()), 3, f),
    "query_vectors_batch_array": lambda e, i, f: e.query_vectors_batch_array(i, DATA[:2], 3, f),
    "query_vectors_batch_array_out": lambda e, i, f: e.query_vectors_batch_array_out(
        i, DATA[:2], 3, f, False),
    "no_queries_array_out": lambda e, i, f: e.query_vectors_batch_array_out(
        i, DATA[:0], 3, f, False),
    "vector_plan": lambda e, i, f: e.search_embedded_text_array(
        i, e.prepare_query_text("x", "vector"), DATA[0], 3, f),
}


@pytest.mark.parametrize("search", VECTOR_SEARCHES.values(), ids=VECTOR_SEARCHES.keys())
@pytest.mark.parametrize("index_id", ["empty", "emptied", "v"])
def test_a_filter_that_cannot_run_is_refused_even_where_nothing_would_match(engine, search,
                                                                              index_id):
    # A broken filter must fail on a store without documents as it will once they
    # arrive, not pass every test run against an empty index.
    engine.create_index("emptied", DIM, 4)
    add_vectors(engine, "emptied", DATA[:1])
    engine.delete_documents("emptied", '["d00"]')
    for broken, message in [("[1]", "filter must be an object"),
                            ('{"a": {"$in": []}}', 'requires a non-empty list'),
                            ('{"$bogus": 1}', "")]:
        with pytest.raises(ValueError, match=f"^InvalidArgument: .*{message}"):
            search(engine, index_id, broken)
    search(engine, index_id, '{"parity": "0"}')


def test_equal_scores_rank_by_document_id_whatever_the_row_order():
    # The index ranks equal scores by row slot, which changes with the order
    # of writes and with a commit's reordering. Which rows of a run of equal
    # scores made a list, and in which order, used to follow the slots, so
    # a list could change after a reopen.
    vector = RNG.standard_normal(DIM).astype(np.float32)
    names = [f"d{i:02d}" for i in range(30)]
    # A row scoring far below the run for `vector`, and first for itself.
    other = np.zeros(DIM, np.float32)
    other[int(np.argmin(vector))] = 10.0
    lists = []
    for order in (names, names[::-1], names[7:] + names[:7]):
        e = CoreEngine()
        e.create_index("v", DIM, 4)
        docs = [{"document_id": name, "vector": vector.tolist(),
                 "metadata": {"parity": str(int(name[1:]) % 2)}} for name in order]
        e.upsert_vectors("v", json.dumps(docs))
        # A row of another score among them.
        e.upsert_vectors("v", json.dumps([{"document_id": "x", "vector": other.tolist(),
                                           "metadata": {"parity": "1"}}]))
        odd = json.dumps({"parity": "1"})
        two = np.stack([vector, vector])
        lists.append([
            ids(e.query_vector_array("v", vector, 7, None)),
            ids(e.query_vector_array("v", vector, 4, odd)),
            [ids(json.dumps(r))
             for r in json.loads(e.query_vectors_batch_array("v", two, 5, None))],
            [ids(json.dumps(r))
             for r in json.loads(e.query_vectors_batch_array("v", two, 3, odd))],
            list(e.query_vectors_batch_array_out("v", two, 6, None, False)[1]),
            # Only the query whose run is cut searches again.
            [ids(json.dumps(r)) for r in json.loads(
                e.query_vectors_batch_array("v", np.stack([other, vector, other]), 2, None))],
        ])
    assert lists[0] == [names[:7], names[1:9:2], [names[:5]] * 2, [names[1:7:2]] * 2,
                        names[:6] * 2, [["x", "d00"], names[:2], ["x", "d00"]]]
    assert lists[1] == lists[0] and lists[2] == lists[0]


class TestBatch:
    def test_batch_equals_single_queries(self, engine):
        queries = DATA[[2, 7, 9]]
        batch = json.loads(engine.query_vectors_batch_array("v", queries, 4, None))
        assert json.loads(engine.query_vectors_batch("v", json.dumps(queries.tolist()), 4,
                                                     None)) == batch
        assert batch == [json.loads(engine.query_vector_array("v", q, 4, None))
                         for q in queries]

    def test_checks(self, engine):
        with pytest.raises(ValueError, match="^InvalidArgument: top_k must be positive$"):
            engine.query_vectors_batch("nope", "[]", 0, None)
        for shape in [(3, 0), (0, 0)]:
            with pytest.raises(ValueError, match="^query_vectors must have a non-zero dimension$"):
                engine.query_vectors_batch_array("nope", np.zeros(shape, np.float32), 1, None)
        assert engine.query_vectors_batch_array("empty", np.zeros((0, DIM), np.float32), 1,
                                                None) == "[]"
        fortran = np.asfortranarray(RNG.standard_normal((4, DIM)).astype(np.float32))
        with pytest.raises(ValueError, match="query_vectors;? must be C-contiguous"):
            engine.query_vectors_batch_array("v", fortran, 1, None)
        bad = np.zeros((4, DIM), np.float32)
        bad[2, 5] = np.inf
        with pytest.raises(ValueError, match="at query 2, coord 5: inf"):
            engine.query_vectors_batch_array("v", bad, 1, None)
        out = json.loads(engine.query_vectors_batch("empty", json.dumps([[0.0] * DIM] * 2), 3,
                                                    None))
        assert out == [{"hits": [], "total_considered": 0}] * 2


class TestBatchArrayOut:
    def test_plain_scan_k_is_hit_count(self, engine):
        e = CoreEngine()
        e.create_index("four", DIM, 4)
        add_vectors(e, "four", DATA[:4])
        scores, doc_ids, metadata, k = e.query_vectors_batch_array_out("four", DATA[:2], 10,
                                                                       None, False)
        assert k == 4 and metadata == ""
        assert scores.dtype == np.float32 and scores.shape == (8,) and "" not in doc_ids
        assert doc_ids[0] == "d00" and doc_ids[4] == "d01"

    def test_matches_json_batch(self, engine):
        queries = DATA[[1, 6]]
        scores, doc_ids, metadata, k = engine.query_vectors_batch_array_out(
            "v", queries, 3, '{"parity": "1"}', True)
        batch = json.loads(engine.query_vectors_batch_array("v", queries, 3, '{"parity": "1"}'))
        assert len(scores) == len(doc_ids) == len(json.loads(metadata)) == 2 * k
        for q, result in enumerate(batch):
            hits = result["hits"]
            row = slice(q * k, (q + 1) * k)
            assert doc_ids[row][:len(hits)] == [h["document_id"] for h in hits]
            assert json.loads(metadata)[row][:len(hits)] == [h["metadata"] for h in hits]
            assert doc_ids[row][len(hits):] == [""] * (k - len(hits))
            assert np.all(scores[row][len(hits):] == 0.0)

    def test_rescoring_path_packs_the_json_results(self):
        # With rescoring the batch runs through the list path and is packed: k is the
        # largest hit count, every query's hits first, in the order of the JSON batch.
        e = CoreEngine()
        e.create_index_with_options(json.dumps({
            "index_id": "r", "index_key": "r", "client_id_hash": "c", "name": "n",
            "model": "m", "provider": "p", "task": "t", "route_profile": "r",
            "storage_profile": "s", "vector_dim": DIM, "bit_width": 4, "ann": None,
            "rescore": {"mode": "original"}}))
        add_vectors(e, "r", DATA[:5])
        scores, doc_ids, metadata, k = e.query_vectors_batch_array_out("r", DATA[:3], 10,
                                                                       None, True)
        batch = json.loads(e.query_vectors_batch_array("r", DATA[:3], 10, None))
        assert k == max(len(r["hits"]) for r in batch) == 5
        assert doc_ids == [h["document_id"] for r in batch for h in r["hits"]]
        assert json.loads(metadata) == [h["metadata"] for r in batch for h in r["hits"]]
        assert np.array_equal(scores, np.array([h["score"] for r in batch for h in r["hits"]],
                                               np.float32))

    def test_empty_outputs(self, engine):
        for want, text in [(False, ""), (True, "[]")]:
            scores, doc_ids, metadata, k = engine.query_vectors_batch_array_out(
                "v", np.zeros((0, DIM), np.float32), 1, None, want)
            assert (scores.dtype, scores.shape, doc_ids, metadata, k) == (
                np.float32, (0,), [], text, 0)
        assert engine.query_vectors_batch_array_out("empty", DATA[:2], 5, None, True)[3] == 0

    def test_errors(self, engine):
        with pytest.raises(ValueError, match="^InvalidArgument: top_k must be positive$"):
            engine.query_vectors_batch_array_out("nope", DATA[:1], 0, None, False)
        with pytest.raises(ValueError, match="query dimension does not match index"):
            engine.query_vectors_batch_array_out("v", np.zeros((1, 16), np.float32), 1, None,
                                                 False)
        with pytest.raises(ValueError, match="non-zero dimension"):
            engine.query_vectors_batch_array_out("v", np.zeros((2, 0), np.float32), 1, None,
                                                 False)
        with pytest.raises(TypeError, match="argument 'want_metadata'"):
            engine.query_vectors_batch_array_out("v", DATA[:1], 1, None, 1)


class TestThreads:
    def test_queries_from_another_thread_are_refused(self, engine):
        errors = []

        def call():
            try:
                engine.query_vector_array("v", DATA[0], 1, None)
            except BaseException as error:  # noqa: B902 - the panic is a BaseException
                errors.append(error)

        thread = threading.Thread(target=call)
        thread.start()
        thread.join()
        assert len(errors) == 1 and not isinstance(errors[0], Exception)
        assert "_spindrel::PyCoreEngine is unsendable, but sent to another thread" in str(
            errors[0])

    def test_engines_query_in_parallel_with_the_lock_released(self):
        # Each thread owns an engine; the searches run with the interpreter lock
        # released and must give what a lone run gives.
        def run(seed):
            rng = np.random.default_rng(seed)
            e = CoreEngine()
            e.create_index("v", DIM, 4)
            rows = rng.standard_normal((300, DIM)).astype(np.float32)
            add_vectors(e, "v", rows)
            texts = [f"word{i % 7} other{i % 3}" for i in range(20)]
            docs = json.dumps([{"document_id": f"t{i}", "text": t, "metadata": {}}
                               for i, t in enumerate(texts)])
            e.create_index("t", DIM, 4)
            plan = e.prepare_text_upsert("t", docs, True, True, 900)
            n = len(json.loads(plan)["chunks_to_embed"])
            e.apply_text_upsert_array(plan, rows[:n].copy(), 0.0)
            out = []
            for q in rows[:20]:
                out.append(e.query_vector_array("v", q, 5, '{"parity": "1"}'))
                out.append(e.search_embedded_text_array(
                    "t", e.prepare_query_text("word3 other1", "hybrid"), q, 5, None))
            out.append(e.query_vectors_batch_array_out("v", rows[:50], 5, None, True)[1])
            out.append(e.list_documents("t", None, None, 5))
            return out

        expected = [run(seed) for seed in range(6)]
        got = [None] * 6
        threads = [threading.Thread(target=lambda s=s: got.__setitem__(s, run(s)))
                   for s in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert got == expected
