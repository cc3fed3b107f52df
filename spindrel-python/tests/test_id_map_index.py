import inspect

import numpy as np
import pytest

from _spindrel import IdMapIndex
from index_support import NOT_CONTIGUOUS, id_map_with, ids, vectors


def row_ids(index):
    return index.reconstruct_all()[0].tolist()


def test_construction_and_text_form():
    assert repr(IdMapIndex(dim=16, bit_width=2)) == \
        "spindrel.IdMapIndex(dim=16, bit_width=2, n_vectors=0)"
    lazy = IdMapIndex()
    assert (lazy.dim, lazy.bit_width, len(lazy)) == (None, 4, 0)
    assert repr(lazy) == "spindrel.IdMapIndex(dim=None, bit_width=4, n_vectors=0)"
    assert str(inspect.signature(IdMapIndex)) == "(dim=None, bit_width=4)"
    assert IdMapIndex.search.__text_signature__ == "($self, queries, k, *, allowlist=None)"
    assert str(inspect.signature(IdMapIndex.add_encoded)) == "(self, /, ids, codes, scales)"
    assert IdMapIndex.__name__ == IdMapIndex.__qualname__ == "IdMapIndex"
    assert repr(IdMapIndex) == "<class 'IdMapIndex'>"
    assert IdMapIndex.write.__doc__.startswith(
        "Serialize the index and id-map side-tables to a `.spim` file.")


@pytest.mark.parametrize("held,batch,batch_ids,message", [
    ([], (2, 8), [7, 7], "id 7 already present in index"),
    ([3], (2, 16), [4, 3], "id 3 already present in index"),
    ([], (2, 8), [1, 2, 3], "expected 2 ids, got 3"),
    ([], (2, 0), [1, 2], "vector buffer length 0 not a multiple of dim 0"),
    ([3], (1, 8), [4], "dim mismatch: index dim=16, batch dim=8"),
])
def test_add_with_ids_refuses_and_changes_nothing(held, batch, batch_ids, message):
    index, _ = id_map_with(held)
    with pytest.raises(ValueError) as info:
        index.add_with_ids(np.ones(batch, np.float32), ids(*batch_ids))
    assert info.value.args == (message,)
    assert row_ids(index) == held


@pytest.mark.parametrize("batch,message", [
    ((1, 12), "dim must be a multiple of 8, got 12"),
    ((1, 65544), "dim 65544 exceeds maximum 65536"),
])
def test_add_with_ids_refuses_a_bad_first_width(batch, message):
    index = IdMapIndex()
    with pytest.raises(ValueError) as info:
        index.add_with_ids(np.ones(batch, np.float32), ids(1))
    assert info.value.args == (message,)
    assert index.dim is None


def test_add_with_ids_refuses_bad_values():
    index = IdMapIndex()
    data = vectors(3, 8)
    data[1, 3] = -np.inf
    with pytest.raises(ValueError) as info:
        index.add_with_ids(data, ids(1, 2, 3))
    assert info.value.args == (
        "invalid input value at vector 1, coord 3: -inf "
        "(must be finite and |value| < 1e16 to avoid f32 norm overflow)",)
    assert index.dim is None and len(index) == 0


def test_add_with_ids_commits_the_dimension_of_an_empty_batch():
    index = IdMapIndex()
    index.add_with_ids(np.zeros((0, 24), np.float32), ids())
    assert (index.dim, len(index)) == (24, 0)


def test_array_layout_and_kinds():
    index = IdMapIndex(16)
    data = vectors(4, 16)
    with pytest.raises(ValueError) as info:
        index.add_with_ids(data[::2], ids(1, 2))
    assert info.value.args == (NOT_CONTIGUOUS.format("vectors"),)
    with pytest.raises(ValueError) as info:
        index.add_with_ids(data[:2], ids(1, 0, 2, 0)[::2])
    assert info.value.args == (NOT_CONTIGUOUS.format("ids"),)
    with pytest.raises(TypeError) as info:
        index.add_with_ids(data, np.arange(4))
    assert info.value.args == ("argument 'ids': 'ndarray' object cannot be cast as 'ndarray'",)
    with pytest.raises(TypeError):
        index.add_with_ids(data, [1, 2, 3, 4])
    assert len(index) == 0


def test_upsert_returns_replaced_and_appended():
    index = IdMapIndex(16)
    first = vectors(2, 16, seed=1)
    assert index.upsert_with_ids(first, ids(1, 2)) == (0, 2)
    second = vectors(2, 16, seed=2)
    assert index.upsert_with_ids(second, ids(2, 3)) == (1, 1)
    assert len(index) == 3
    assert row_ids(index) == [1, 2, 3]
    # Id 2 now holds the new vector in its old row.
    scores, found = index.search(second[:1], 1)
    assert found[0, 0] == 2


