# The two entry points: `make demo` and `make test`.
.PHONY: all setup build release test demo bench clean

JOBS ?= $(shell nproc)

all: build

setup:
	@bash scripts/setup

build: setup
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset debug

demo: release
	bash scripts/demo build/release

bench: release
	bash scripts/bench build/release

clean:
	rm -rf build
