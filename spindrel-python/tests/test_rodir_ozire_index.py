import inspect
import threading

import numpy as np
import pytest

import _spindrel
from _spindrel import RodirOzireIndex
from index_support import NOT_CONTIGUOUS, vectors


def filled(n=10, dim=16, bit_width=4, seed=0):
    index = RodirOzireIndex(dim, bit_width)
    data = vectors(n, dim, seed)
    index.add(data)
    return index, data


def test_construction_and_properties():
    lazy = RodirOzireIndex()
    assert (lazy.dim, lazy.bit_width, len(lazy)) == (None, 4, 0)
    assert repr(lazy) == "spindrel.RodirOzireIndex(dim=None, bit_width=4, n_vectors=0)"
    index = RodirOzireIndex(dim=16, bit_width=2)
    assert (index.dim, index.bit_width) == (16, 2)
    index.add(vectors(3, 16))
    assert repr(index) == "spindrel.RodirOzireIndex(dim=16, bit_width=2, n_vectors=3)"
    assert len(index) == 3
    with pytest.raises(AttributeError):
        index.dim = 8
    assert RodirOzireIndex(None, 3).dim is None


def test_signatures():
    assert str(inspect.signature(RodirOzireIndex)) == "(dim=None, bit_width=4)"
    expected = {
        "add": "($self, vectors)",
        "search": "($self, queries, k, *, mask=None)",
        "write": "($self, path)",
        "prepare": "($self)",
        "swap_remove": "($self, idx)",
        "load": "($cls, path)",
    }
    for name, signature in expected.items():
        assert getattr(RodirOzireIndex, name).__text_signature__ == signature
    assert str(inspect.signature(RodirOzireIndex.search)) == "(self, /, queries, k, *, mask=None)"
    assert str(inspect.signature(RodirOzireIndex.load)) == "(path)"
    assert RodirOzireIndex.__name__ == "RodirOzireIndex"
    assert _spindrel.__all__[:2] == ["RodirOzireIndex", "IdMapIndex"]


def test_add_commits_a_lazy_dimension_even_without_rows():
    index = RodirOzireIndex()
    index.add(np.zeros((0, 16), np.float32))
    assert (index.dim, len(index)) == (16, 0)
    with pytest.raises(ValueError) as info:
        index.add(vectors(2, 8))
    assert info.value.args == ("dim mismatch: index dim=16, batch dim=8",)


@pytest.mark.parametrize("shape,message", [
    ((3, 12), "dim must be a multiple of 8, got 12"),
    ((2, 0), "dim must be a multiple of 8, got 0"),
    ((1, 65544), "dim 65544 exceeds maximum 65536"),
])
def test_add_refuses_a_bad_first_width(shape, message):
    index = RodirOzireIndex()
    with pytest.raises(ValueError) as info:
        index.add(np.ones(shape, np.float32))
    assert info.value.args == (message,)
    assert index.dim is None and len(index) == 0


