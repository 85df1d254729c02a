# Thin wrapper around CMake; the README shows what each target does.
BUILD_DIR ?= build
BIN := $(BUILD_DIR)/zel2rgb
CMAKE_CONFIGURE := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps configure build demo test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CMAKE_CONFIGURE)

build: configure
	@cmake --build $(BUILD_DIR)

demo: build
	@cp samples/zel_flat.raw $(BUILD_DIR)/zel_flat.raw
	@$(BIN) samples/chart.raw; status=$$?; echo; \
	  [ $$status -eq 0 ] && echo "Wrote samples/chart_rgb.png"; exit $$status

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $$(nproc)

# Release build of its own with the benchmarks, then every figure: the stages, the in-memory
# conversion against the libpng floor, the OpenCV peer, and whole processes on a tmpfs; natural
# frames from the photographs of python3-skimage.
BENCH_DIR ?= build-bench
bench:
	@bash scripts/install-deps.sh libbenchmark-dev libopencv-dev hyperfine time python3-skimage
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON \
	  -DZEL_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_DIR)
	@$(BENCH_DIR)/bench/zel_bench
	@bash bench/whole_run.sh $(BENCH_DIR)

clean:
	@rm -rf $(BUILD_DIR)
