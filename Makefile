PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD_DIR := build/cp311-abi3-linux_$(shell uname -m)
PIP_INSTALL := $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	-C cmake.define.SPINDREL_BUILD_TESTS=ON .

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps build test ctest pytest demo bench soak sanitize clean

deps:
	@scripts/install-deps

build: deps
	@$(PIP_INSTALL)

ctest: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

pytest: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/spindrel-python $(PYTHON) -m pytest -q

test: ctest pytest

demo: build
	@PYTHON=$(PYTHON) scripts/install-demo-deps
	$(PYTHON) examples/quickstart.py
	$(PYTHON) examples/knowledge_graph.py
	$(PYTHON) examples/many_writers.py
	$(PYTHON) examples/cloud_sync.py

bench: build
	@PYTHON=$(PYTHON) scripts/install-bench-deps
	$(PYTHON) bench/run.py $(BENCH_ARGS)

# Many writers on one store for a minute, with random kills (its short form
# runs in `make test`).
soak: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/spindrel-python $(PYTHON) \
		spindrel-python/tests/appender_soak.py --seconds 60

# The C++ suites and the Python module's tests under AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter is not built with ASan, so the
# compiler's libasan is preloaded for it; leak checking is off because the
# interpreter keeps its own allocations until exit.
SANITIZE_DIR := build/sanitize
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DSPINDREL_SANITIZE=ON -DSPINDREL_BUILD_TESTS=ON
	cmake --build $(SANITIZE_DIR)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)
	LD_PRELOAD="$$($${CXX:-g++} -print-file-name=libasan.so)" \
		ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		PYTHONPATH=$(CURDIR)/$(SANITIZE_DIR)/spindrel-python \
		$(PYTHON) -m pytest -q -p no:cacheprovider spindrel-python/tests

clean:
	rm -rf build
