# Entry points: `make test` (what CI runs), `make bench`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test bench clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bench/store_bench
	$(BUILD_DIR)/bench/digest_bench
	$(BUILD_DIR)/bench/library_bench
	$(BUILD_DIR)/bench/trigger_bench
	$(BUILD_DIR)/bench/state_bench
	$(BUILD_DIR)/bench/select_bench
	$(BUILD_DIR)/bench/import_bench
	$(BUILD_DIR)/bench/bandhelper_bench

clean:
	rm -rf $(BUILD_DIR)
