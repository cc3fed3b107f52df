import json
import math

import numpy as np
import pytest

import _spindrel
from core_engine_support import engine_with_index, open_options, stats, vector_documents

LARGEST_BELOW_1E16 = float(np.nextafter(np.float32(1e16), np.float32(0)))


def documents(*texts, prefix="doc"):
    return json.dumps([{"document_id": f"{prefix}{i}", "text": text, "metadata": {"i": str(i)}}
                       for i, text in enumerate(texts)])


def prepare(engine, docs, store_text=True, index_text=True, limit=900):
    return json.loads(engine.prepare_text_upsert("docs", docs, store_text, index_text, limit))


def embeddings(plan, dim=8, value=0.25):
    return [[value + i] * dim for i in range(len(plan["chunks_to_embed"]))]


def apply(engine, plan, vectors=None, time_ms=1.5):
    vectors = embeddings(plan) if vectors is None else vectors
    return json.loads(engine.apply_text_upsert(json.dumps(plan), json.dumps(vectors), time_ms))


def test_prepare_and_apply():
    engine = engine_with_index()
    plan = prepare(engine, documents("alpha beta", "gamma"))
    assert list(plan) == ["plan_id", "index_id", "base_generation", "documents",
                          "chunks_to_embed", "store_text", "index_text"]
    assert plan["plan_id"] == 0 and plan["index_id"] == "docs" and plan["base_generation"] == 0
    assert [c["document_id"] for c in plan["chunks_to_embed"]] == ["doc0", "doc1"]
    assert plan["documents"][0]["chunks"][0]["tokens"] == ["alpha", "beta"]
    result = apply(engine, plan, time_ms=12)
    assert result == {"mutation": {"documents_upserted": 2, "documents_deleted": 0,
                                   "chunks_upserted": 2, "chunks_deleted": 0, "generation": 1},
                      "embedded_chunks": 2, "reused_chunks": 0, "embedding_time_ms": 12.0}
    assert stats(engine)["document_count"] == 2


def test_reapplying_a_plan_is_stale():
    engine = engine_with_index()
    plan = prepare(engine, documents("alpha"))
    apply(engine, plan)
    with pytest.raises(ValueError, match="^PlanStale: ingest plan is stale$"):
        apply(engine, plan)


@pytest.mark.parametrize("write", [
    lambda e: e.upsert_vectors("docs", json.dumps(vector_documents(1))),
    lambda e: e.delete_documents("docs", '["doc0"]'),
    lambda e: e.update_document_payload("docs", "doc0", None, None),
])
def test_other_writes_make_plans_stale(write):
    engine = engine_with_index()
    apply(engine, prepare(engine, documents("alpha")))
    plan = prepare(engine, documents("beta", prefix="new"))
    write(engine)
    with pytest.raises(ValueError, match="^PlanStale: ingest plan is stale$"):
        apply(engine, plan)


def test_empty_batches():
    engine = engine_with_index()
    apply(engine, prepare(engine, documents("alpha")))
    plan = prepare(engine, "[]", limit=0)
    assert plan["documents"] == [] and plan["chunks_to_embed"] == []
    result = apply(engine, plan, [])
    assert result["mutation"]["generation"] == 1 and result["embedded_chunks"] == 0
    result = json.loads(engine.apply_text_upsert_array(json.dumps(plan),
                                                       np.zeros((0, 3), np.float32), 0))
    assert result["mutation"]["generation"] == 1


def test_plan_ids_advance_only_on_success():
    engine = engine_with_index()
    assert prepare(engine, "[]")["plan_id"] == 0
    with pytest.raises(ValueError, match="^InvalidArgument: document text is required$"):
        prepare(engine, documents("  "))
    with pytest.raises(ValueError, match="^InvalidArgument: character_limit must be positive$"):
        prepare(engine, documents("alpha"), limit=0)
    assert prepare(engine, "[]")["plan_id"] == 1


def test_unchanged_chunks_are_reused():
    engine = engine_with_index()
    apply(engine, prepare(engine, documents("alpha")))
    plan = prepare(engine, documents("alpha"))
    assert plan["chunks_to_embed"] == []
    assert plan["documents"][0]["chunks"][0]["needs_embedding"] is False
    result = apply(engine, plan, [])
    assert result["reused_chunks"] == 1 and result["embedded_chunks"] == 0


