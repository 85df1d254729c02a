# Thin wrapper around CMake; the README shows what each target does.
BUILD_DIR ?= build
BIN := $(BUILD_DIR)/zel2rgb
CMAKE_CONFIGURE := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps configure build demo test clean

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

clean:
	@rm -rf $(BUILD_DIR)
