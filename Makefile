# Two commands for a fresh machine: `make run` and `make test`.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

JOBS ?= $(shell nproc)

.PHONY: setup build build-run run test bench format clean

setup:
	scripts/setup

build: setup
	cmake --build build -j $(JOBS)

build-run: setup
	cmake --build build-run -j $(JOBS) --target velk

# A daemon in the foreground on a data folder of its own, kept on this machine.
run: build-run
	scripts/run-node

# The whole test suite, under the sanitizers, inside a private network namespace; its
# parallelism and deadlines follow the cores present (see scripts/test). The long tests run
# while the rest builds (see scripts/make-test).
test: setup
	JOBS=$(JOBS) scripts/make-test

bench: setup
	cmake --build build-run -j $(JOBS)
	@echo "benchmarks are in build-run/bench/"

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-run