def test_text_flags_shape_the_plan():
    engine = engine_with_index()
    plan = prepare(engine, documents("alpha beta"), store_text=False, index_text=False)
    assert plan["documents"][0]["text"] is None
    assert plan["documents"][0]["chunks"][0]["tokens"] == []
    assert plan["store_text"] is False and plan["index_text"] is False
    plan = prepare(engine, documents("alpha"), store_text=np.bool_(True), index_text=False)
    assert plan["documents"][0]["text"] == "alpha"
    class PosingAsNumpyBool(int):
        # Accepted by isinstance, and its __bool__ would run mid-call.
        __class__ = property(lambda self: np.bool_)

    for flag in (1, 0, None, "yes", PosingAsNumpyBool(1)):
        with pytest.raises(TypeError, match="argument 'store_text'"):
            engine.prepare_text_upsert("docs", "[]", flag, True, 900)
    with pytest.raises(TypeError, match="argument 'index_text'"):
        engine.prepare_text_upsert("docs", "[]", True, np.int64(1), 900)
    with pytest.raises(OverflowError):
        engine.prepare_text_upsert("docs", "[]", True, True, -1)
    with pytest.raises(TypeError, match="argument 'chunk_character_limit'"):
        engine.prepare_text_upsert("docs", "[]", True, True, 9.0)


def test_apply_takes_the_plans_text_and_tokens_as_they_stand():
    # Apply tokenised the chunk texts again, so tokens a caller set in the
    # plan were dropped for the text's own.
    engine = engine_with_index()
    plan = prepare(engine, documents("apple", "banana split"))
    plan["documents"][0]["chunks"][0]["tokens"] = ["zebra"]
    plan["documents"][1]["text"] = None
    apply(engine, plan)
    assert json.loads(engine.document_token_lists("docs")) == {
        "doc0": [["zebra"]], "doc1": [["banana", "split"]]}
    found = json.loads(engine.search_embedded_text(
        "docs", engine.prepare_query_text("zebra", "lexical"), None, 5, None))
    assert [hit["document_id"] for hit in found["hits"]] == ["doc0"]
    assert json.loads(engine.get_document_text("docs", "doc0")) == "apple"
    assert json.loads(engine.get_document_text("docs", "doc1")) is None


def test_prepare_refusals(tmp_path):
    engine = engine_with_index()
    with pytest.raises(ValueError, match="^InvalidArgument: index not found$"):
        engine.prepare_text_upsert("Docs", "[]", True, True, 900)
    with pytest.raises(ValueError, match="^InvalidArgument: document_id is required$"):
        prepare(engine, json.dumps([{"document_id": " ", "text": "a", "metadata": {}}]))
    with pytest.raises(ValueError, match="invalid JSON payload: .*missing field `metadata`"):
        prepare(engine, json.dumps([{"document_id": "a", "text": "a"}]))
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    with pytest.raises(ValueError, match="^InvalidArgument: engine is open read-only$"):
        reader.prepare_text_upsert("docs", "[]", True, True, 900)


def test_apply_checks_in_order():
    engine = engine_with_index()
    plan = prepare(engine, documents("alpha", "beta"))
    good = embeddings(plan)
    with pytest.raises(ValueError, match="^InvalidArgument: embedding count does not match"):
        apply(engine, plan, [[1.0] * 3])
    with pytest.raises(ValueError, match="^InvalidArgument: embedding count does not match"):
        apply(engine, plan, good + good[:1])
    with pytest.raises(ValueError, match="^InvalidArgument: embedding contains a non-finite"):
        # Read as infinity in single precision; the wrong length comes after it.
        apply(engine, plan, [[1e39] * 8, [1.0] * 3])
    with pytest.raises(ValueError, match="^InvalidArgument: embedding dimension does not match"):
        apply(engine, plan, [[1.0] * 3, [1e39] * 8])
    with pytest.raises(ValueError, match="^InvalidArgument: embedding contains a non-finite"):
        apply(engine, plan, [good[0], [1e16] + [0.0] * 7])
    with pytest.raises(ValueError, match="invalid JSON payload"):
        engine.apply_text_upsert("{}", "[[null]]", 0)
    with pytest.raises(ValueError, match="invalid JSON payload"):
        engine.apply_text_upsert(json.dumps(plan), "[[null]]", 0)
    assert stats(engine)["generation"] == 0
    result = apply(engine, plan, [good[0], [LARGEST_BELOW_1E16] + [0.0] * 7])
    assert result["embedded_chunks"] == 2


