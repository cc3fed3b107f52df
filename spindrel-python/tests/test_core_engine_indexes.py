import json
import math

import numpy as np
import pytest

import _spindrel
from core_engine_support import engine_with_index, open_options, stats


def create_options(**overrides):
    options = {
        "index_id": "docs", "index_key": "docs", "client_id_hash": "docs", "name": "n",
        "model": "m", "provider": "p", "task": "t", "route_profile": "r",
        "storage_profile": "s", "vector_dim": 8, "bit_width": 4,
    }
    options.update(overrides)
    return options


def fill(engine, rows, dim=8, index_id="docs", seed=0):
    vectors = np.random.default_rng(seed).standard_normal((rows, dim)).astype(np.float32)
    sidecar = json.dumps([[f"d{i:06d}"] for i in range(rows)])
    engine.upsert_vectors_array(index_id, vectors, sidecar)


def test_index_options_of_create_index():
    engine = engine_with_index("docs", 384, 4)
    assert engine.index_options("docs") == (
        '{"index_id":"docs","index_key":"docs","client_id_hash":"docs","name":"mirldb-local",'
        '"model":"native-core","provider":"native","task":"native-core",'
        '"route_profile":"native-core","storage_profile":"native-core","vector_dim":384,'
        '"bit_width":4}')


@pytest.mark.parametrize("dim, bits, message", [
    (0, 4, "vector_dim must be between 1 and 65536"),
    (65537, 4, "vector_dim must be between 1 and 65536"),
    (12, 4, "vector_dim must be a positive multiple of 8"),
    (8, 3, "bit_width must be 2 or 4"),
])
def test_create_index_refuses_bad_shapes(dim, bits, message):
    engine = _spindrel.CoreEngine()
    with pytest.raises(ValueError, match=f"^InvalidArgument: {message}$"):
        engine.create_index("docs", dim, bits)
    with pytest.raises(ValueError, match="index not found"):
        engine.stats("docs")


def test_create_index_accepts_the_extreme_shapes():
    engine = _spindrel.CoreEngine()
    engine.create_index("small", 8, 2)
    engine.create_index("large", 65536, 4)
    assert stats(engine, "large")["vector_dim"] == 65536


def test_create_index_identity_rules():
    engine = engine_with_index()
    with pytest.raises(ValueError, match="^InvalidArgument: index already exists$"):
        engine.create_index("docs", 16, 2)
    assert stats(engine)["vector_dim"] == 8
    with pytest.raises(ValueError, match="^InvalidArgument: index_id is required$"):
        engine.create_index("   ", 8, 4)
    engine.create_index(" spaced ", 8, 4)
    assert json.loads(engine.index_options(" spaced "))["index_id"] == " spaced "
    with pytest.raises(ValueError, match="index not found"):
        engine.index_options("spaced")


def test_create_index_argument_conversion():
    engine = _spindrel.CoreEngine()
    with pytest.raises(OverflowError):
        engine.create_index("docs", -8, 4)
    with pytest.raises(OverflowError):
        engine.create_index("docs", 8, 2**64)
    with pytest.raises(TypeError, match="argument 'vector_dim'"):
        engine.create_index("docs", "8", 4)
    with pytest.raises(TypeError, match="argument 'bit_width'"):
        engine.create_index("docs", 8, 4.0)
    with pytest.raises(TypeError):
        engine.create_index("docs", 8)


@pytest.mark.parametrize("ann", [None, "missing"])
def test_null_or_missing_ann_means_none(ann):
    options = create_options()
    if ann != "missing":
        options["ann"] = ann
    engine = _spindrel.CoreEngine()
    engine.create_index_with_options(json.dumps(options))
    assert "ann" not in json.loads(engine.index_options("docs"))
    assert stats(engine)["ann"] is None and stats(engine)["rescore"] is None


@pytest.mark.parametrize("extra, message", [
    ({"ann": {"algorithm": "cluster", "nprobe": 0}}, "ann.nprobe must be positive"),
    ({"ann": {"algorithm": "cluster", "clusters": 0}}, "ann.clusters must be positive"),
    ({"ann": {"algorithm": "hnsw"}}, r"unsupported ann algorithm: hnsw \(expected cluster\)"),
    ({"rescore": {"mode": "exact"}}, r"unsupported rescore mode: exact \(expected original\)"),
    ({"rescore": {"mode": "original", "dtype": "bf16"}}, "unsupported rescore dtype: bf16"),
    ({"rescore": {"mode": "original", "oversample": 0.5}},
     "rescore.oversample must be finite and at least 1.0"),
    ({"model": " "}, "model is required"),
])
def test_create_index_with_options_refusals(extra, message):
    engine = _spindrel.CoreEngine()
    with pytest.raises(ValueError, match="^InvalidArgument: " + message):
        engine.create_index_with_options(json.dumps(create_options(**extra)))
    with pytest.raises(ValueError, match="index not found"):
        engine.index_options("docs")


