"""Benchmarks against peer libraries. Run with `make bench`; never part of CI."""

import sys


def main() -> int:
    print("no benchmarks yet")
    return 0


if __name__ == "__main__":
    sys.exit(main())
