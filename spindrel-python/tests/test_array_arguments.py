"""Arrays are read in place: nothing a call runs before it reads them may move them."""
import textwrap

import pytest

# Each call takes an array, then converts a later argument whose `__index__`
# or `__float__` resizes that array with refcheck=False, which NumPy allows
# while a buffer is exported: the old values would be freed (a 2 MiB block
# unmapped) before the call reads them. The resize must fail instead.
SETUP = """
import json
import numpy as np
import _spindrel as s

dim = 64
rows = np.random.default_rng(0).standard_normal((100, dim)).astype(np.float32)
engine = s.CoreEngine()
engine.create_index("docs", dim, 4)
engine.upsert_vectors_array("docs", rows[:3], json.dumps(
    [{"document_id": f"d{i}", "metadata": {}} for i in range(3)]))

class Resizes:
    def __init__(self, array, value):
        self.array, self.value = array, value
    def _resize(self):
        shape = self.array.shape
        self.array.resize((shape[0] * 16, *shape[1:]), refcheck=False)
    def __index__(self):
        self._resize()
        return self.value
    def __float__(self):
        self._resize()
        return float(self.value)
"""

CALLS = {
    "IdMapIndex.search": """
        index = s.IdMapIndex(dim=dim, bit_width=4)
        index.add_with_ids(rows, np.arange(100, dtype=np.uint64))
        queries = np.ones((8192, dim), np.float32)
        index.search(queries, Resizes(queries, 5))
    """,
    "query_vector_array": """
        query = np.ones(8192 * dim, np.float32)
        engine.query_vector_array("docs", query, Resizes(query, 5), None)
    """,
    "query_vectors_batch_array": """
        queries = np.ones((8192, dim), np.float32)
        engine.query_vectors_batch_array("docs", queries, Resizes(queries, 5), None)
    """,
    "query_multivector": """
        queries = np.ones((8192, dim), np.float32)
        engine.query_multivector("docs", queries, Resizes(queries, 5), None)
    """,
    "apply_text_upsert_array": """
        plan = engine.prepare_text_upsert("docs", json.dumps(
            [{"document_id": "t", "text": "hello", "metadata": {}}]), True, True, 900)
        embeddings = np.full((1, dim), 0.5, np.float32)
        engine.apply_text_upsert_array(plan, embeddings, Resizes(embeddings, 0))
    """,
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_resize_while_the_call_holds_the_array_is_refused(run_python, call):
    code = (SETUP + "try:\n" + textwrap.indent(textwrap.dedent(CALLS[call]), "    ") +
            "except ValueError as error:\n    print(error)\n")
    out = run_python(code)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "cannot resize an array that references or is referenced" in out.stdout, out.stdout
