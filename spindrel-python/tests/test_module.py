import importlib
import inspect
import pathlib
import sys

import pytest

import _spindrel


CONSTANTS = [
    ("native_core_version", "2.1.0", str),
    ("native_core_abi_version", 8, int),
    ("storage_schema_version", 1, int),
]

FUNCTIONS = [
    "blocks_skipped_by_mask",
    "reset_blocks_skipped_by_mask",
    "native_core_version",
    "native_build_profile",
    "native_core_abi_version",
    "storage_schema_version",
    "cuda_runtime_available",
]


def test_reimport_yields_the_same_module_object():
    again = importlib.import_module("_spindrel")
    assert again is _spindrel
    del sys.modules["_spindrel"]
    try:
        fresh = importlib.import_module("_spindrel")
        assert fresh is _spindrel
    finally:
        sys.modules["_spindrel"] = _spindrel


@pytest.mark.parametrize("name,value,kind", CONSTANTS)
def test_constant_functions(name, value, kind):
    result = getattr(_spindrel, name)()
    assert type(result) is kind
    assert result == value


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_take_no_arguments(name):
    function = getattr(_spindrel, name)
    assert str(inspect.signature(function)) == "()"
    assert function.__module__ == "_spindrel"
    with pytest.raises(TypeError):
        function(1)
    with pytest.raises(TypeError):
        function(x=1)


def build_type_of_this_module():
    """CMAKE_BUILD_TYPE of the build tree the module was loaded from, if any."""
    directory = pathlib.Path(_spindrel.__file__).resolve().parent
    for candidate in [directory, *directory.parents]:
        cache = candidate / "CMakeCache.txt"
        if cache.is_file():
            for line in cache.read_text().splitlines():
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1]
            return ""
    return None


def test_build_profile_is_the_one_the_module_was_built_with():
    profile = _spindrel.native_build_profile()
    assert profile in ("release", "debug")
    build_type = build_type_of_this_module()
    if build_type is None:
        pytest.skip("the module was not loaded from a build tree")
    # Only a build type without optimisation gives unoptimised kernels.
    assert profile == ("debug" if build_type in ("", "Debug") else "release")


def test_docstrings():
    assert _spindrel.blocks_skipped_by_mask.__doc__.startswith(
        "Returns the process-global count of SIMD blocks skipped by the mask path.")
    assert _spindrel.reset_blocks_skipped_by_mask.__doc__.startswith(
        "Resets the process-global SIMD mask block-skip counter used for benchmarking.")
    assert "100 times slower" in _spindrel.native_build_profile.__doc__
    assert _spindrel.native_core_version.__doc__ is None


def test_skipped_block_counter_reads_and_resets():
    _spindrel.reset_blocks_skipped_by_mask()
    assert _spindrel.blocks_skipped_by_mask() == 0
    assert _spindrel.reset_blocks_skipped_by_mask() is None


def test_cuda_probe_is_a_stable_bool():
    first = _spindrel.cuda_runtime_available()
    assert first in (True, False)
    assert _spindrel.cuda_runtime_available() is first


def test_all_lists_registered_names_in_order():
    names = _spindrel.__all__
    assert isinstance(names, list)
    functions = [n for n in names if n in FUNCTIONS]
    assert functions == FUNCTIONS
    for name in names:
        assert hasattr(_spindrel, name)


def test_module_metadata():
    assert _spindrel.__name__ == "_spindrel"
    assert _spindrel.__doc__ == ""
    assert _spindrel.__file__.endswith(".abi3.so")


def test_sub_interpreter_is_refused(run_python):
    result = run_python(
        "import _spindrel, _testcapi\n"
        "code = '''\n"
        "try:\n"
        "    import _spindrel\n"
        "except ImportError as e:\n"
        "    assert 'sub-interpreter' in str(e), e\n"
        "else:\n"
        "    raise SystemExit('imported in a sub-interpreter')\n"
        "'''\n"
        "assert _testcapi.run_in_subinterp(code) == 0\n"
        "assert _spindrel.native_core_version() == '2.1.0'\n"
        "print('ok')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_concurrent_first_imports_get_one_module(run_python):
    result = run_python(
        "import threading, importlib\n"
        "modules = []\n"
        "threads = [threading.Thread(target=lambda: modules.append(importlib.import_module('_spindrel')))"
        " for _ in range(8)]\n"
        "[t.start() for t in threads]; [t.join() for t in threads]\n"
        "assert len(modules) == 8 and all(m is modules[0] for m in modules)\n"
        "print('ok')\n")
    assert result.returncode == 0, result.stderr


def test_import_does_not_warn(run_python):
    result = run_python("import _spindrel; print(_spindrel.RodirOzireIndex.__module__)",
                        env={"PYTHONWARNINGS": "error"})
    assert result.returncode == 0, result.stderr


# A `__new__` assigned from Python reaches object.__new__, whose instance
# would carry no native part: each class must refuse to make one. A child
# runs it, since the classes stay changed.
NEW_OVERRIDE_CHILD = """
import _spindrel
classes = [_spindrel.CoreEngine, _spindrel.CoreAppender, _spindrel.CoreCheckpointer,
           _spindrel.IdMapIndex, _spindrel.RodirOzireIndex,
           _spindrel.graph.TemporalKnowledgeGraph]
for cls in classes:
    cls.__new__ = staticmethod(lambda cls, *args, **kwargs: object.__new__(cls))
    try:
        made = cls(8)
    except TypeError as error:
        print(cls.__name__, error)
    else:
        print(cls.__name__, "made", type(made).__name__)
"""


def test_a_class_whose_new_is_replaced_makes_no_instance(run_python):
    result = run_python(NEW_OVERRIDE_CHILD)
    assert result.returncode == 0, result.stderr
    names = ["CoreEngine", "CoreAppender", "CoreCheckpointer", "IdMapIndex", "RodirOzireIndex",
             "TemporalKnowledgeGraph"]
    assert result.stdout.splitlines() == [
        f"{name} cannot create '{name}' instances this way" for name in names]
