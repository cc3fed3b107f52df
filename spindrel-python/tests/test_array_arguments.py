"""Arguments are read as they stand once a call has converted them all: arrays in place, and
the values a keyword dict held even when converting another argument empties that dict."""
import array
import json
import textwrap

import numpy as np
import pytest

import _spindrel

# Each call takes an array, then converts a later argument whose `__index__`
# or `__float__` changes that array, which NumPy allows while a buffer is
# exported: `__setstate__` gives it new values in a new block, `resize` a new
# shape. The old block is freed (a large one unmapped) and refilled with
# junk. The call must answer as the same call on a copy of the array as it
# stands afterwards does.
SETUP = """
import json
import numpy as np
import _spindrel as s

dim = 64
rows = np.random.default_rng(0).standard_normal((100, dim)).astype(np.float32)
engine = s.CoreEngine()
engine.create_index("docs", dim, 4)
engine.upsert_vectors_array("docs", rows[:50], json.dumps(
    [{"document_id": f"d{i}", "metadata": {}, "text": f"word{i}"} for i in range(50)]))
index = s.IdMapIndex(dim=dim, bit_width=4)
index.add_with_ids(rows, np.arange(100, dtype=np.uint64))
junk = []

class Changes:
    def __init__(self, array, value, how):
        self.array, self.value, self.how = array, value, how
    def _change(self):
        if self.how == "resize":
            shape = self.array.shape
            self.array.resize((shape[0] * 16, *shape[1:]), refcheck=False)
        else:
            other = np.random.default_rng(1).standard_normal(self.array.shape)
            self.array.__setstate__(other.astype(np.float32).__reduce__()[2])
        junk.extend(np.full(self.array.shape, 3.0, np.float32) for _ in range(4))
    def __index__(self):
        self._change()
        return self.value
    def __float__(self):
        self._change()
        return float(self.value)

def plan(on=engine):
    return on.prepare_text_upsert("docs", json.dumps(
        [{"document_id": "t", "text": "hello", "metadata": {}}]), True, True, 900)

def run(call, array, how, value=5):
    try:
        got = call(array, Changes(array, value, how))
    except ValueError as error:
        got = ("ValueError", str(error))
    try:
        want = call(array.copy(), value)
    except ValueError as error:
        want = ("ValueError", str(error))
    print("same" if repr(got) == repr(want) else f"differs: {got!r:.200} vs {want!r:.200}")
"""

CALLS = {
    "IdMapIndex.search": """
        run(lambda q, k: index.search(q, k), np.ones((8192, dim), np.float32), HOW)
    """,
    "query_vector_array": """
        run(lambda q, k: engine.query_vector_array("docs", q, k, None),
            np.ones(dim, np.float32), HOW)
    """,
    "query_vectors_batch_array": """
        run(lambda q, k: engine.query_vectors_batch_array("docs", q, k, None),
            np.ones((8192, dim), np.float32), HOW)
    """,
    "query_multivector": """
        patches = np.ascontiguousarray(rows[50:54]).view(np.uint8).reshape(-1)
        engine.upsert_multivector("docs", rows[50:52], patches, json.dumps(
            [{"document_id": f"m{i}", "metadata": {}, "dtype": "float32", "patch_count": 2,
              "nbytes": 2 * dim * 4} for i in range(2)]))
        run(lambda q, k: engine.query_multivector("docs", q, k, None),
            np.ones((8192, dim), np.float32), HOW)
    """,
    "search_embedded_text_array": """
        text_plan = engine.prepare_query_text("word1", "hybrid")
        run(lambda q, k: engine.search_embedded_text_array("docs", text_plan, q, k, None),
            np.ones(dim, np.float32), HOW)
    """,
    "apply_text_upsert_array": """
        def apply(embeddings, elapsed):
            fresh = s.CoreEngine()
            fresh.create_index("docs", dim, 4)
            fresh.apply_text_upsert_array(plan(fresh), embeddings, elapsed)
            return fresh.get_vectors("docs", '["t"]')
        run(apply, np.full((1, dim), 0.5, np.float32), HOW)
    """,
    "build_embedded_documents_payload": """
        run(lambda e, d: s.build_embedded_documents_payload(plan(), e, d),
            np.full((1, dim), 0.5, np.float32), HOW, value=dim)
    """,
}


