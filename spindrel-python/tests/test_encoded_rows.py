import numpy as np
import pytest

from _spindrel import IdMapIndex
from index_support import NOT_CONTIGUOUS, id_map_with, ids, vectors


def test_export_encoded_shapes_and_errors():
    codes, scales = IdMapIndex(16, 4).export_encoded(ids())
    assert codes.shape == (0, 8) and codes.dtype == np.uint8
    assert scales.shape == (0,) and scales.dtype == np.float32
    with pytest.raises(ValueError) as info:
        IdMapIndex().export_encoded(ids())
    assert info.value.args == ("index dim is not committed yet (no vectors added)",)
    index, _ = id_map_with([1, 2])
    with pytest.raises(KeyError) as info:
        index.export_encoded(ids(1, 99))
    assert info.value.args == ("id 99 is not present in the index",)
    with pytest.raises(ValueError) as info:
        index.export_encoded(ids(1, 0, 2)[::2])
    assert info.value.args == (NOT_CONTIGUOUS.format("ids"),)
    codes, scales = index.export_encoded(ids(2, 1))
    assert codes.shape == (2, 8) and scales.shape == (2,)


def test_rows_move_between_indexes_without_reencoding():
    source, data = id_map_with([1, 2, 3, 4], dim=32)
    moved = ids(3, 1, 4)
    codes, scales = source.export_encoded(moved)
    target = IdMapIndex(32, 4)
    assert target.add_encoded(moved, codes, scales) == (0, 3)
    again_codes, again_scales = target.export_encoded(moved)
    assert np.array_equal(again_codes, codes) and np.array_equal(again_scales, scales)
    assert target.add_encoded(moved, codes, scales) == (3, 0)
    assert len(target) == 3
    assert np.array_equal(target.reconstruct_rows(moved), source.reconstruct_rows(moved))
    # Only the total byte count of the codes matters.
    other = IdMapIndex(32, 4)
    assert other.add_encoded(moved, np.ascontiguousarray(codes.reshape(6, 8)), scales) == (0, 3)
    assert np.array_equal(other.export_encoded(moved)[0], codes)


def test_add_encoded_refusals_change_nothing():
    index, _ = id_map_with([1])
    codes, scales = index.export_encoded(ids(1))
    three_codes = np.ascontiguousarray(np.repeat(codes, 3, axis=0))
    three_scales = np.repeat(scales, 3)
    nan_second = three_scales.copy()
    nan_second[1] = np.nan
    cases = [
        (ids(5, 5), three_codes[:2], three_scales[:2], "id 5 appears more than once in this call"),
        (ids(5, 6, 7), three_codes, three_scales[:2], "scales count mismatch: expected 3, got 2"),
        (ids(5, 6, 7), three_codes, nan_second, "scale at row 1 is not finite: NaN"),
        (ids(5, 6), three_codes, three_scales[:2], "codes length mismatch: expected 16 bytes, got 24"),
    ]
    for id_array, code_array, scale_array, message in cases:
        with pytest.raises(ValueError) as info:
            index.add_encoded(id_array, code_array, scale_array)
        assert info.value.args == (message,)
    assert len(index) == 1
    with pytest.raises(ValueError) as info:
        IdMapIndex().add_encoded(ids(1, 2), np.zeros((1, 1), np.uint8), np.zeros(5, np.float32))
    assert info.value.args == ("index dim is not committed yet (no vectors added)",)


@pytest.mark.parametrize("which", ["ids", "codes", "scales"])
def test_add_encoded_layout_and_kinds(which):
    index, _ = id_map_with([1, 2])
    codes, scales = index.export_encoded(ids(1, 2))
    arrays = {"ids": ids(7, 8), "codes": codes, "scales": scales}
    strided = {
        "ids": ids(7, 0, 8)[::2],
        "codes": np.repeat(codes, 2, axis=0)[::2],
        "scales": np.repeat(scales, 2)[::2],
    }
    wrong = {"ids": np.array([7, 8]), "codes": codes.astype(np.int8), "scales": scales.astype(np.float64)}
    with pytest.raises(ValueError) as info:
        index.add_encoded(**{**arrays, which: strided[which]})
    assert info.value.args == (NOT_CONTIGUOUS.format(which),)
    with pytest.raises(TypeError) as info:
        index.add_encoded(**{**arrays, which: wrong[which]})
    assert info.value.args == (f"argument '{which}': 'ndarray' object cannot be cast as 'ndarray'",)
    assert len(index) == 2


def test_reconstruction_matches_search_scores():
    index, data = id_map_with(list(range(20)), dim=64, seed=4)
    rotation = index.rotation_matrix()
    assert rotation.shape == (64, 64) and rotation.dtype == np.float32
    rows = index.reconstruct_rows(ids(*range(20)))
    assert rows.shape == (20, 64) and rows.dtype == np.float32
    queries = vectors(3, 64, seed=5)
    scores, found = index.search(queries, 5)
    expected = (queries @ rotation.T) @ rows.T
    for q in range(3):
        for place in range(5):
            exact = expected[q, int(found[q, place])]
            assert abs(scores[q, place] - exact) <= 0.05 * np.abs(expected[q]).max() + 1e-3
    all_ids, all_rows = index.reconstruct_all()
    assert all_ids.dtype == np.uint64 and all_ids.tolist() == list(range(20))
    assert np.array_equal(all_rows, rows)
    # The returned rotation is a copy.
    rotation[:] = 0
    assert np.abs(index.rotation_matrix()).sum() > 0


def test_reconstruct_rows_errors():
    with pytest.raises(ValueError) as info:
        IdMapIndex().reconstruct_rows(ids(1))
    assert info.value.args == ("index dim is not committed yet (no vectors added)",)
    index, _ = id_map_with([1, 2])
    with pytest.raises(KeyError) as info:
        index.reconstruct_rows(ids(2, 5, 6))
    assert info.value.args == ("id 5 is not present in the index",)


def test_lazy_index_accessors():
    lazy = IdMapIndex()
    all_ids, rows = lazy.reconstruct_all()
    assert all_ids.shape == (0,) and all_ids.dtype == np.uint64
    assert rows.shape == (0, 0) and rows.dtype == np.float32
    assert lazy.rotation_matrix() is None
    assert lazy.bytes_per_vector() is None
    assert lazy.calibration_fitted() is False


@pytest.mark.parametrize("dim,bit_width,expected", [(384, 4, 192), (384, 3, 144), (8, 2, 2)])
def test_bytes_per_vector(dim, bit_width, expected):
    assert IdMapIndex(dim, bit_width).bytes_per_vector() == expected


def test_calibration():
    index = IdMapIndex(16)
    assert index.calibration_fitted() is False
    index.add_with_ids(vectors(10, 16), ids(*range(10)))
    assert index.calibration_fitted() is False
    assert IdMapIndex(16).calibration_fingerprint() == IdMapIndex(16).calibration_fingerprint()
    assert IdMapIndex(16, 2).calibration_fingerprint() != IdMapIndex(16).calibration_fingerprint()
    assert IdMapIndex().calibration_fingerprint() == 0x0c35039535423be1
    assert IdMapIndex(8, 2).calibration_fingerprint() == 0x3e065c0c0f86baaf
    fitted = IdMapIndex(16)
    fitted.add_with_ids(vectors(1000, 16), ids(*range(1000)))
    assert fitted.calibration_fitted() is True
    assert fitted.calibration_fingerprint() != IdMapIndex(16).calibration_fingerprint()
