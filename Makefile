# The two entry points: `make demo` and `make test`.
# `make test` runs, in order: setup, format, build (debug, ASan/UBSan), then the debug tests.
.PHONY: all setup format format-fix build check-debug release test demo bench clean
# Steps run one after the other; each build is parallel by itself.
.NOTPARALLEL:

JOBS ?= $(shell nproc)
STEP = @scripts/step

all: build

setup:
	$(STEP) setup bash scripts/setup

format: setup
	$(STEP) format bash scripts/format

format-fix:
	bash scripts/format --fix

build: setup
	@cmake --preset debug >/dev/null
	$(STEP) "build debug" cmake --build --preset debug -j $(JOBS)

check-debug: build
	$(STEP) "tests debug" ctest --preset debug

test: setup format build check-debug

release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: release
	bash scripts/demo build/release

bench: release
	bash scripts/bench build/release

clean:
	rm -rf build