def test_apply_time_is_returned_unchanged():
    engine = engine_with_index()
    plan = prepare(engine, "[]")
    assert apply(engine, plan, [], math.nan)["embedding_time_ms"] is None
    assert apply(engine, plan, [], 12)["embedding_time_ms"] == 12.0
    with pytest.raises(TypeError, match="argument 'embedding_time_ms'"):
        engine.apply_text_upsert(json.dumps(plan), "[]", "12")


def test_missing_reusable_chunk_leaves_the_index_unchanged():
    engine = engine_with_index()
    apply(engine, prepare(engine, documents("alpha")))
    plan = prepare(engine, documents("fresh text", "other text", prefix="n"))
    # The second document claims a vector the index does not hold.
    claimed = plan["documents"][1]["chunks"][0]
    claimed["needs_embedding"] = False
    plan["chunks_to_embed"] = [c for c in plan["chunks_to_embed"]
                               if c["chunk_id"] != claimed["chunk_id"]]
    before = stats(engine)
    with pytest.raises(ValueError, match="^InvalidArgument: ingest plan references a missing "
                                         "reusable chunk$"):
        apply(engine, plan)
    assert stats(engine) == before
    # The refused plan is still current: nothing moved the generation.
    plan["documents"].pop()
    assert apply(engine, plan)["mutation"]["documents_upserted"] == 1


def test_apply_array():
    engine = engine_with_index()
    plan = prepare(engine, documents("alpha", "beta"))
    text = json.dumps(plan)
    matrix = np.ones((2, 8), np.float32)
    for bad in (np.asfortranarray(np.ones((2, 8), np.float32)),
                np.ones((4, 8), np.float32)[::2]):
        with pytest.raises(ValueError, match="^embeddings; must be C-contiguous"):
            engine.apply_text_upsert_array(text, bad, 0)
    for bad in (matrix.astype(np.float64), matrix[0], matrix.tolist()):
        with pytest.raises(TypeError, match="argument 'embeddings'"):
            engine.apply_text_upsert_array(text, bad, 0)
    with pytest.raises(ValueError, match="embedding contains a non-finite"):
        engine.apply_text_upsert_array(text, np.full((2, 8), np.inf, np.float32), 0)
    with pytest.raises(ValueError, match="embedding dimension does not match"):
        engine.apply_text_upsert_array(text, np.ones((2, 16), np.float32), 0)
    result = json.loads(engine.apply_text_upsert_array(text, matrix, 3))
    assert result["embedded_chunks"] == 2 and result["embedding_time_ms"] == 3.0



def read_state(ids=("q", "p0", "after")):
    """Code defining state(engine): counts and the owners of the ids' chunks."""
    listed = json.dumps(list(ids))
    return ("import json, _spindrel\n"
            "def state(e):\n"
            "    s = json.loads(e.stats('docs'))\n"
            "    owners = {c['chunk_id']: c['document_id']\n"
            f"              for c in json.loads(e.get_vectors('docs', {listed!r}))}}\n"
            "    return [s['document_count'], s['chunk_count'], owners]\n")


READ_STATE = read_state()


def reopened_state(run_python, options):
    out = run_python(READ_STATE + f"e = _spindrel.CoreEngine.open({options!r})\n"
                                  "print(json.dumps(state(e))); e.close()\n")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout), out.stderr


def takeover_plan(prepared, taken):
    """The plan with q's one chunk renamed to `taken`, another document's chunk."""
    q_chunk = next(d for d in prepared["documents"] if d["document_id"] == "q")["chunks"][0]
    for chunk in prepared["chunks_to_embed"]:
        if chunk["chunk_id"] == q_chunk["chunk_id"]:
            chunk["chunk_id"] = taken
    q_chunk["chunk_id"] = taken
    return prepared


