PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD_DIR := build/cp311-abi3-linux_x86_64
PIP_INSTALL := $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	-C cmake.define.SPINDREL_BUILD_TESTS=ON .

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps build test ctest pytest demo bench sanitize clean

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

bench: build
	@PYTHON=$(PYTHON) scripts/install-bench-deps
	$(PYTHON) bench/run.py $(BENCH_ARGS)

# Local runs of the C++ suites under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DSPINDREL_SANITIZE=ON -DSPINDREL_BUILD_PYTHON=OFF
	cmake --build build/sanitize
	ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

clean:
	rm -rf build
