"""Index files are replaced whole or not at all, and only regular files are
read or replaced."""

import os
import textwrap

import numpy as np

from _spindrel import IdMapIndex, RodirOzireIndex
from index_support import vectors


def test_a_failed_write_keeps_the_file_it_was_loaded_from(tmp_path, run_python):
    path = tmp_path / "index.spim"
    small = IdMapIndex(64, 4)
    small.add_with_ids(vectors(10, 64), np.arange(1, 11, dtype=np.uint64))
    small.write(str(path))
    before = path.read_bytes()
    # The child loads the file, grows the index past the file-size limit and
    # writes it back to where it came from (the interpreter ignores SIGXFSZ,
    # so the write fails with EFBIG instead of killing the child).
    code = textwrap.dedent(f"""
        import resource, sys
        import numpy as np
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from _spindrel import IdMapIndex
        from index_support import vectors
        path = {str(path)!r}
        index = IdMapIndex.load(path)
        index.add_with_ids(vectors(2000, 64), np.arange(100, 2100, dtype=np.uint64))
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            index.write(path)
        except OSError as error:
            print(error.args[0])
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == os.strerror(27) + " (os error 27)"
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["index.spim"]
    assert IdMapIndex.load(str(path)).reconstruct_all()[0].tolist() == list(range(1, 11))


def test_rewriting_in_place_and_replacing_keep_one_file(tmp_path):
    path = str(tmp_path / "index.sp")
    index = RodirOzireIndex(16, 3)
    index.add(vectors(5, 16))
    index.write(path)
    loaded = RodirOzireIndex.load(path)
    loaded.add(vectors(3, 16))
    loaded.write(path)
    assert len(RodirOzireIndex.load(path)) == 8
    assert os.listdir(tmp_path) == ["index.sp"]


def test_named_pipes_are_refused_without_blocking(tmp_path, run_python):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # In a child with a deadline: a blocking open would otherwise hang the suite.
    code = textwrap.dedent(f"""
        from _spindrel import IdMapIndex, RodirOzireIndex
        path = {str(fifo)!r}
        for call in (lambda: RodirOzireIndex.load(path), lambda: IdMapIndex.load(path),
                     lambda: RodirOzireIndex(8, 2).write(path),
                     lambda: IdMapIndex(8, 2).write(path)):
            try:
                call()
                print("accepted")
            except OSError as error:
                print(error.args[0])
    """)
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["not a regular file"] * 4
    assert os.listdir(tmp_path) == ["pipe"]


def test_an_empty_path_is_a_missing_file(tmp_path):
    text = os.strerror(2) + " (os error 2)"
    for call in (lambda: RodirOzireIndex(8, 2).write(""), lambda: IdMapIndex.load("")):
        try:
            call()
        except OSError as error:
            assert error.args == (text,)
        else:
            raise AssertionError("accepted an empty path")
