# The two commands of the Quick start are `make run` and `make test`; the rest are their parts.
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
FUZZ_SECONDS ?= 60

.PHONY: all setup configure build run test test-tsan bench fuzz clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@scripts/configure.sh $(PRESET)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD_DIR)

test: build
	scripts/test.sh $(BUILD_DIR)

# Benchmarks of the release build (build/bench); figures in build/bench/bench-results, explained
# in docs/PERFORMANCE.md. BENCH_ARGS go to bench/run_bench.py, e.g. BENCH_ARGS="--only start".
bench: setup
	bench/bench.sh $(BENCH_ARGS)

# The unit tests under ThreadSanitizer, in a build of their own (build/tsan): among them the
# threaded parts (engine reader and concurrent writers, async commands, sign-in listener,
# single-instance guard, update downloads).
test-tsan: setup
	@scripts/configure.sh tsan
	cmake --build build/tsan -j $(JOBS) --target unit_tests
	ctest --preset tsan --timeout 900 -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS (clang build in build/fuzz); failing inputs go to
# build/fuzz/crashes/.
fuzz: setup
	@scripts/configure.sh fuzz
	cmake --build build/fuzz -j $(JOBS)
	tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(JOBS)

# Refuses, and says so, while anything is mounted below build/ (see scripts/clean.sh).
clean:
	@scripts/clean.sh build
