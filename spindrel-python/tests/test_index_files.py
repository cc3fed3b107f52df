import os
import pathlib
import struct

import numpy as np
import pytest

from _spindrel import IdMapIndex, RodirOzireIndex
from index_support import vectors

LEGACY_ADVICE = (
    "Rebuild this index from the source vectors using spindrel 0.4.4 or later (no in-place "
    "migration is provided; the format version 2 changes the meaning of the per-vector scalar "
    "from ||v|| to a length-renormalization correction).")


def legacy(kind):
    return (f"this {kind} file was written by spindrel ≤ 0.4.3 (format version 1). It is "
            "incompatible with spindrel 0.4.4+ because the per-vector scalar's meaning changed. "
            + LEGACY_ADVICE)


def os_error(call):
    with pytest.raises(OSError) as info:
        call()
    assert type(info.value) is OSError
    assert len(info.value.args) == 1 and info.value.errno is None
    return info.value.args[0]


def test_lazy_index_is_an_18_byte_file(tmp_path):
    path = str(tmp_path / "lazy.sp")
    assert RodirOzireIndex(bit_width=2).write(path) is None
    with open(path, "rb") as f:
        assert f.read() == b"SPPI\x03\x02" + bytes(12)
    loaded = RodirOzireIndex.load(path)
    assert type(loaded) is RodirOzireIndex
    assert (loaded.dim, loaded.bit_width, len(loaded)) == (None, 2, 0)


def test_sp_round_trip(tmp_path):
    index = RodirOzireIndex(32, 3)
    data = vectors(30, 32)
    index.add(data)
    path = str(tmp_path / "index.sp")
    index.write(path)
    loaded = RodirOzireIndex.load(path)
    assert (loaded.dim, loaded.bit_width, len(loaded)) == (32, 3, 30)
    for a, b in zip(index.search(data, 4), loaded.search(data, 4)):
        assert np.array_equal(a, b)
    # Trailing bytes are ignored.
    with open(path, "ab") as f:
        f.write(b"trailing garbage")
    again = RodirOzireIndex.load(path)
    assert np.array_equal(again.search(data, 4)[1], index.search(data, 4)[1])


def test_spim_round_trip_keeps_ids_in_row_order(tmp_path):
    index = IdMapIndex(16, 2)
    data = vectors(5, 16)
    index.add_with_ids(data, np.array([10, 20, 30, 40, 50], np.uint64))
    index.remove(20)
    path = str(tmp_path / "index.spim")
    index.write(path)
    loaded = IdMapIndex.load(path)
    assert type(loaded) is IdMapIndex
    assert loaded.reconstruct_all()[0].tolist() == [10, 50, 30, 40]
    assert loaded.calibration_fingerprint() == index.calibration_fingerprint()
    for a, b in zip(index.search(data, 3), loaded.search(data, 3)):
        assert np.array_equal(a, b)
    with open(path, "rb") as f:
        content = f.read()
    assert content[:5] == b"SPIM\x03"
    assert struct.unpack("<4Q", content[-32:]) == (10, 50, 30, 40)
    with open(path, "ab") as f:
        f.write(b"\x00" * 11)
    assert IdMapIndex.load(path).reconstruct_all()[0].tolist() == [10, 50, 30, 40]


