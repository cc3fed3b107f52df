"""Helpers shared by the RodirOzireIndex and IdMapIndex tests."""

import numpy as np

from _spindrel import IdMapIndex

NOT_CONTIGUOUS = "{}; must be C-contiguous; call np.ascontiguousarray(...) first"


def vectors(n, dim, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def ids(*values):
    return np.array(values, dtype=np.uint64)


def id_map_with(id_values, dim=16, bit_width=4, seed=0):
    """An IdMapIndex holding one random row per id; returns it and the rows."""
    index = IdMapIndex(dim, bit_width)
    data = vectors(len(id_values), dim, seed)
    index.add_with_ids(data, ids(*id_values))
    return index, data
