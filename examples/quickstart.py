"""A first look at the native core: versions and the scan kernels this CPU will use."""

import _spindrel


def kernel_level() -> str:
    """The scan kernel level the core picks on this CPU (same rule as the native probe)."""
    try:
        with open("/proc/cpuinfo") as info:
            flags = next((line.split(":", 1)[1].split() for line in info
                          if line.startswith("flags")), [])
    except OSError:
        flags = []
    if "avx512f" in flags and "avx512bw" in flags:
        return "avx512bw"
    if "avx2" in flags and "fma" in flags:
        return "avx2"
    return "portable"


def main() -> None:
    print(f"native core      {_spindrel.native_core_version()} "
          f"({_spindrel.native_build_profile()}, ABI {_spindrel.native_core_abi_version()})")
    print(f"storage schema   {_spindrel.storage_schema_version()}")
    print(f"scan kernels     {kernel_level()}")
    print(f"CUDA available   {_spindrel.cuda_runtime_available()}")


if __name__ == "__main__":
    main()
