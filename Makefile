# quv: make demo runs the two-unit demo, make test installs what is missing,
# builds a normal and a sanitizer build and runs every test on both. Each
# target installs the Debian packages it needs when they are missing
# (scripts/deps.sh, as root): make build only what quvd and quvctl need.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_GEN := -G Ninja

DEPS_GROUPS := build run install deb fuzz bench bench-e2e soak format test

.PHONY: all deps build build-tests build-asan test demo clean bench bench-e2e build-bench fuzz soak build-fuzz fuzz-smoke \
  tsan-test install uninstall deb format format-check $(addprefix deps-,$(DEPS_GROUPS))

all: build

deps:
	./scripts/deps.sh all

$(addprefix deps-,$(DEPS_GROUPS)): deps-%:
	./scripts/deps.sh $*

# The normal build starts with the products alone (quvd, quvctl, the module
# on the kernel layer); make test adds the tests and the benchmarks to it,
# and from then on make build builds them too.
RELEASE_CMAKE := cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(BUILD)/release/build.ninja:
	$(RELEASE_CMAKE) -DQUV_TESTS=OFF -DQUV_BENCH=OFF

$(BUILD)/asan/build.ninja:
	cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUV_SANITIZE=ON -DQUV_BENCH=OFF

build: deps-build $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)

build-tests: deps-test
	$(RELEASE_CMAKE) -DQUV_TESTS=ON -DQUV_BENCH=ON
	cmake --build $(BUILD)/release -j $(JOBS)

build-asan: deps-test $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS)

# CCMP runs the implementation that module start chooses: in the normal
# build the one the processor allows (AES instructions where it has them),
# in the sanitizer build the table form, forced, so that each runs the
# whole suite; the CCMP tests themselves run every implementation in both.
test: format-check build-tests build-asan fuzz-smoke tsan-test
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)
	QUV_CLEARCPUID=aes ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

demo: build deps-run
	./scripts/demo.sh $(BUILD)/release

clean:
	rm -rf $(BUILD)

# Fuzzing: a clang build with libFuzzer, ASan and UBSan; every harness runs
# FUZZ_SECONDS (make fuzz) or a few seconds (make test) at the same time.
# QUV_CLEARCPUID=aes make fuzz fuzzes with CCMP's table form.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_TARGETS := fuzz_rx fuzz_dev fuzz_lzo fuzz_tx fuzz_link fuzz_slot fuzz_vnet fuzz_gro fuzz_xdp_desc

$(BUILD)/fuzz/build.ninja:
	cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUV_FUZZ=ON -DQUV_HOST=OFF -DQUV_BENCH=OFF -DQUV_TESTS=OFF

build-fuzz: deps-fuzz $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: build-fuzz
	./fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# The smoke run goes once with each CCMP implementation.
fuzz-smoke: build-fuzz
	./fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SMOKE_SECONDS)
	QUV_CLEARCPUID=aes ./fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SMOKE_SECONDS)

# Concurrency stress under ThreadSanitizer: the kernel layer and module
# under many threads, and quvd's poll loop with its writers.
TSAN_TESTS := module/stress_test host/quvd_loop_test host/quvd_egress_test

$(BUILD)/tsan/build.ninja:
	cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUV_TSAN=ON -DQUV_BENCH=OFF

tsan-test: deps-test $(BUILD)/tsan/build.ninja
	cmake --build $(BUILD)/tsan -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	set -e; for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(BUILD)/tsan/tests/$$t; done

# Soak on the Linux host: two units in namespaces under load (not part of
# make test).
SOAK_SECONDS ?= 600

soak: build deps-soak
	./scripts/soak.sh $(BUILD)/release $(SOAK_SECONDS)

# Benchmarks: a Release build of quv_bench on the simulation host, run once
# as it is and once with OpenSSL's AES-NI off, then the ratio table.
$(BUILD)/bench/build.ninja:
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUV_HOST=OFF -DQUV_TESTS=OFF

build-bench: deps-bench $(BUILD)/bench/build.ninja
	cmake --build $(BUILD)/bench -j $(JOBS) --target quv_bench

bench: build-bench
	./scripts/bench.sh $(BUILD)/bench

# Throughput and round trips through two quvd, the veth under them, a kernel
# vxlan tunnel, OpenVPN and tinc (as root, in namespaces it makes and
# removes; installs openvpn and tinc when missing).
bench-e2e: build build-bench deps-bench-e2e
	./scripts/bench_e2e.sh $(BUILD)/release $(BUILD)/bench

# Installing: quvd and quvctl (stripped), their man pages (built from
# man/*.scd, gzipped), the systemd unit quvd@.service, the copyright file,
# the example configuration, bash completion for both tools and the capture
# dissector, under PREFIX (inside DESTDIR when it is set), and the
# configuration directory SYSCONFDIR/quv, mode 0700 (SYSCONFDIR is /etc
# whatever PREFIX: the unit reads /etc/quv). install names each file and
# directory it makes; uninstall removes exactly those files, and the
# directories install made once they are empty. deb makes a package of the
# same files at /usr that lintian passes: $(BUILD)/quv_VERSION_ARCH.deb.
PREFIX ?= /usr/local
DESTDIR ?=
SYSCONFDIR ?= /etc

install: build deps-install
	SYSCONFDIR="$(SYSCONFDIR)" ./scripts/install.sh install $(BUILD)/release "$(DESTDIR)" "$(PREFIX)"

uninstall:
	SYSCONFDIR="$(SYSCONFDIR)" ./scripts/install.sh uninstall $(BUILD)/release "$(DESTDIR)" "$(PREFIX)"

deb: build deps-deb
	./scripts/mkdeb.sh $(BUILD)/release $(BUILD)

# The C and C++ sources in the style of .clang-format: format rewrites
# them, format-check (part of make test) names a file that is not.
FORMAT_FILES = $(shell find src tests fuzz bench \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)

format: deps-format
	clang-format -i $(FORMAT_FILES)

format-check: deps-format
	@echo "clang-format --dry-run --Werror: $(words $(FORMAT_FILES)) files"
	@clang-format --dry-run --Werror $(FORMAT_FILES)
