# The entry points: `make demo`, `make test`, `make fuzz` and `make package`.
# `make test` runs, in order: setup, format, build (debug, ASan/UBSan), tsan (ThreadSanitizer build of
# the concurrency tests), tidy, then the debug tests (the fuzz targets' corpora replayed among
# them) and the ThreadSanitizer tests.
.PHONY: all setup setup-build format format-fix build tsan tidy check-debug check-tsan release test demo bench package fuzz clean
# Steps run one after the other; each build is parallel by itself.
.NOTPARALLEL:

# Caps the parallelism of every step: the builds, format, tidy and the tests (`make test JOBS=4`).
JOBS ?= $(shell nproc)
export JOBS
STEP = @scripts/step

all: build

setup:
	$(STEP) setup bash scripts/setup

# What the agent's own build and its package need, nothing of the tests' and benchmarks'.
setup-build:
	$(STEP) "setup build" bash scripts/setup --build

format: setup
	$(STEP) format bash scripts/format

format-fix:
	bash scripts/format --fix

build: setup
	@cmake --preset debug >/dev/null
	$(STEP) "build debug" cmake --build --preset debug -j $(JOBS)

tsan: setup
	@cmake --preset tsan >/dev/null
	$(STEP) "build tsan" cmake --build --preset tsan -j $(JOBS)

# Needs only the debug build's compile commands.
tidy: setup
	@cmake --preset debug >/dev/null
	$(STEP) tidy bash scripts/tidy build/debug

check-debug: build
	$(STEP) "tests debug" ctest --preset debug -j $(JOBS)

check-tsan: tsan
	$(STEP) "tests tsan" ctest --preset tsan -j $(JOBS)

test: setup format build tsan tidy check-debug check-tsan

release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: release
	bash scripts/demo build/release

bench: release
	bash scripts/bench build/release

# The Debian package of a Release build of what it holds alone (build/package-release, no tests
# nor benchmarks): build/package/mivora-agent_<version>_<arch>.deb, alone in its folder.
package: setup-build
	@cmake --preset package >/dev/null
	$(STEP) "build package" cmake --build --preset package -j $(JOBS)
	rm -rf build/package
	$(STEP) package cpack --config build/package-release/CPackConfig.cmake -B build/package
	rm -rf build/package/_CPack_Packages

# Each fuzz target (libFuzzer, clang, build/fuzz) for FUZZ_SECONDS, JOBS targets at a time.
FUZZ_SECONDS ?= 60
fuzz: setup
	@cmake --preset fuzz >/dev/null
	$(STEP) "build fuzz" cmake --build --preset fuzz -j $(JOBS)
	$(STEP) fuzz bash fuzz/run build/fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build