TAKEOVER_BATCH = [{"document_id": "q", "text": "quokka", "metadata": {}},
                  {"document_id": "p0", "text": "new words of p", "metadata": {}}]


@pytest.mark.parametrize("mode", ["generation", "wal"])
@pytest.mark.parametrize("owner", ["text", "vector"])
@pytest.mark.parametrize("taker_first", [True, False])
def test_a_plan_may_not_take_a_chunk_of_a_document_it_replaces(tmp_path, run_python, mode, owner,
                                                               taker_first):
    # Taken over while its holder is rewritten, a chunk left the chunk map
    # when the commit's journal replayed the holder after the taker: every
    # later open of the store failed on the count of chunks.
    options = open_options(tmp_path, commit_mode=mode)
    engine = _spindrel.CoreEngine.open(options)
    engine.create_index("docs", 8, 4)
    if owner == "text":
        first = prepare(engine, documents("alpha beta gamma delta " * 3, prefix="p"), limit=20)
        assert len(first["chunks_to_embed"]) > 1
        apply(engine, first)
        taken = first["documents"][0]["chunks"][0]["chunk_id"]
    else:
        engine.upsert_vectors("docs", json.dumps([{"document_id": "p0", "vector": [1.0] * 8,
                                                   "metadata": {}}]))
        taken = "p0"
    engine.persist()
    scope = {}
    exec(READ_STATE, scope)
    before = scope["state"](engine)
    batch = TAKEOVER_BATCH if taker_first else TAKEOVER_BATCH[::-1]
    plan = takeover_plan(prepare(engine, json.dumps(batch)), taken)
    with pytest.raises(ValueError, match="a chunk id of the write belongs to another document"):
        apply(engine, plan)
    assert scope["state"](engine) == before
    engine.close()
    assert reopened_state(run_python, options)[0] == before


@pytest.mark.parametrize("writer", ["engine", "appender"])
def test_a_plan_document_without_chunks_is_refused(tmp_path, writer):
    # Every planned document has a chunk. One edited down to none was applied
    # without chunks, and a reopen gave it back token lists rebuilt from its
    # stored text.
    options = open_options(tmp_path, commit_mode="wal")
    engine = _spindrel.CoreEngine.open(options)
    engine.create_index("docs", 8, 4)
    apply(engine, prepare(engine, documents("gamma delta")))
    before = engine.document_token_lists("docs")
    plan = prepare(engine, documents("gamma delta epsilon"))
    plan["documents"][0]["chunks"] = []
    plan["chunks_to_embed"] = []
    with pytest.raises(ValueError, match="the ingest plan holds a document without chunks"):
        if writer == "engine":
            apply(engine, plan)
        else:
            engine.close()
            appender = _spindrel.CoreAppender.open(options)
            appender.append_embedded_documents(json.dumps(plan), json.dumps([]))
    if writer == "engine":
        engine.close()
    reopened = _spindrel.CoreEngine.open(options)
    assert reopened.document_token_lists("docs") == before
    assert json.loads(reopened.stats("docs"))["chunk_count"] == 1


def test_a_logged_document_without_chunks_reads_alike_live_and_reopened(tmp_path):
    # Writers before the refusal above logged such documents; a log holding
    # one replays it without token lists, and a reopen cut new ones from its
    # stored text.
    options = open_options(tmp_path)
    engine = _spindrel.CoreEngine.open(options)
    engine.create_index("docs", 8, 4)
    apply(engine, prepare(engine, documents("gamma delta")))
    record = {"op": "apply_embedded_documents", "payload": {
        "added_chunks": [], "removed_chunk_ids": [],
        "documents": [{"document_id": "e", "chunk_ids": [], "content_hash": "0" * 64,
                       "metadata": {}, "text": "cherry zebra", "tokens": []}]}}
    segment = _spindrel.encode_wal_segment(json.dumps([record]))
    assert engine.fold_wal_segment("docs", segment, engine.applied_lsn("docs") + 1) == 1
    live = engine.document_token_lists("docs")
    assert json.loads(live)["e"] == []
    engine.close()
    for reopened in (_spindrel.CoreEngine.open(options),
                     _spindrel.CoreEngine.open_readonly(str(tmp_path), options)):
        assert reopened.document_token_lists("docs") == live