def write_bytes(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return str(path)


def spim_bytes(id_values):
    index = IdMapIndex(8, 2)
    index.add_with_ids(vectors(len(id_values), 8), np.array(id_values, np.uint64))
    return index


@pytest.mark.parametrize("content,message", [
    (b"SPP", "failed to fill whole buffer"),
    (b"SPPI", "failed to fill whole buffer"),
    (b"SPPI\x03\x02\x00", "failed to fill whole buffer"),
    (b"\x04abcdefgh", legacy(".sp")),
    (b"\x02", "failed to fill whole buffer"),
    (b"XXXXYYYY", "not a spindrel .sp file: wrong magic"),
    (b"\x07XXX", "not a spindrel .sp file: wrong magic"),
    (b"SPPI\x01" + bytes(9), "unsupported .sp format version: 1 (this build supports versions 2 and 3)"),
    (b"SPIM\x03\x02" + bytes(12), "not a spindrel .sp file: wrong magic"),
    (b"SPPI\x03\x05" + bytes(12), "invalid bit_width 5: must be 2, 3, or 4"),
    (b"SPPI\x03\x02" + struct.pack("<II", 12, 0) + bytes(4), "invalid dim 12: must be a multiple of 8"),
    (b"SPPI\x03\x02" + struct.pack("<II", 65544, 0) + bytes(4), "invalid dim 65544: exceeds maximum 65536"),
    (b"SPPI\x03\x02" + struct.pack("<II", 0, 2), "dim 0 (lazy sentinel) requires n_vectors 0, got 2"),
    (b"SPPI\x03\x02" + struct.pack("<III", 8, 0, 4), "invalid TQ+ n_calib 4: must be 0 or equal to dim 8"),
    (b"SPPI\x03\x02" + struct.pack("<II", 8, 3) + bytes(6) + bytes(5),
     "truncated file: expected 12 bytes, got 5"),
])
def test_sp_load_refusals(tmp_path, content, message):
    path = write_bytes(tmp_path, "bad.sp", content)
    assert os_error(lambda: RodirOzireIndex.load(path)) == message


def test_spim_load_refusals(tmp_path):
    good = tmp_path / "good.spim"
    spim_bytes([1, 2]).write(str(good))
    body = good.read_bytes()
    duplicate = body[:-16] + struct.pack("<QQ", 7, 7)
    cases = [
        (b"SPPI\x03\x02" + bytes(12), "not a SPIM file: wrong magic"),
        (b"\x02PIM", "not a SPIM file: wrong magic"),
        (b"SPIM\x01" + bytes(20), legacy(".spim")),
        (b"SPIM\x07" + bytes(20), "unsupported .spim format version: 7 (this build supports versions 2 and 3)"),
        (b"SPIM", "failed to fill whole buffer"),
        (duplicate, "duplicate ids in .spim file"),
        (body[:-8], "truncated file: expected 16 bytes, got 8"),
    ]
    for content, message in cases:
        path = write_bytes(tmp_path, "bad.spim", content)
        assert os_error(lambda: IdMapIndex.load(path)) == message


def test_version_2_files_load_with_identity_calibration(tmp_path):
    index = spim_bytes([1, 2, 3])
    path = tmp_path / "v3.spim"
    index.write(str(path))
    content = path.read_bytes()
    # Drop the calibration (n_calib and two vectors of 8 floats) and mark version 2.
    header_and_rows = content[:-(3 * 8)]
    body_end = len(header_and_rows) - (4 + 2 * 8 * 4)
    v2 = b"SPIM\x02" + header_and_rows[5:body_end] + content[-(3 * 8):]
    v2_path = write_bytes(tmp_path, "v2.spim", v2)
    loaded = IdMapIndex.load(v2_path)
    assert loaded.reconstruct_all()[0].tolist() == [1, 2, 3]
    assert loaded.calibration_fitted() is False
    rewritten = tmp_path / "again.spim"
    loaded.write(str(rewritten))
    assert rewritten.read_bytes() == content


def test_operating_system_errors(tmp_path):
    missing = str(tmp_path / "missing.sp")
    text = os.strerror(2) + " (os error 2)"
    assert os_error(lambda: RodirOzireIndex.load(missing)) == text
    assert os_error(lambda: IdMapIndex.load(missing)) == text
    directory = str(tmp_path)
    assert os_error(lambda: RodirOzireIndex().write(directory)).endswith("(os error 21)")
    assert os_error(lambda: IdMapIndex(8).write(str(tmp_path / "no" / "such.spim"))) == text


def test_paths_must_be_str(tmp_path):
    path = tmp_path / "index.sp"
    for call in (lambda: RodirOzireIndex().write(path), lambda: RodirOzireIndex.load(path),
                 lambda: IdMapIndex().write(path), lambda: IdMapIndex.load(path)):
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.args == (
            f"argument 'path': '{type(path).__qualname__}' object cannot be cast as 'str'",)
    assert not path.exists()


def test_file_is_created_with_default_permissions(tmp_path):
    path = tmp_path / "perm.sp"
    old = os.umask(0o022)
    try:
        RodirOzireIndex().write(str(path))
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == 0o644


def test_every_truncation_is_refused_and_every_byte_flip_is_survived(tmp_path):
    index = spim_bytes([3, 1, 2])
    good = tmp_path / "good.spim"
    index.write(str(good))
    content = good.read_bytes()
    path = tmp_path / "cut.spim"
    for size in range(len(content)):
        path.write_bytes(content[:size])
        with pytest.raises(OSError):
            IdMapIndex.load(str(path))
    rng = np.random.default_rng(5)
    for position in range(len(content)):
        damaged = bytearray(content)
        damaged[position] ^= int(rng.integers(1, 256))
        path.write_bytes(bytes(damaged))
        try:
            loaded = IdMapIndex.load(str(path))
        except OSError:
            continue
        # Whatever loads must be usable.
        if loaded.dim:
            loaded.search(np.ones((1, loaded.dim), np.float32), 2)
