"""One adapter per index under test: build, save, load, search.

Every adapter takes unit-length float32 rows and ranks by inner product, and
returns int64 row numbers. `threads` is 1 for single-thread runs and 0 for all
cores; the worker process also restricts its CPU affinity for single-thread
runs, which is the only knob our library's process-wide pool has.
"""

from __future__ import annotations

import numpy as np

HNSW_M = 16
HNSW_EF_CONSTRUCTION = 128
HNSW_EF_SEARCH = 128

# The settings swept to bring every index to the same recall, cheapest first.
# Quantized indexes: candidates taken from the index and re-ranked exactly with the
# float rows (the same re-ranking code for every library). Graphs: search breadth.
RERANK_DEPTHS = (10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100, 130, 160, 200, 250, 320, 400, 500,
                 640, 800, 1000, 1280)
EF_VALUES = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024)


class Adapter:
    name = ""
    family = ""  # "ours", "exact", "quantized" or "graph"
    bits = None  # nominal bits per coordinate of the codes, where that applies
    # How recall is traded for speed: "rerank" (depth of exact re-ranking), "ef"
    # (graph search breadth, set_ef) or "exact" (nothing to trade).
    tuning = "rerank"
    # Graphs over quantized vectors rank approximately even when the search finds the
    # true neighbours: they return this many, re-ranked exactly like the flat indexes.
    graph_rerank_depth = None

    def settings(self) -> tuple:
        return {"rerank": RERANK_DEPTHS, "ef": EF_VALUES, "exact": (None,)}[self.tuning]

    def set_ef(self, ef: int) -> None:
        raise NotImplementedError

    def __init__(self, dim: int, threads: int):
        self.dim = dim
        self.threads = threads

    def build(self, base: np.ndarray) -> None:
        raise NotImplementedError

    def build_chunks(self, chunks) -> None:
        """Builds from an iterator of row blocks; only the flat indexes need it."""
        raise NotImplementedError

    def save(self, path: str) -> None:
        raise NotImplementedError

    def load(self, path: str) -> None:
        raise NotImplementedError

    def search(self, queries: np.ndarray, k: int) -> np.ndarray:
        raise NotImplementedError

    def bytes_per_vector(self) -> float:
        raise NotImplementedError


class Ours(Adapter):
    family = "ours"

    def __init__(self, dim, threads, bits):
        super().__init__(dim, threads)
        self.bits = bits
        self.name = f"ours-{bits}bit"
        self.index = None

    def build(self, base):
        import _spindrel
        self.index = _spindrel.IdMapIndex(dim=self.dim, bit_width=self.bits)
        self.index.add_with_ids(base, np.arange(len(base), dtype=np.uint64))
        self.index.prepare()

    def build_chunks(self, chunks):
        import _spindrel
        self.index = _spindrel.IdMapIndex(dim=self.dim, bit_width=self.bits)
        start = 0
        for block in chunks:
            self.index.add_with_ids(block, np.arange(start, start + len(block), dtype=np.uint64))
            start += len(block)
        self.index.prepare()

    def save(self, path):
        self.index.write(path)

    def load(self, path):
        import _spindrel
        self.index = _spindrel.IdMapIndex.load(path)
        self.index.prepare()

    def search(self, queries, k):
        _, ids = self.index.search(queries, k)
        return ids.view(np.int64)

    def bytes_per_vector(self):
        # Codes plus the one float32 scalar per row.
        return self.index.bytes_per_vector() + 4


class _Faiss(Adapter):
    def __init__(self, dim, threads):
        super().__init__(dim, threads)
        import faiss
        self.faiss = faiss
        if threads == 1:
            faiss.omp_set_num_threads(1)
        self.index = None

    def make(self):
        raise NotImplementedError

    def build(self, base):
        self.index = self.make()
        if not self.index.is_trained:
            # Rows come in random order, so a leading slice is a fair sample,
            # and a slice of the mapped file costs the worker no memory of its own.
            self.index.train(base[:100_000])
        self.index.add(base)

    def build_chunks(self, chunks):
        self.index = self.make()
        for block in chunks:
            if not self.index.is_trained:
                self.index.train(block[:100_000])
            self.index.add(block)

    def save(self, path):
        self.faiss.write_index(self.index, path)

    def load(self, path):
        self.index = self.faiss.read_index(path)

    def search(self, queries, k):
        return self.index.search(queries, k)[1]

    def bytes_per_vector(self):
        return float(self.index.sa_code_size())


class FaissFlat(_Faiss):
    name = "faiss-flat"
    family = "exact"
    bits = 32
    tuning = "exact"

    def make(self):
        return self.faiss.IndexFlatIP(self.dim)

    def bytes_per_vector(self):
        return 4.0 * self.dim


class FaissSQ(_Faiss):
    family = "quantized"

    def __init__(self, dim, threads, bits):
        super().__init__(dim, threads)
        self.bits = bits
        self.name = f"faiss-sq{bits}"

    def make(self):
        qtype = {4: self.faiss.ScalarQuantizer.QT_4bit, 8: self.faiss.ScalarQuantizer.QT_8bit}
        return self.faiss.IndexScalarQuantizer(self.dim, qtype[self.bits],
                                               self.faiss.METRIC_INNER_PRODUCT)


