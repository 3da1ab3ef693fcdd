# Entry points: `make run`, `make test` (what CI runs), `make bench`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Without a display (no DISPLAY, no WAYLAND_DISPLAY) the window shell still needs an X server:
# the app then runs headless, its window kept hidden, on a virtual one.
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "run: no display; starting headless (MORVEL_SHOW_HEADLESS=1) on a virtual X server"; \
	  MORVEL_SHOW_HEADLESS=1 xvfb-run -a $(BUILD_DIR)/app/morvel-diredadi; \
	else \
	  $(BUILD_DIR)/app/morvel-diredadi; \
	fi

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
