# Thin wrapper around CMake; the README shows what each target does.
BUILD_DIR ?= build
BIN := $(BUILD_DIR)/zel2rgb
CMAKE_CONFIGURE := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
# What the demo and an install need; the tests and the layer check come with `make test`.
PROGRAMS := zel2rgb zelflat zeldark zelchart completion
PREFIX ?= /usr/local

# The Python module and its tests, which `make test` installs: Debian's pybind11, the interpreter's
# headers, NumPy, pytest, and Pillow and OpenCV to decode the program's pictures; venv, pip,
# setuptools, wheel and build to make and install its wheel offline, mypy to check its stubs.
PYTHON_PACKAGES := pybind11-dev python3-dev python3-numpy python3-pytest python3-pil python3-opencv \
  python3-venv python3-pip python3-setuptools python3-wheel python3-build python3-mypy

.PHONY: all deps python-deps configure programs build demo test install uninstall deb bench windows clean

all: build

deps:
	@bash scripts/install-deps.sh

# A tree configured by `make install` alone has no tests: configured again with them.
configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] && grep -q '^ZEL_BUILD_TESTS:BOOL=ON$$' $(BUILD_DIR)/CMakeCache.txt || \
	  $(CMAKE_CONFIGURE) -DZEL_BUILD_TESTS=ON

programs: configure
	@cmake --build $(BUILD_DIR) --target $(PROGRAMS)

build: configure
	@cmake --build $(BUILD_DIR)

demo: programs
	@cp samples/zel_flat.raw $(BUILD_DIR)/zel_flat.raw
	@$(BIN) samples/chart.raw; status=$$?; echo; \
	  [ $$status -eq 0 ] && echo "Wrote samples/chart_rgb.png"; exit $$status

# A tree configured before they were installed is configured again, so that it builds the module.
python-deps:
	@bash scripts/install-deps.sh $(PYTHON_PACKAGES)
	@[ ! -f $(BUILD_DIR)/CMakeCache.txt ] || grep -q '^ZEL_PYTHON_BUILT:INTERNAL=ON$$' $(BUILD_DIR)/CMakeCache.txt || \
	  cmake $(BUILD_DIR) >/dev/null

# Every test carries one of the labels unit, end-to-end and needs-root; an unlabelled one fails.
# A run that finds no test fails, and so does a test that hangs.
CTEST_FLAGS := --output-on-failure --no-tests=error --timeout 300
test: python-deps build
	@cd $(BUILD_DIR) && ctest $(CTEST_FLAGS) -j $$(nproc)
	@cd $(BUILD_DIR) && unlabelled=$$(ctest -N -LE '^(unit|end-to-end|needs-root)$$' | \
	  sed -n 's/^ *Test *#[0-9]*: //p'); \
	  [ -z "$$unlabelled" ] || { echo "Tests without a label: $$unlabelled"; exit 1; }

# The programs, their manual pages, README and licence, the library with its headers and CMake
# package, and the Python module where it is built, under $(DESTDIR)$(PREFIX). Needs no
# GoogleTest: a tree not configured yet is configured without the tests.
install:
	@bash scripts/install-deps.sh --programs
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CMAKE_CONFIGURE) -DZEL_BUILD_TESTS=OFF
	@cmake --build $(BUILD_DIR) --target installables
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# Removes what the last `make install` installed, from its manifest (the same DESTDIR), and the
# directories of its own it leaves empty.
uninstall:
	@[ -f $(BUILD_DIR)/install_manifest.txt ] || { echo "Nothing installed from $(BUILD_DIR)/"; exit 1; }
	@while IFS= read -r file || [ -n "$$file" ]; do rm -f -- "$(DESTDIR)$$file"; \
	  case $$file in */zel2rgb/*|*/zel2rgb-stubs/*) rmdir -- "$$(dirname -- "$(DESTDIR)$$file")" 2>/dev/null || true;; esac; \
	  done <$(BUILD_DIR)/install_manifest.txt
	@rm -f $(BUILD_DIR)/install_manifest.txt

# zel2rgb_VERSION_ARCH.deb here, from what `make install` installs under /usr.
deb:
	@bash scripts/install-deps.sh --programs dpkg-dev
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CMAKE_CONFIGURE) -DZEL_BUILD_TESTS=OFF
	@cmake --build $(BUILD_DIR) --target $(PROGRAMS)
	@bash scripts/deb.sh $(BUILD_DIR)

# Release build of its own with the benchmarks, then every figure: the stages, the in-memory
# conversion against the libpng floor, the OpenCV peer, whole processes on a tmpfs, and batches;
# natural frames from the photographs of python3-skimage; the Python module against the library and
# the batch; the PNG compression levels against the default and OpenCV.
BENCH_DIR ?= build-bench
bench:
	@bash scripts/install-deps.sh libbenchmark-dev libopencv-dev hyperfine time python3-skimage \
	  pybind11-dev python3-dev python3-numpy bc python3-opencv python3-pil util-linux
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON \
	  -DZEL_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_DIR)
	@$(BENCH_DIR)/bench/zel_bench
	@$(BENCH_DIR)/bench/formats_bench
	@bash bench/whole_run.sh $(BENCH_DIR)
	@bash bench/batch_run.sh $(BENCH_DIR)
	@bash bench/watch_run.sh $(BENCH_DIR)
	@bash bench/python_run.sh $(BENCH_DIR)
	@bash bench/levels_run.sh $(BENCH_DIR)

# zel2rgb.exe and zelflat.exe for 64- and 32-bit Windows (build-win64/, build-win32/), cross-built
# with mingw-w64 and tested under wine; installs what it needs on the first run.
windows:
	@bash scripts/windows.sh

clean:
	@rm -rf $(BUILD_DIR)
