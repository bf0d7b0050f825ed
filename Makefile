# quv: make demo runs the two-unit demo, make test installs what is missing,
# builds a normal and a sanitizer build and runs every test on both.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_GEN := -G Ninja

.PHONY: all deps build build-asan test demo clean bench bench-e2e fuzz soak

all: build

deps:
	./scripts/deps.sh

$(BUILD)/release/build.ninja:
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(BUILD)/asan/build.ninja:
	cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUV_SANITIZE=ON -DQUV_BENCH=OFF

build: deps $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)

build-asan: deps $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS)

test: build build-asan
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)/release

clean:
	rm -rf $(BUILD)
