# Set-up, build and the two everyday jobs. CMake does the real work; see
# README.md for building by hand.
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
PYTHON ?= python3
KORVANE = $(BUILD)/tools/korvane
# make test installs the Python package and its test tools here, never into
# the Python that PYTHON names (Debian's refuses pip installs anyway).
VENV = $(BUILD)/venv

# Recursive makes, cmake --build's among them, say nothing of the
# directories they enter.
MAKEFLAGS += --no-print-directory

# The trees made here are built with Ninja (scripts/install-deps installs
# it), which compiles a program's own files while the libraries it links
# are still being built: with Makefiles, a sanitized build on two cores
# took 7 % longer, one core idle while the command-line program compiled
# last and nearly alone. A tree made before keeps its generator;
# CMAKE_GENERATOR names another.
export CMAKE_GENERATOR ?= Ninja

.PHONY: all deps build demo test python-install test-python bench-python test-sanitize test-clang test-mpich test-windows bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@echo "== a well-conditioned matrix, host path"
	$(KORVANE) invert examples/well-conditioned.txt
	@echo "== the same matrix, device path on the CPU emulator"
	KORVANE_DEVICE=emulator $(KORVANE) invert --gpu examples/well-conditioned.txt
	@echo "== the same bits from the kernels as vector loops"
	KORVANE_DEVICE=cpu $(KORVANE) invert --gpu examples/well-conditioned.txt
	@echo "== a MatrixMarket file, inverted and checked both ways"
	$(KORVANE) check examples/two-by-two.mtx
	@echo "== a matrix that needs a row exchange, which korvane does not make"
	$(KORVANE) invert examples/row-exchange.txt || true

# The library's build and the Python package's install run side by side,
# so that pip's downloads wait on the network while the compilers run; the
# install's output is shown where it fails.
PYTHON_INSTALL_LOG = $(BUILD)/python-install.log
test: deps
	@mkdir -p $(BUILD)
	@$(MAKE) python-install > $(PYTHON_INSTALL_LOG) 2>&1 & python=$$!; \
	  $(MAKE) build; built=$$?; \
	  wait $$python || { cat $(PYTHON_INSTALL_LOG); exit 1; }; exit $$built
	$(PYTHON) tests/ctest_summary.py $(BUILD) -j $(JOBS)
	$(PYTEST)

# The Python package, installed with pip as a user would into a virtual
# environment made from PYTHON, and its tests. The package's CMake build
# stays in the build tree, so that the next install rebuilds only what
# changed. Where nvcc is found, the package's CUDA code is built for one
# architecture, as PTX too, which later GPUs compile as they load it: the
# main build is the one that checks every architecture.
PYTHON_CUDA_ARCHITECTURES ?= 75
python-install: deps
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check numpy pytest
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
	  --config-settings=build-dir=$(abspath $(BUILD))/python \
	  --config-settings=cmake.define.KORVANE_CUDA_ARCHITECTURES=$(PYTHON_CUDA_ARCHITECTURES) ./python

PYTEST = $(VENV)/bin/python -m pytest -q -o cache_dir=$(abspath $(BUILD))/pytest-cache python/tests
test-python: python-install
	$(PYTEST)

# Stacks of small matrices through the package against numpy's inv.
bench-python: python-install
	$(VENV)/bin/python bench/python_stacks.py

# The C and C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer.
# The real CUDA back-end is left out: nothing of it runs without a GPU, and
# nvcc does not sanitize, so it would only double the build. Line tables are
# all the debug information the sanitizers' reports need; the full tables
# make these builds a quarter slower.
LINE_TABLES = -O2 -g1 -DNDEBUG
SANITIZED = -DKORVANE_SANITIZE=ON -DKORVANE_WITH_CUDA=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(LINE_TABLES)" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(LINE_TABLES)"
test-sanitize: deps
	cmake -S . -B build-sanitize $(SANITIZED) $(CMAKE_ARGS)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# The C and C++ tests built with Clang 16 and sanitized, and the fuzz
# targets in tests/fuzz, each run briefly. The order-1000 oracle runs in the
# other two builds; under Clang's sanitizers it alone would take minutes on
# two cores. The fuzz targets have a tree of their own: the coverage
# instrumentation they need in the whole library made the other tests
# there nearly three times as slow.
CLANG = -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
test-clang:
	@scripts/install-deps clang
	cmake -S . -B build-clang $(CLANG) $(SANITIZED) $(CMAKE_ARGS)
	cmake --build build-clang -j $(JOBS)
	cd build-clang && ctest --output-on-failure -j $(JOBS) -E HostOracleLarge
	cmake -S . -B build-fuzz $(CLANG) $(SANITIZED) -DKORVANE_FUZZ=ON $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz

# The distributed tests again on MPICH in place of the default MPI
# (Debian's Open MPI): FindMPI takes the implementation from the wrapper
# and the launcher it is given. Only what those tests run is built.
DISTRIBUTED_TARGETS = distributed_tests korvane_cli npy_matrix_writer example_distributed
test-mpich: deps
	cmake -S . -B build-mpich -DKORVANE_WITH_CUDA=OFF -DKORVANE_WITH_OPENCL=OFF -DMPI_C_COMPILER=$$(command -v mpicc.mpich) \
	  -DMPIEXEC_EXECUTABLE=$$(command -v mpiexec.mpich) $(CMAKE_ARGS)
	cmake --build build-mpich -j $(JOBS) --target $(DISTRIBUTED_TARGETS)
	cd build-mpich && ctest --output-on-failure -j $(JOBS) -L distributed

# The 32-bit Windows DLL, cross-built with mingw-w64 and tested under Wine.
test-windows:
	@scripts/install-deps windows
	cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake \
	  -DKORVANE_BUILD_TOOLS=OFF $(CMAKE_ARGS)
	cmake --build build-windows -j $(JOBS)
	cd build-windows && ctest --output-on-failure

# Release build with the benchmarks; prints their tables. The distributed
# one runs 12 ranks on this machine, their threads free to spread (Open MPI
# wants leave to run as root, and more ranks than cores oversubscribed).
MPI_BENCH_SIZES ?= 8192
MPI_BENCH = OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_plm=isolated \
  mpirun -np 12 --oversubscribe --bind-to none
bench:
	@scripts/install-deps bench
	$(MAKE) build BUILD=build-bench CMAKE_ARGS="$(CMAKE_ARGS) -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_TESTS=OFF"
	build-bench/bench/emulator_bench
	build-bench/bench/device_path_bench
	build-bench/bench/accuracy_bench
	POCL_KERNEL_CACHE=0 POCL_MAX_PTHREAD_COUNT=1 build-bench/bench/opencl_bench --benchmark_filter=OpenCL
	POCL_KERNEL_CACHE=0 build-bench/bench/opencl_bench
	POCL_MAX_PTHREAD_COUNT=1 build-bench/bench/loop_backend_bench
	build-bench/bench/host_bench
	build-bench/bench/peak_memory 8192
	if [ -x build-bench/bench/mpi_bench ]; then $(MPI_BENCH) build-bench/bench/mpi_bench $(MPI_BENCH_SIZES); fi

clean:
	rm -rf build build-sanitize build-clang build-fuzz build-mpich build-bench build-windows
