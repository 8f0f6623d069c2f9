# Thin wrapper over CMake; see README.md.
JOBS        ?= $(shell nproc)
BUILD       ?= build
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
BENCH_BUILD ?= build-release
FUZZ_BUILD  ?= build-fuzz
LINT_BUILD  ?= build-lint
FUZZ_SECONDS ?= 60
# `make test` runs each fuzz target this long: enough to show that it starts,
# reads its seed corpus and runs, not to search.
FUZZ_CHECK_SECONDS ?= 5
CMAKE_FLAGS ?=

SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# GTK, GLib and WebKit are built without ThreadSanitizer: it cannot see their
# own synchronisation, so the memory accesses their calls into its runtime
# make (memcpy, memset, allocation) are left out; their locks still count.
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$(CURDIR)/tests/tsan.supp"
FUZZ_CONFIG = -DLRPM_FUZZ=ON -DLRPM_BENCH=OFF -DLRPM_LINUX_SHELL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

# $(call configure,TREE,OPTIONS[,ENV]): configures TREE with OPTIONS when it has
# no build.ninja yet, and again whenever CMAKE_FLAGS is given, so that flags
# passed for a tree configured earlier take effect (the ones not passed keep
# their earlier values).
configure_tree = @if [ ! -f $(1)/build.ninja ] || [ -n "$(strip $(CMAKE_FLAGS))" ]; then \
	  $(3) cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS); fi

.PHONY: all deps configure build build-app run test test-unit test-asan test-tsan test-fuzz test-ui bench fuzz lint clean

all: build

# The stamp in the build tree spares later runs the package check while
# neither the package list nor dpkg's database changes.
deps:
	@bash scripts/install-deps $(BUILD)/install-deps.stamp

configure:
	$(call configure_tree,$(BUILD))

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The program and what it loads at run time (the web-process extension), and
# the capture player that feeds it without the game; nothing under tests/,
# bench/ or fuzz/.
build-app: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target lumenreach-pm play-capture

run: build-app
	./$(BUILD)/bin/lumenreach-pm

test: deps test-unit test-asan test-fuzz test-ui

test-unit: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

test-asan:
	$(call configure_tree,$(ASAN_BUILD),-DLRPM_SANITIZE=ON -DLRPM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest -j $(JOBS) --output-on-failure --timeout 600

# Every test under ThreadSanitizer (see TSAN_ENV for the uninstrumented
# libraries); tests/tsan.supp names any report left that comes from inside them.
test-tsan:
	$(call configure_tree,$(TSAN_BUILD),-DLRPM_TSAN=ON -DLRPM_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest -j $(JOBS) --output-on-failure --timeout 900

# Builds the libFuzzer targets with clang and runs each one briefly.
test-fuzz:
	$(call configure_tree,$(FUZZ_BUILD),$(FUZZ_CONFIG),CC=clang CXX=clang++)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@bash scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_CHECK_SECONDS)

test-ui:
	bash tests/ui/run

bench: deps
	$(call configure_tree,$(BENCH_BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bash scripts/run-benches $(BENCH_BUILD)

fuzz: deps
	$(call configure_tree,$(FUZZ_BUILD),$(FUZZ_CONFIG),CC=clang CXX=clang++)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@bash scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# clang-tidy over the project's own sources (checks in .clang-tidy). Its tree
# compiles with clang, one unit per file and no precompiled headers, so that
# every command in compile_commands.json names one of our files.
lint: deps
	$(call configure_tree,$(LINT_BUILD),-DLRPM_BENCH=ON -DLRPM_LIBRARY_UNITY_BATCH=-1 -DLRPM_TEST_UNITY_BATCH=-1 -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON,CC=clang CXX=clang++)
	@bash scripts/run-lint $(LINT_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(LINT_BUILD)
