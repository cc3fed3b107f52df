"""What both index classes share: construction and its refusals, and the
refusal of re-entrant use (readers may overlap, a writer may not overlap
anything)."""

import pytest

from _spindrel import IdMapIndex, RodirOzireIndex
from index_support import id_map_with, ids, vectors

CLASSES = [RodirOzireIndex, IdMapIndex]


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("kwargs,message", [
    (dict(dim=8, bit_width=5), "bit_width must be 2, 3, or 4, got 5"),
    (dict(bit_width=1), "bit_width must be 2, 3, or 4, got 1"),
    (dict(dim=0), "dim must be a positive multiple of 8, got 0"),
    (dict(dim=12), "dim must be a positive multiple of 8, got 12"),
    (dict(dim=20), "dim must be a positive multiple of 8, got 20"),
    (dict(dim=65544), "dim 65544 exceeds maximum 65536"),
])
def test_constructor_refuses(cls, kwargs, message):
    with pytest.raises(ValueError) as info:
        cls(**kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("args,kwargs,error", [
    ((-1,), {}, OverflowError),
    (("8",), {}, TypeError),
    ((8, 4, 1), {}, TypeError),
    ((), dict(dims=8), TypeError),
    ((8,), dict(dim=8), TypeError),
])
def test_constructor_argument_errors(cls, args, kwargs, error):
    with pytest.raises(error):
        cls(*args, **kwargs)


class CallsBack:
    """An integer argument whose conversion first calls back into the index."""

    def __init__(self, value, callback):
        self.value, self.callback = value, callback

    def __index__(self):
        self.callback()
        return self.value


def id_map():
    return id_map_with([1, 2, 3])[0]


def rodir_ozire():
    index = RodirOzireIndex(16)
    index.add(vectors(3, 16))
    return index


WRITE_DURING_READ = "Already borrowed"
READ_DURING_WRITE = "Already mutably borrowed"


@pytest.mark.parametrize("make,call,callback,message", [
    (id_map, lambda index, k: index.search(vectors(1, 16), k),
     lambda index: index.remove(1), WRITE_DURING_READ),
    (id_map, lambda index, key: key in index,
     lambda index: index.upsert_with_ids(vectors(1, 16), ids(9)), WRITE_DURING_READ),
    (id_map, lambda index, key: index.contains(key),
     lambda index: index.remove_many(ids(1)), WRITE_DURING_READ),
    (id_map, lambda index, key: index.remove(key), lambda index: len(index), READ_DURING_WRITE),
    (id_map, lambda index, key: index.remove(key),
     lambda index: index.bytes_per_vector(), READ_DURING_WRITE),
    (rodir_ozire, lambda index, idx: index.swap_remove(idx), lambda index: repr(index),
     READ_DURING_WRITE),
    (rodir_ozire, lambda index, idx: index.swap_remove(idx), lambda index: index.dim,
     READ_DURING_WRITE),
    (rodir_ozire, lambda index, idx: index.swap_remove(idx), lambda index: index.prepare(),
     READ_DURING_WRITE),
])
def test_reentrant_use_is_refused_and_changes_nothing(make, call, callback, message):
    index = make()
    with pytest.raises(RuntimeError) as info:
        call(index, CallsBack(1, lambda: callback(index)))
    assert info.value.args == (message,)
    assert len(index) == 3


@pytest.mark.parametrize("value, ignored", [
    ("avx512bw", True), ("Portable", True), ("", False),
    ("portable", False), ("avx2", False), ("avx512", False),
])
def test_a_kernel_switch_it_does_not_know_is_said_to_be_ignored(run_python, value, ignored):
    # Someone forcing a kernel to reproduce a result must learn that it was not forced.
    result = run_python(
        "import numpy as np, _spindrel\n"
        "index = _spindrel.RodirOzireIndex(dim=8)\n"
        "index.add(np.ones((2, 8), np.float32))\n"
        "print(index.search(np.ones((1, 8), np.float32), 1)[1][0][0])\n",
        env={"SPINDREL_KERNEL": value})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"
    assert ("is none of portable, avx2, avx512; ignored" in result.stderr) == ignored