@pytest.mark.parametrize("bad,shown", [
    (np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf"), (1e16, "10000000000000000"),
    (-3e20, "-300000000000000000000"),
])
def test_add_refuses_bad_values_and_adds_nothing(bad, shown):
    for index in (RodirOzireIndex(), RodirOzireIndex(16)):
        data = vectors(4, 16)
        data[2, 5] = bad
        with pytest.raises(ValueError) as info:
            index.add(data)
        assert info.value.args == (
            f"invalid input value at vector 2, coord 5: {shown} "
            "(must be finite and |value| < 1e16 to avoid f32 norm overflow)",)
        assert len(index) == 0
    assert RodirOzireIndex().dim is None


def test_add_refuses_non_contiguous_and_wrong_kinds():
    index, _ = filled(4)
    data = vectors(8, 16)
    with pytest.raises(ValueError) as info:
        index.add(data[::2])
    assert info.value.args == (NOT_CONTIGUOUS.format("vectors"),)
    with pytest.raises(ValueError):
        index.add(np.asfortranarray(data))
    # Without rows or columns, layout does not matter.
    index.add(np.zeros((16, 0), np.float32).T[:0])
    for wrong in (data.astype(np.float64), data[0], data.tolist(), data.reshape(8, 16, 1)):
        with pytest.raises(TypeError) as info:
            index.add(wrong)
        given = type(wrong).__qualname__
        assert info.value.args == (
            f"argument 'vectors': '{given}' object cannot be cast as 'ndarray'",)
    assert len(index) == 4


def test_search_finds_each_vector_first():
    index, data = filled(50, 64, seed=1)
    scores, rows = index.search(data, 3)
    assert scores.dtype == np.float32 and rows.dtype == np.int64
    assert scores.shape == rows.shape == (50, 3)
    assert scores.flags.c_contiguous and rows.flags.c_contiguous and scores.flags.writeable
    assert (rows[:, 0] == np.arange(50)).sum() >= 48
    assert np.all(np.diff(scores, axis=1) <= 0)


@pytest.mark.parametrize("dim", [128, 768])
def test_a_querys_results_do_not_depend_on_its_batch(dim):
    # The rotation's matrix product summed differently with the number of
    # queries in it: a query's scores moved with the size of its batch.
    index, _ = filled(300, dim, seed=2)
    queries = vectors(12, dim, seed=3)
    alone = [index.search(queries[q:q + 1], 20) for q in range(12)]
    for size in (2, 5, 12):
        scores, rows = index.search(queries[:size], 20)
        for q in range(size):
            assert np.array_equal(scores[q], alone[q][0][0]), (size, q)
            assert np.array_equal(rows[q], alone[q][1][0]), (size, q)


@pytest.mark.parametrize("rows,k,expected_k", [(10, 0, 0), (0, 5, 0), (3, 5, 3), (10, 4, 4)])
def test_search_effective_k(rows, k, expected_k):
    index = RodirOzireIndex(16)
    index.add(vectors(rows, 16))
    scores, found = index.search(vectors(2, 16, seed=9), k)
    assert scores.shape == found.shape == (2, expected_k)


def test_search_on_a_lazy_index_accepts_any_width():
    scores, rows = RodirOzireIndex().search(np.ones((2, 5), np.float32), 3)
    assert scores.shape == rows.shape == (2, 0)
    assert scores.dtype == np.float32 and rows.dtype == np.int64
    # One element: any strides are contiguous.
    single = np.ones((1, 3), np.float32)[:, ::3]
    assert RodirOzireIndex().search(single, 1)[0].shape == (1, 0)


def test_search_refusals():
    index, _ = filled(10)
    queries = vectors(2, 16, seed=3)
    cases = [
        (lambda: index.search(vectors(2, 8), 1), ValueError, "query dim 8 does not match index dim 16"),
        (lambda: index.search(np.asfortranarray(vectors(2, 16)), 1), ValueError,
         NOT_CONTIGUOUS.format("queries")),
        (lambda: index.search(queries, 1, mask=np.ones(9, bool)), ValueError,
         "mask length 9 does not match index size 10"),
        (lambda: index.search(queries, 1, mask=np.ones(20, bool)[::2]), ValueError,
         NOT_CONTIGUOUS.format("mask")),
        (lambda: index.search(queries, 1, mask=np.ones(10, np.uint8)), TypeError,
         "argument 'mask': 'ndarray' object cannot be cast as 'ndarray'"),
        (lambda: index.search(queries, 1, mask=[True] * 10), TypeError,
         "argument 'mask': 'list' object cannot be cast as 'ndarray'"),
        (lambda: index.search(queries, -1), OverflowError, None),
        (lambda: index.search(queries, 1.5), TypeError,
         "argument 'k': 'float' object cannot be interpreted as an integer"),
        (lambda: index.search(queries, 1, np.ones(10, bool)), TypeError,
         "RodirOzireIndex.search() takes 2 positional arguments but 3 were given"),
        (lambda: index.search(queries), TypeError,
         "RodirOzireIndex.search() missing 1 required positional argument: 'k'"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert info.value.args == (message,)


def test_search_refuses_bad_query_values():
    index, _ = filled(4)
    queries = vectors(3, 16)
    queries[1, 7] = np.nan
    queries[2, 0] = np.inf
    with pytest.raises(ValueError) as info:
        index.search(queries, 2)
    assert info.value.args == (
        "invalid query value at query 1, coord 7: NaN (must be finite and |value| < 1e16)",)


def test_search_with_a_mask_returns_only_admitted_rows():
    index, data = filled(10)
    mask = np.zeros(10, bool)
    mask[[1, 4, 8]] = True
    scores, rows = index.search(data[:4], 5, mask=mask)
    assert scores.shape == rows.shape == (4, 3)
    assert set(rows.ravel()) <= {1, 4, 8}
    assert index.search(data[:4], 5, mask=None)[0].shape == (4, 5)


def test_masked_scans_count_skipped_blocks():
    index, data = filled(96, 16)
    mask = np.zeros(96, bool)
    mask[:4] = True
    _spindrel.reset_blocks_skipped_by_mask()
    index.search(data[:1], 2, mask=mask)
    assert _spindrel.blocks_skipped_by_mask() >= 2


def test_swap_remove():
    index, data = filled(5)
    before_scores, before_rows = index.search(data[4:5], 1)
    assert before_rows[0, 0] == 4
    assert index.swap_remove(0) == 4
    assert len(index) == 4
    scores, rows = index.search(data[4:5], 1)
    assert rows[0, 0] == 0 and scores[0, 0] == before_scores[0, 0]

    index, _ = filled(5)
    assert index.swap_remove(4) == 4
    index, _ = filled(5)
    with pytest.raises(IndexError) as info:
        index.swap_remove(5)
    assert info.value.args == ("index 5 out of range for index of length 5",)
    with pytest.raises(OverflowError):
        index.swap_remove(-1)
    assert len(index) == 5


def test_prepare():
    assert RodirOzireIndex().prepare() is None
    index, data = filled(40)
    assert index.prepare() is None
    before = index.search(data, 2)
    index.prepare()
    after = index.search(data, 2)
    assert np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1])


def test_results_survive_the_index():
    index, data = filled(8)
    scores, rows = index.search(data, 2)
    del index
    assert scores.base is not None
    assert rows.shape == (8, 2) and np.isfinite(scores).all()


def test_reentrant_write_during_a_read_is_refused():
    index, data = filled(4)

    class SneakyK:
        def __index__(self):
            index.add(vectors(1, 16))
            return 1

    with pytest.raises(RuntimeError) as info:
        index.search(data, SneakyK())
    assert info.value.args == ("Already borrowed",)
    assert len(index) == 4


def test_any_thread_may_use_an_index():
    index, data = filled(8)
    results = []
    thread = threading.Thread(target=lambda: results.append(index.search(data, 1)))
    thread.start()
    thread.join()
    assert results[0][1].shape == (8, 1)