def test_upsert_refusals():
    index, _ = id_map_with([1, 2])
    for batch, batch_ids, message in [
        (vectors(2, 16), [4, 4], "id 4 already present in index"),
        (vectors(1, 8), [4], "dim mismatch: index dim=16, batch dim=8"),
        (vectors(2, 16), [4], "expected 2 ids, got 1"),
    ]:
        with pytest.raises(ValueError) as info:
            index.upsert_with_ids(batch, ids(*batch_ids))
        assert info.value.args == (message,)
    bad = vectors(2, 16)
    bad[0, 1] = np.nan
    with pytest.raises(ValueError) as info:
        index.upsert_with_ids(bad, ids(1, 5))
    assert info.value.args[0].startswith("invalid input value at vector 0, coord 1: NaN")
    assert row_ids(index) == [1, 2]
    # On an index without rows, a repeated id is refused as by add.
    with pytest.raises(ValueError) as info:
        IdMapIndex(16).upsert_with_ids(vectors(2, 16), ids(4, 4))
    assert info.value.args == ("id 4 already present in index",)


def test_remove_and_membership():
    index, _ = id_map_with([10, 20, 30])
    assert index.remove(10) is True
    assert row_ids(index) == [30, 20]
    assert index.remove(10) is False
    assert index.remove_many(ids(20, 20, 99)) == 1
    assert row_ids(index) == [30]
    assert index.contains(30) and 30 in index and 20 not in index
    assert index.contains(np.uint64(30))
    with pytest.raises(OverflowError):
        -1 in index
    with pytest.raises(TypeError):
        "30" in index
    with pytest.raises(ValueError) as info:
        index.remove_many(ids(1, 0, 2)[::2])
    assert info.value.args == (NOT_CONTIGUOUS.format("ids"),)
    index, _ = id_map_with([5, 6])
    assert index.remove_many(ids(5, 5, 9)) == 1


def test_search_maps_rows_to_ids():
    id_values = [100 + 7 * i for i in range(40)]
    index, data = id_map_with(id_values, dim=32)
    scores, found = index.search(data, 2)
    assert found.dtype == np.uint64 and scores.dtype == np.float32
    assert found.shape == (40, 2)
    assert (found[:, 0] == np.array(id_values, np.uint64)).sum() >= 38


def test_search_with_allowlist():
    index, data = id_map_with([1, 2, 3, 4])
    scores, found = index.search(data, 10, allowlist=ids(3, 3))
    assert found.shape == (4, 1) and np.all(found == 3)
    scores, found = index.search(data, 10, allowlist=ids(2, 4))
    assert found.shape == (4, 2) and set(found.ravel()) == {2, 4}
    assert index.search(np.zeros((0, 16), np.float32), 10)[0].shape == (0, 4)
    assert index.search(np.zeros((0, 16), np.float32), 10, allowlist=ids(1, 2, 2))[1].shape == (0, 2)


@pytest.mark.parametrize("allowlist,error,message", [
    (ids(), ValueError, "allowlist is empty"),
    (ids(1, 0, 2)[::2], ValueError, NOT_CONTIGUOUS.format("allowlist")),
    (ids(1, 8, 9), KeyError, "allowlist contains id(s) not present in index: [8, 9]"),
    (ids(8, 8, 1), KeyError, "allowlist contains id(s) not present in index: [8, 8]"),
    (ids(11, 12, 13, 14, 15, 16, 17), KeyError,
     "allowlist contains id(s) not present in index: [11, 12, 13, 14, 15], ..."),
    (ids(11, 12, 13, 14, 15), KeyError,
     "allowlist contains id(s) not present in index: [11, 12, 13, 14, 15]"),
    (np.array([1], np.int64), TypeError,
     "argument 'allowlist': 'ndarray' object cannot be cast as 'ndarray'"),
])
def test_search_allowlist_refusals(allowlist, error, message):
    index, data = id_map_with([1, 2])
    with pytest.raises(error) as info:
        index.search(data, 1, allowlist=allowlist)
    assert info.value.args == (message,)


def test_search_checks_queries_before_the_allowlist():
    index, data = id_map_with([1, 2])
    with pytest.raises(ValueError) as info:
        index.search(vectors(1, 8), 1, allowlist=ids())
    assert info.value.args == ("query dim 8 does not match index dim 16",)
    bad = data.copy()
    bad[1, 2] = np.inf
    with pytest.raises(ValueError) as info:
        index.search(bad, 1, allowlist=ids(99))
    assert info.value.args == (
        "invalid query value at query 1, coord 2: inf (must be finite and |value| < 1e16)",)


def test_search_on_a_lazy_index():
    scores, found = IdMapIndex().search(np.ones((3, 5), np.float32), 4)
    assert scores.shape == found.shape == (3, 0)
    assert found.dtype == np.uint64


def test_prepare():
    assert IdMapIndex().prepare() is None
    index, data = id_map_with([1, 2, 3])
    assert index.prepare() is None
