# The two commands of the README: `make run` and `make test`. Everything else is a helper.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja

.PHONY: all bootstrap configure build test bench run clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DBRISOLT_SANITIZE=ON -DBRISOLT_TESTS=ON >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

test: build
	@cd build && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

bench: bootstrap
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBRISOLT_TESTS=OFF -DBRISOLT_BENCH=ON >/dev/null
	@cmake --build build-release -j $(JOBS)
	@set -e; for b in build-release/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS); done

run: bootstrap
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBRISOLT_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS) --target brisolt
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: Brisolt needs a display (DISPLAY or WAYLAND_DISPLAY is not set)"; exit 1; fi
	@build-release/src/desktop/brisolt

clean:
	rm -rf build build-release