class FaissPQFastScan(_Faiss):
    """4-bit product quantizer with the fast-scan kernels, sized to `bits` per coordinate."""
    family = "quantized"

    def __init__(self, dim, threads, bits):
        super().__init__(dim, threads)
        self.bits = bits
        self.name = f"faiss-pq4fs@{bits}bit"
        self.m = dim * bits // 4

    def make(self):
        return self.faiss.IndexPQFastScan(self.dim, self.m, 4, self.faiss.METRIC_INNER_PRODUCT)


class FaissRaBitQ(_Faiss):
    family = "quantized"

    def __init__(self, dim, threads, bits, fast_scan):
        super().__init__(dim, threads)
        self.bits = bits
        self.fast_scan = fast_scan
        self.name = f"faiss-rabitq{'fs' if fast_scan else ''}{bits}"

    def make(self):
        ip = self.faiss.METRIC_INNER_PRODUCT
        if self.fast_scan:
            return self.faiss.IndexRaBitQFastScan(self.dim, ip, 32, self.bits)
        return self.faiss.IndexRaBitQ(self.dim, ip, self.bits)


class Hnswlib(Adapter):
    name = "hnswlib"
    family = "graph"
    bits = 32
    tuning = "ef"

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def build(self, base):
        import hnswlib
        self.index = hnswlib.Index(space="ip", dim=self.dim)
        self.index.init_index(max_elements=len(base), M=HNSW_M,
                              ef_construction=HNSW_EF_CONSTRUCTION, random_seed=5)
        self.index.add_items(base, np.arange(len(base)), num_threads=self._threads())
        self.index.set_ef(HNSW_EF_SEARCH)

    def _threads(self):
        return 1 if self.threads == 1 else -1

    def save(self, path):
        self.index.save_index(path)

    def load(self, path):
        import hnswlib
        self.index = hnswlib.Index(space="ip", dim=self.dim)
        self.index.load_index(path)
        self.index.set_ef(HNSW_EF_SEARCH)

    def search(self, queries, k):
        labels, _ = self.index.knn_query(queries, k=k, num_threads=self._threads())
        return labels.astype(np.int64, copy=False)

    def bytes_per_vector(self):
        # Vector, level-0 links (2M ids and a count) and the label.
        return 4.0 * self.dim + 4 * (2 * HNSW_M + 1) + 8


class Usearch(Adapter):
    """usearch's HNSW over int8-quantized vectors, its own compact form."""
    family = "graph"
    bits = 8
    tuning = "ef"
    graph_rerank_depth = 40

    def settings(self):
        return tuple(ef for ef in EF_VALUES if ef >= self.graph_rerank_depth)

    def set_ef(self, ef):
        self.index.expansion_search = ef

    def __init__(self, dim, threads, dtype="i8"):
        super().__init__(dim, threads)
        self.dtype = dtype
        self.name = f"usearch-{dtype}"

    def _make(self):
        from usearch.index import Index
        return Index(ndim=self.dim, metric="ip", dtype=self.dtype, connectivity=HNSW_M,
                     expansion_add=HNSW_EF_CONSTRUCTION, expansion_search=HNSW_EF_SEARCH)

    def _threads(self):
        return 1 if self.threads == 1 else 0

    def build(self, base):
        self.index = self._make()
        self.index.add(np.arange(len(base)), base, threads=self._threads())

    def save(self, path):
        self.index.save(path)

    def load(self, path):
        self.index = self._make()
        self.index.load(path)

    def search(self, queries, k):
        matches = self.index.search(queries, k, threads=self._threads())
        keys = np.asarray(matches.keys, dtype=np.int64).reshape(len(queries), -1)
        return keys

    def bytes_per_vector(self):
        per = {"i8": 1, "f16": 2, "f32": 4, "b1": 1 / 8}[self.dtype]
        return per * self.dim + 4 * (2 * HNSW_M + 1) + 8


def make(spec: str, dim: int, threads: int) -> Adapter:
    """Adapter for a short spec such as "ours:4", "sq:4", "pqfs:4", "rabitqfs:4"."""
    kind, _, arg = spec.partition(":")
    bits = int(arg) if arg.isdigit() else None
    if kind == "ours":
        return Ours(dim, threads, bits)
    if kind == "flat":
        return FaissFlat(dim, threads)
    if kind == "sq":
        return FaissSQ(dim, threads, bits)
    if kind == "pqfs":
        return FaissPQFastScan(dim, threads, bits)
    if kind == "rabitq":
        return FaissRaBitQ(dim, threads, bits, fast_scan=False)
    if kind == "rabitqfs":
        return FaissRaBitQ(dim, threads, bits, fast_scan=True)
    if kind == "hnswlib":
        return Hnswlib(dim, threads)
    if kind == "usearch":
        return Usearch(dim, threads, arg or "i8")
    raise ValueError(f"unknown index spec {spec!r}")


def available_specs() -> list[str]:
    """Every index the installed libraries offer, ours first."""
    specs = ["ours:4", "ours:2", "flat", "sq:4", "pqfs:4", "pqfs:2"]
    try:
        import faiss
        if hasattr(faiss, "IndexRaBitQ"):
            specs += ["rabitq:4"]
        if hasattr(faiss, "IndexRaBitQFastScan"):
            specs += ["rabitqfs:4", "rabitqfs:2"]
    except ImportError:
        specs = [s for s in specs if s.startswith("ours")]
    for module, spec in (("hnswlib", "hnswlib"), ("usearch", "usearch:i8")):
        try:
            __import__(module)
            specs.append(spec)
        except ImportError:
            pass
    return specs
