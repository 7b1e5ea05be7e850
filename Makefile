# The two commands of the Quick start are `make run` and `make test`; the rest are their parts.
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)

.PHONY: all setup configure build run test bench fuzz clean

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

clean:
	rm -rf build
