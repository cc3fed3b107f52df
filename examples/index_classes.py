"""The quantized index classes on their own, for callers that manage their own vectors
and files: versions, the scan kernels this CPU will use, and an id-mapped quantized
index built, searched, written and loaded again."""

import os
import tempfile

import numpy as np

import _spindrel


def kernel_level() -> str:
    """The scan kernel level the core picks on this CPU: the native probe's feature sets,
    capped by SPINDREL_KERNEL ("portable", "avx2", "avx512") when it is set."""
    try:
        with open("/proc/cpuinfo") as info:
            flags = set(next((line.split(":", 1)[1].split() for line in info
                              if line.startswith("flags")), []))
    except OSError:
        flags = set()
    avx2 = {"avx2", "fma", "bmi2", "popcnt"} <= flags
    avx512 = avx2 and {"avx512f", "avx512bw", "avx512vl", "avx512dq"} <= flags
    cap = os.environ.get("SPINDREL_KERNEL")
    if avx512 and cap not in ("portable", "avx2"):
        return "avx512bw"
    if avx2 and cap != "portable":
        return "avx2"
    return "portable"


def id_map_index_demo() -> None:
    rng = np.random.default_rng(7)
    dim = 128
    vectors = rng.standard_normal((2000, dim)).astype(np.float32)
    ids = np.arange(1000, 3000, dtype=np.uint64)  # our own 64-bit ids

    index = _spindrel.IdMapIndex(dim=dim, bit_width=4)
    index.add_with_ids(vectors, ids)
    print(f"index            {index!r}, {index.bytes_per_vector()} bytes per vector")

    # Queries: slightly perturbed copies of three stored vectors.
    wanted = np.array([5, 777, 1999])
    queries = vectors[wanted] + 0.05 * rng.standard_normal((3, dim)).astype(np.float32)
    scores, found = index.search(queries, 3)
    print(f"search           top ids {found[:, 0].tolist()} (expected {ids[wanted].tolist()})")

    # Only ids in the allowlist may be returned.
    allowlist = np.array([1005, 1010, 2777, 2999], dtype=np.uint64)
    _, allowed = index.search(queries, 2, allowlist=allowlist)
    print(f"allowlist        {allowed.tolist()}")

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "vectors.spim")
        index.write(path)
        loaded = _spindrel.IdMapIndex.load(path)
        again_scores, again = loaded.search(queries, 3)
        same = np.array_equal(again, found) and np.array_equal(again_scores, scores)
        print(f"write and load   {os.path.getsize(path)} bytes, {len(loaded)} ids, "
              f"same results: {same}")


def main() -> None:
    print(f"native core      {_spindrel.native_core_version()} "
          f"({_spindrel.native_build_profile()}, ABI {_spindrel.native_core_abi_version()})")
    print(f"storage schema   {_spindrel.storage_schema_version()}")
    print(f"scan kernels     {kernel_level()}")
    print(f"CUDA available   {_spindrel.cuda_runtime_available()}")
    id_map_index_demo()


if __name__ == "__main__":
    main()