def test_create_index_with_options_round_trips_what_was_given():
    engine = _spindrel.CoreEngine()
    options = create_options(rescore={"mode": "original"}, ann={"algorithm": "cluster",
                                                                "nprobe": 3}, unknown=[1])
    engine.create_index_with_options(json.dumps(options))
    written = json.loads(engine.index_options("docs"))
    assert written["rescore"] == {"mode": "original"}
    assert written["ann"] == {"algorithm": "cluster", "nprobe": 3}
    assert "unknown" not in written
    assert list(written)[-2:] == ["ann", "rescore"]


def test_create_index_with_options_json_forms():
    engine = _spindrel.CoreEngine()
    values = list(create_options().values())
    engine.create_index_with_options(json.dumps(values))
    assert json.loads(engine.index_options("docs"))["vector_dim"] == 8
    with pytest.raises(ValueError, match="invalid length"):
        engine.create_index_with_options(json.dumps(values[:10]))
    with pytest.raises(ValueError, match="duplicate field `name`"):
        engine.create_index_with_options('{"name": "a", "name": "b"}')
    with pytest.raises(ValueError, match="missing field `index_key`"):
        engine.create_index_with_options('{"index_id": "x"}')


def test_session_override_checks_come_before_the_lookup():
    engine = _spindrel.CoreEngine()
    with pytest.raises(ValueError, match="^InvalidArgument: ann_nprobe must be positive$"):
        engine.set_session_overrides("missing", 0, None)
    for bad in (0.999, math.inf, math.nan, 1e39):
        with pytest.raises(ValueError, match="rescore_oversample must be finite and at least 1.0"):
            engine.set_session_overrides("missing", None, bad)
    with pytest.raises(ValueError, match="index not found"):
        engine.set_session_overrides("missing", 1, 1.0)
    with pytest.raises(OverflowError):
        engine.set_session_overrides("missing", -1, None)
    with pytest.raises(TypeError, match="argument 'rescore_oversample'"):
        engine.set_session_overrides("missing", None, "2")


def tuned_engine():
    engine = _spindrel.CoreEngine()
    engine.create_index_with_options(json.dumps(create_options(
        ann={"algorithm": "cluster"}, rescore={"mode": "original"})))
    return engine


def test_stats_after_session_overrides():
    engine = tuned_engine()
    fill(engine, 10_000)
    assert stats(engine)["ann"] == {"clusters": 100, "nprobe_effective": 10,
                                    "cluster_resident": False}
    before = engine.index_options("docs")
    engine.set_session_overrides("docs", 2, 8)
    s = stats(engine)
    assert s["rescore"]["oversample"] == 8.0
    assert s["rescore"]["dtype"] == "float16"
    assert s["ann"]["nprobe_effective"] == 2
    assert engine.index_options("docs") == before
    engine.set_session_overrides("docs", None, None)
    s = stats(engine)
    assert s["rescore"]["oversample"] == 4.0 and s["ann"]["nprobe_effective"] == 10


def test_stats_shape():
    engine = tuned_engine()
    s = stats(engine)
    assert s["ann"] == {"clusters": 1, "nprobe_effective": 1, "cluster_resident": False}
    assert list(s["rescore"]) == ["dtype", "oversample", "sidecar_rows", "tombstones",
                                  "pending_rows", "corrupt_rows_seen", "reader_resident"]
    plain = stats(engine_with_index())
    assert list(plain)[-2:] == ["rescore", "ann"]
    assert plain["storage_schema_version"] == 1
    assert plain["raw_payload_text_present"] is False
    assert plain["native_core_version"] == "2.1.0"


def test_ann_warm():
    assert engine_with_index().ann_warm("docs") is False
    engine = tuned_engine()
    fill(engine, 1)
    assert engine.ann_warm("docs") is False
    fill(engine, 200)
    assert engine.ann_warm("docs") is True
    assert stats(engine)["ann"]["cluster_resident"] is True
    assert engine.ann_warm(index_id="docs") is True
    with pytest.raises(ValueError, match="index not found"):
        engine.ann_warm("missing")


def test_ann_warm_skips_clusters_that_would_not_prune():
    engine = _spindrel.CoreEngine()
    engine.create_index_with_options(json.dumps(create_options(
        ann={"algorithm": "cluster", "clusters": 4, "nprobe": 4})))
    fill(engine, 100)
    assert engine.ann_warm("docs") is False
    assert stats(engine)["ann"]["cluster_resident"] is False


def test_compact(tmp_path):
    engine = engine_with_index()
    assert engine.compact("docs") is None
    with pytest.raises(ValueError, match="index not found"):
        engine.compact("missing")
    reader = _spindrel.CoreEngine.open_readonly(str(tmp_path), open_options(tmp_path))
    with pytest.raises(ValueError, match="^InvalidArgument: engine is open read-only$"):
        reader.compact("docs")
