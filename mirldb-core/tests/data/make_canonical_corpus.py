#!/usr/bin/env python3
"""Writes canonical_corpus.jsonl: one json.dumps(value, sort_keys=True) per line.

The C++ canonical writer must reproduce every line byte for byte after the
line is read back. Run from this directory to regenerate; the output is
deterministic (fixed seed) and checked in.
"""
import json
import math
import random
import struct
import sys

rng = random.Random(20261212)

CONTROL = "".join(chr(c) for c in range(0x20))
SPECIAL_STRINGS = [
    "",
    CONTROL,
    '\\ " / \x7f',
    "caf\u00e9 na\u00efve \u00fc\u00df",
    "\u4e2d\u6587 \u65e5\u672c\u8a9e \ud55c\uad6d\uc5b4",
    "\U0001f600\U0001f680 \U00010000 \U0010ffff",
    "\u2028\u2029\ufeff\ufffd\uffff",
    "tab\there\nnew\rline\bback\fform",
    "\x00nul\x01",
]


def f64_from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def random_double():
    while True:
        v = f64_from_bits(rng.getrandbits(64))
        if math.isfinite(v):
            return v


def special_doubles():
    out = [0.0, -0.0, 1.0, -1.0, 0.5, 100.0, 123.456, 0.1, 0.2, 0.3, 1 / 3, 2 / 3,
           0.0001, 0.00001, 1.25e-7, 1e-10, 1e15, 1e16, 1.5e16, 1e100, 9999999999999998.0,
           1e22, 1e23, 5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
           1.7976931348623157e308, 4.35, 0.1 + 0.2, 1e21, 123456789012345680.0,
           2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 63, 2.0 ** 64, -2.0 ** 63]
    for e in range(-324, 309):
        out.append(float("1e%d" % e))
        out.append(float("1.5e%d" % e) if e < 308 else 1.5e307)
        out.append(float("-7.0000000000000001e%d" % e) if e < 308 else -7e307)
    for e in range(-1074, 1024, 7):
        out.append(math.ldexp(1.0, e))
        out.append(math.ldexp(1.0, e) * (1 + rng.random()))
    for _ in range(400):
        out.append(random_double())
        out.append(rng.uniform(-1e6, 1e6))
        out.append(round(rng.uniform(-1000, 1000), rng.randint(0, 6)))
        out.append(float(struct.unpack("<f", struct.pack("<f", rng.uniform(-10, 10)))[0]))
    return [v for v in out if math.isfinite(v)]


def special_ints():
    return [0, 1, -1, 42, -7, 2 ** 53, 2 ** 53 + 1, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1,
            -(2 ** 63), -(2 ** 53) - 1, 10 ** 19, 1234567890123456789]


def random_string():
    pools = [
        lambda: chr(rng.randint(0x20, 0x7E)),
        lambda: chr(rng.randint(0x00, 0x1F)),
        lambda: chr(rng.randint(0x80, 0x7FF)),
        lambda: chr(rng.choice([rng.randint(0x800, 0xD7FF), rng.randint(0xE000, 0xFFFF)])),
        lambda: chr(rng.randint(0x10000, 0x10FFFF)),
    ]
    weights = [70, 5, 10, 10, 5]
    return "".join(rng.choices(pools, weights)[0]() for _ in range(rng.randint(0, 24)))


def random_scalar():
    kind = rng.randrange(7)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice(special_ints()) if rng.random() < 0.3 else rng.randint(-(2 ** 63), 2 ** 64 - 1)
    if kind == 3:
        return random_double()
    if kind == 4:
        return rng.uniform(-1e3, 1e3)
    return random_string()


def random_value(depth):
    if depth <= 0 or rng.random() < 0.4:
        return random_scalar()
    if rng.random() < 0.5:
        return [random_value(depth - 1) for _ in range(rng.randint(0, 5))]
    return {random_string(): random_value(depth - 1) for _ in range(rng.randint(0, 5))}


def nested(depth):
    v = {"leaf": [1, 2.5, "x\u00e9"]}
    for i in range(depth):
        v = [v] if i % 2 else {"k%d" % i: v}
    return v


def main():
    values = []
    values += [None, True, False, {}, [], {"a": {}, "b": [[]]}]
    values.append({"b": [1, 2.5, "x\u00e9"], "a": None, "c": True})
    values.append({"z": 1, "\u00e9": 2, "a": 3, "\U0001f600": 4, "\uffff": 5, "A": 6, "": 7})
    values += SPECIAL_STRINGS
    values.append({s: s for s in SPECIAL_STRINGS})
    values += special_ints()
    values += [3, 3.0, -3.0]
    values += special_doubles()
    values.append(special_doubles()[:200])
    values.append(nested(120))
    values += [random_value(6) for _ in range(300)]
    lines = [json.dumps(v, sort_keys=True) for v in values]
    for line in lines:
        assert line.isascii() and "NaN" not in line and "Infinity" not in line
    out = sys.argv[1] if len(sys.argv) > 1 else "canonical_corpus.jsonl"
    with open(out, "w", encoding="ascii", newline="\n") as f:
        for line in lines:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