def test_a_logged_takeover_of_a_replaced_documents_chunk_is_set_aside(tmp_path, run_python):
    options = open_options(tmp_path, commit_mode="wal")
    engine = _spindrel.CoreEngine.open(options)
    engine.create_index("docs", 8, 4)
    first = prepare(engine, documents("alpha beta gamma delta " * 3, prefix="p"), limit=20)
    apply(engine, first)
    taken = first["documents"][0]["chunks"][0]["chunk_id"]
    engine.close()
    scope = {}
    exec(READ_STATE, scope)
    before, _ = reopened_state(run_python, options)

    appender = _spindrel.CoreAppender.open(options)
    plan = takeover_plan(json.loads(appender.prepare_documents(json.dumps(TAKEOVER_BATCH))), taken)
    appender.append_embedded_documents(json.dumps(plan), json.dumps(embeddings(plan)))
    appender.append_vectors(json.dumps([{"document_id": "after", "vector": [2.0] * 8,
                                         "metadata": {}}]))
    # Appenders check against no index: the fold leaves the record out and
    # says so, and the store keeps opening.
    state, said = reopened_state(run_python, options)
    assert "set aside: a chunk id of the write belongs to another document" in said
    assert state == [before[0] + 1, before[1] + 1, {**before[2], "after": "after"}]
    assert reopened_state(run_python, options)[0] == state


@pytest.mark.parametrize("mode", ["generation", "wal"])
def test_a_chunk_id_that_changes_documents_between_commits_survives_reopen(tmp_path, run_python,
                                                                           mode):
    # A vector document is named by the chunk id that text document "T" gets
    # for its text. Between two commits it becomes a text document, freeing
    # that chunk, and "T" takes it. Written as a delta, whose journal replays
    # "T" before its old holder, the chunk was dropped again and no open of
    # the store succeeded.
    options = open_options(tmp_path, commit_mode=mode)
    engine = _spindrel.CoreEngine.open(options)
    engine.create_index("docs", 8, 4)
    # Untouched documents keep the change small enough for a delta; their
    # texts give the base the text files a delta with text needs.
    pads = vector_documents(200, prefix="pad")
    for i, pad in enumerate(pads):
        pad["text"] = f"pad word{i}"
    engine.upsert_vectors("docs", json.dumps(pads))
    plan_of = lambda doc, text: prepare(engine, json.dumps([{"document_id": doc, "text": text,
                                                              "metadata": {}}]))
    taken = plan_of("T", "hello world")["documents"][0]["chunks"][0]["chunk_id"]
    engine.upsert_vectors("docs", json.dumps([{"document_id": taken, "vector": [1.0] * 8,
                                               "metadata": {}}]))
    engine.persist()
    apply(engine, plan_of(taken, "other text"))
    apply(engine, plan_of("T", "hello world"))
    scope = {}
    exec(read_state(("q", "p0", "T")), scope)
    live = scope["state"](engine)
    assert live[0:2] == [202, 202] and live[2][taken] == "T"
    if mode == "wal":
        engine.discard()  # the next open replays the log and commits it
    else:
        engine.persist()
        committed = lambda: json.loads((tmp_path / "docs.commit.json").read_text())["body"]
        base = committed()["base_epoch"]
        # The move is forgotten once committed: the next small change is a delta.
        engine.upsert_vectors("docs", json.dumps([{"document_id": "pad0", "vector": [2.0] * 8,
                                                   "metadata": {}, "text": "pad word0"}]))
        assert scope["state"](engine) == live
        engine.close()
        assert committed()["base_epoch"] == base < committed()["generation"]
    for _ in range(2):
        out = run_python(read_state(("q", "p0", "T")) +
                         f"e = _spindrel.CoreEngine.open({options!r})\n"
                         "print(json.dumps(state(e))); e.close()\n")
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == live