@pytest.mark.parametrize("how", ["setstate", "resize"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_call_reads_its_array_as_the_other_arguments_left_it(run_python, call, how):
    code = SETUP + textwrap.dedent(CALLS[call]).replace("HOW", repr(how))
    out = run_python(code)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "same", out.stdout


def test_an_object_that_only_claims_to_be_an_ndarray_is_refused_without_asking_it():
    # isinstance reads `__class__`: the object would pass, and the property,
    # run between the takes of a call's arrays, could free one of them.
    class Posing(array.array):
        asked = 0

        @property
        def __class__(self):
            type(self).asked += 1
            return np.ndarray

    engine = _spindrel.CoreEngine()
    engine.create_index("docs", 8, 4)
    index = _spindrel.IdMapIndex(dim=8, bit_width=4)
    for call in (lambda q: engine.query_vector_array("docs", q, 1, None),
                 lambda q: index.add_with_ids(np.ones((1, 8), np.float32), q)):
        with pytest.raises(TypeError, match="Posing' object cannot be cast as 'ndarray'"):
            call(Posing("f", [1.0] * 8))
    assert Posing.asked == 0


def unaligned(dtype, shape):
    """An array of `dtype` one byte into a buffer: contiguous, never aligned."""
    count = int(np.prod(shape))
    raw = np.ones(count * np.dtype(dtype).itemsize + 1, np.uint8)
    array = np.frombuffer(raw.data, dtype=dtype, offset=1, count=count).reshape(shape)
    assert array.flags["C_CONTIGUOUS"] and not array.flags["ALIGNED"]
    return array


@pytest.mark.parametrize("call, arg", [
    (lambda e, i: e.query_vector_array("docs", unaligned(np.float32, (8,)), 1, None),
     "query_vector"),
    (lambda e, i: e.query_vectors_batch_array("docs", unaligned(np.float32, (2, 8)), 1, None),
     "query_vectors"),
    (lambda e, i: e.upsert_vectors_array(
        "docs", unaligned(np.float32, (1, 8)),
        '[{"document_id": "x", "metadata": {}}]'), "vectors"),
    (lambda e, i: i.add_with_ids(np.ones((2, 8), np.float32), unaligned(np.uint64, (2,))),
     "ids"),
    (lambda e, i: i.search(unaligned(np.float32, (1, 8)), 1), "queries"),
])
def test_an_array_off_its_element_alignment_is_refused_and_nothing_is_written(call, arg):
    # Values are read in place as floats and integers: an array at an odd
    # byte offset cannot be, and a copy of it can.
    engine = _spindrel.CoreEngine()
    engine.create_index("docs", 8, 4)
    index = _spindrel.IdMapIndex(dim=8, bit_width=4)
    with pytest.raises(ValueError, match=f"argument '{arg}': array data is not aligned"):
        call(engine, index)
    assert json.loads(engine.list_documents("docs", None, None, None)) == []
    assert len(index) == 0


# operator.methodcaller hands its own keyword dict to the method, and Python
# code can reach that dict: a later argument's conversion that emptied it
# freed the arguments bound from it while the call still read them (an index
# made under another name, or a crash).
KEYWORDS_EMPTIED = r"""
import gc, json, operator
import _spindrel as s

junk = []

# An argument whose conversion empties the keyword dict the call was given.
class Emptying:
    def __init__(self, value):
        self.value, self.kwargs = value, None
    def __index__(self):
        self.kwargs.clear()
        # The freed arguments' blocks go to new objects of their sizes.
        junk.extend("".join(["Z"] * 12) for _ in range(200))
        junk.extend(bytearray(b"\xdd" * 64) for _ in range(2000))
        return self.value

def fresh(text):
    return "".join(list(text))  # a str only the keyword dict holds

def call(target, name, arguments):
    # operator.methodcaller hands its own keyword dict to the method, and
    # nothing else holds the arguments.
    caller = operator.methodcaller(name, **arguments())
    (held,) = [r for r in gc.get_referents(caller) if isinstance(r, dict)]
    for value in held.values():
        if isinstance(value, Emptying):
            value.kwargs = held
    return caller(target)

engine = s.CoreEngine()
call(engine, "create_index", lambda: dict(index_id=fresh("products_v2!"), vector_dim=Emptying(8),
                                           bit_width=4))
engine.upsert_vectors("products_v2!", json.dumps(
    [{"document_id": d, "vector": [0.5] * 8, "metadata": {"a": d}} for d in "bc"]))
hits = call(engine, "query_vector", lambda: dict(
    index_id=fresh("products_v2!"), query_vector_json=fresh("[" + ",".join(["0.5"] * 8) + "]"),
    top_k=Emptying(5), filter_json=fresh('{"a": "b"}' + " " * 40)))

class Embedder:
    dimension = 8
    def embed(self, texts, kind):
        return [[0.1] * 8 for _ in texts]

graph = s.graph.TemporalKnowledgeGraph(None, vector_dim=8, embedder=Embedder())
graph.upsert_entity("e", "t" * 30, "alpha")
found = call(graph, "semantic_entities", lambda: dict(
    embedding=[0.1] * 8, k=Emptying(3), entity_type=fresh("t" * 30)))
print(json.dumps([[hit["document_id"] for hit in json.loads(hits)["hits"]],
                  [entity["id"] for _, entity in found]]))
"""


def test_a_call_keeps_the_arguments_of_a_keyword_dict_emptied_while_it_converts(run_python):
    done = run_python(KEYWORDS_EMPTIED)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [["b"], ["e"]]
