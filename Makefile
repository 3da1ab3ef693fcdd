# Entry points: `make run`, `make test` (what CI runs), `make bench`, `make fuzz`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The second tree of `make test`: base, core and output with their tests and the fuzz targets,
# built by clang with AddressSanitizer and UndefinedBehaviorSanitizer at -O0, which builds
# fastest.
SANITIZE_DIR ?= $(BUILD_DIR)/sanitize
LLVM_VERSION ?= 14
CLANGXX ?= clang++-$(LLVM_VERSION)
# `make fuzz`: a third tree with only the fuzz targets (those on network input need the
# components up to the browser bridge), the libraries at -O1 (several times as many runs a
# second); seconds per target; and the folder for what the fuzzer finds (new inputs and
# crashes), seeded from the committed corpus in fuzz/corpus/, which stays untouched.
# Not $(BUILD_DIR)/fuzz: that is the main tree's own folder of the fuzz targets' replays, whose
# test list a tree configured there would replace.
FUZZ_DIR ?= $(BUILD_DIR)/libfuzzer
FUZZ_SECONDS ?= 60
FUZZ_WORK ?= $(FUZZ_DIR)/work
FUZZ_TARGETS := $(notdir $(wildcard fuzz/corpus/*))
# `make tsan`: the browser bridge and what it builds on (with the peer link, which the flood
# program runs beside the bridge), with the bridge's tests, under
# ThreadSanitizer (build/tsan); `make asan-bridge` the same under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan-bridge). `make sanitize-bridge` runs both. Separate
# from `make test` for their cost; run them before a change of the bridge lands. Clang's
# warnings there are GCC's business (the main tree keeps them errors).
TSAN_DIR ?= $(BUILD_DIR)/tsan
ASAN_BRIDGE_DIR ?= $(BUILD_DIR)/asan-bridge
BRIDGE_COMPONENTS := base;core;output;network;peer;browser-bridge
# `make tsan-app` and `make asan-app`: the online library sync, the assistant and the
# application (with all they build on) in trees of their own (build/tsan-app,
# build/asan-app), running the tests of cloud/, duvo/ and app/; `make sanitize-app` both.
TSAN_APP_DIR ?= $(BUILD_DIR)/tsan-app
ASAN_APP_DIR ?= $(BUILD_DIR)/asan-app
# bench/ for its writer of the show library alone, which the flows on that library start with.
APP_COMPONENTS := base;core;output;bench;network;peer;cloud;browser-bridge;browser-client;duvo;app
# With the programs the window's tests start beside the application.
APP_TESTS := cloud_tests duvo_tests app_tests online_library_stand_in show_library_folder
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0 \
  suppressions=$(CURDIR)/browser-bridge/tests/tsan.supp" \
  TSAN_SYMBOLIZER_PATH=/usr/lib/llvm-$(LLVM_VERSION)/bin/llvm-symbolizer
SANITIZER_ENV := UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 \
  ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-$(LLVM_VERSION)/bin/llvm-symbolizer
# The application's tree runs the desktop's libraries (GTK, WebKitGTK, fontconfig, libdbus),
# which are not built with the sanitizer and keep what they hold at exit:
# test_support/lsan.supp names those libraries. They have no frame pointers, so the fast
# unwinder stops in their first frame; the full unwinder on every allocation gives the whole
# stack, in which the library (and the application's code above it) can be seen.
ASAN_APP_ENV := UBSAN_OPTIONS=print_stacktrace=1 \
  ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/test_support/lsan.supp \
  ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-$(LLVM_VERSION)/bin/llvm-symbolizer

# The compiler cache (when installed) sees paths inside this checkout as relative to it and
# leaves the working folder out, so a fresh clone elsewhere finds what an earlier build made.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build run test bench clean sanitize-configure sanitize-build \
        tsan tsan-configure tsan-build asan-bridge asan-bridge-configure asan-bridge-build \
        sanitize-bridge tsan-app tsan-app-configure tsan-app-build asan-app asan-app-configure \
        asan-app-build sanitize-app \
        fuzz-configure fuzz-build fuzz $(addprefix fuzz-,$(FUZZ_TARGETS))

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

sanitize-configure: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVEL_FUZZ=ON \
	  -DMORVEL_COMPONENTS="base;core;output"

sanitize-build: sanitize-configure
	$(SANITIZER_ENV) cmake --build $(SANITIZE_DIR) -j $(JOBS)

tsan-configure: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVEL_TSAN=ON \
	  -DMORVEL_WERROR=OFF -DMORVEL_COMPONENTS="$(BRIDGE_COMPONENTS)"

tsan-build: tsan-configure
	cmake --build $(TSAN_DIR) -j $(JOBS) --target browser_bridge_tests browser_bridge_flood_tests

# The flood program's 2 s bound for a new client among thousands of held connections is a
# matter of speed, which the sanitizer's slowness would decide: it runs in the main tree. So
# do the two write-limit cases: a reader that stops is cut off once the server has answered
# enough of its pings to fill both socket buffers, which a sanitizer's slowness puts past
# the flood's 20 s. Both sanitizer trees of the bridge leave them out.
BRIDGE_SPEED_TESTS := '^ConnectionFlood\.|CutOffByTheWriteLimit'
tsan: tsan-build
	$(TSAN_ENV) ctest --test-dir $(TSAN_DIR)/browser-bridge --output-on-failure -j $(JOBS) \
	  -E $(BRIDGE_SPEED_TESTS)

asan-bridge-configure: deps
	cmake -S . -B $(ASAN_BRIDGE_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVEL_SANITIZE=ON \
	  -DMORVEL_WERROR=OFF -DMORVEL_COMPONENTS="$(BRIDGE_COMPONENTS)"

asan-bridge-build: asan-bridge-configure
	$(SANITIZER_ENV) cmake --build $(ASAN_BRIDGE_DIR) -j $(JOBS) --target browser_bridge_tests browser_bridge_flood_tests

asan-bridge: asan-bridge-build
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BRIDGE_DIR)/browser-bridge --output-on-failure -j $(JOBS) \
	  -E $(BRIDGE_SPEED_TESTS)

sanitize-bridge: tsan asan-bridge

tsan-app-configure: deps
	cmake -S . -B $(TSAN_APP_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVEL_TSAN=ON \
	  -DMORVEL_WERROR=OFF -DMORVEL_COMPONENTS="$(APP_COMPONENTS)"

tsan-app-build: tsan-app-configure
	cmake --build $(TSAN_APP_DIR) -j $(JOBS) --target $(APP_TESTS)

# Each component's tests in turn, all of them even when one fails.
# Under ThreadSanitizer the real window and the program are left out: GLib, GTK and WebKitGTK
# are not built with it and hand work between their threads by means it cannot see (GLib's
# wakeups, WebKit's own locks), so it reports their internals, and the application's code
# runs inside GLib's loop, where a suppression by those libraries would hide its races too.
# AddressSanitizer runs them (make asan-app).
TSAN_APP_LEFT_OUT := '^(AppWindow|AppWindowPort|WebFlow|BridgeInTheWebview|RunningAppQuitPort|RunningBrowserClientQuit)\.'
TSAN_APP_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0 \
  suppressions=$(CURDIR)/test_support/tsan-app.supp" \
  TSAN_SYMBOLIZER_PATH=/usr/lib/llvm-$(LLVM_VERSION)/bin/llvm-symbolizer
tsan-app: tsan-app-build
	@status=0; for component in cloud duvo app; do \
	  $(TSAN_APP_ENV) ctest --test-dir $(TSAN_APP_DIR)/$$component --output-on-failure -j $(JOBS) \
	    -E $(TSAN_APP_LEFT_OUT) || status=1; \
	done; exit $$status

asan-app-configure: deps
	cmake -S . -B $(ASAN_APP_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVEL_SANITIZE=ON \
	  -DMORVEL_WERROR=OFF -DMORVEL_COMPONENTS="$(APP_COMPONENTS)"

asan-app-build: asan-app-configure
	$(SANITIZER_ENV) cmake --build $(ASAN_APP_DIR) -j $(JOBS) --target $(APP_TESTS)

asan-app: asan-app-build
	@status=0; for component in cloud duvo app; do \
	  $(ASAN_APP_ENV) ctest --test-dir $(ASAN_APP_DIR)/$$component --output-on-failure -j $(JOBS) \
	    || status=1; \
	done; exit $$status

sanitize-app: tsan-app asan-app

fuzz-configure: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVEL_FUZZ=ON -DMORVEL_WERROR=OFF \
	  -DMORVEL_COMPONENTS="$(BRIDGE_COMPONENTS)" -DMORVEL_SANITIZE_OPTIMIZATION=-O1

fuzz-build: fuzz-configure
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))

# Builds the application alone, not the tests and benchmarks. Without a display (no DISPLAY,
# no WAYLAND_DISPLAY) the window shell still needs an X server: the app then runs headless,
# its window kept hidden, on a virtual one that lasts until the app has ended
# (scripts/headless/run). SIGTERM or SIGINT to the app ends it in order with status 0, and so
# ends this target; a Ctrl-C interrupts make itself as well, which then reports "Interrupt"
# (status 130) once the app has ended in order.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target morvel-diredadi
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "run: no display; starting headless (MORVEL_SHOW_HEADLESS=1) on a virtual X server"; \
	  MORVEL_SHOW_HEADLESS=1 scripts/headless/run $(BUILD_DIR)/app/morvel-diredadi; \
	else \
	  $(BUILD_DIR)/app/morvel-diredadi; \
	fi

# Both trees' tests run even when the first fails; either failing fails the target. Each
# ctest runs under scripts/run-tests, which fails the run when a program a test started is
# still running after it.
test: build sanitize-build
	@status=0; \
	scripts/run-tests --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) || status=1; \
	$(SANITIZER_ENV) scripts/run-tests --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) || status=1; \
	exit $$status

bench: build
	$(BUILD_DIR)/bench/store_bench
	$(BUILD_DIR)/bench/digest_bench
	$(BUILD_DIR)/bench/library_bench
	$(BUILD_DIR)/bench/trigger_bench
	$(BUILD_DIR)/bench/state_bench
	$(BUILD_DIR)/bench/select_bench
	$(BUILD_DIR)/bench/import_bench
	$(BUILD_DIR)/bench/bandhelper_bench
	$(BUILD_DIR)/bench/output_codec_bench
	$(BUILD_DIR)/bench/output_journal_bench
	$(BUILD_DIR)/bench/output_stamp_bench
	$(BUILD_DIR)/bench/output_select_bench
	$(BUILD_DIR)/bench/wire_bench
	$(BUILD_DIR)/bench/peer_bench
	$(BUILD_DIR)/bench/member_profiles_bench
	$(BUILD_DIR)/bench/gateway_bench
	$(BUILD_DIR)/bench/cloud_bench
	$(BUILD_DIR)/bench/update_bench
	$(BUILD_DIR)/bench/trust_bench
	$(BUILD_DIR)/bench/bridge_bench
	$(BUILD_DIR)/bench/web_bridge_bench
	$(BUILD_DIR)/bench/web_exchange_bench
	$(BUILD_DIR)/bench/revocation_bench
	$(BUILD_DIR)/bench/local_access_bench
	$(BUILD_DIR)/bench/duvo_bench
	$(BUILD_DIR)/bench/duvo_link_bench
	$(BUILD_DIR)/bench/member_profile_bench
	$(BUILD_DIR)/bench/onboarding_bench
	# A band of three through a show played five times faster: four minutes after one of
	# warm-up, each device's memory growth per hour of the show.
	$(BUILD_DIR)/bench/band_soak --minutes=4 --warmup=1 --pace=5
	bench/window_bench.sh $(BUILD_DIR)/app/morvel-diredadi $(BUILD_DIR)/bench/show_library_folder
	node bench/browser_core_bench.mjs $(BUILD_DIR)/browser-client/core/wasm \
	  $(BUILD_DIR)/browser-client/core/browser_core_parity_native
	node bench/browser_core_bench.mjs $(BUILD_DIR)/browser-client/core/wasm \
	  $(BUILD_DIR)/browser-client/core/browser_core_parity_native \
	  --chromium $(BUILD_DIR)/browser-client-site/online
	# The phone following the desktop's song over the TLS bridge and over the local bridge at
	# its address, beside the desktop's own step, with the part after the bridge's push.
	cd $(BUILD_DIR)/app && MORVEL_FOLLOW_BENCH=1 ./app_tests \
	  --gtest_filter=RunningBrowserClientFollow.FollowLatencyBench

# Fuzzes every target for FUZZ_SECONDS; `make -j5 fuzz` runs them side by side, and
# `make fuzz-json` runs one. Crashes are written as $(FUZZ_WORK)/<target>/crash-*; the
# libraries are saved to scratch folders on /dev/shm unless TMPDIR says otherwise.
fuzz: $(addprefix fuzz-,$(FUZZ_TARGETS))

$(addprefix fuzz-,$(FUZZ_TARGETS)): fuzz-%: fuzz-build
	mkdir -p $(FUZZ_WORK)/$*/corpus
	$(SANITIZER_ENV) TMPDIR=$${TMPDIR:-/dev/shm} $(FUZZ_DIR)/fuzz/$*_fuzz \
	  -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
	  -dict=fuzz/dict/$(if $(filter icalendar,$*),icalendar,json).dict \
	  -artifact_prefix=$(abspath $(FUZZ_WORK))/$*/ \
	  $(FUZZ_WORK)/$*/corpus fuzz/corpus/$*

clean:
	rm -rf $(BUILD_DIR)
