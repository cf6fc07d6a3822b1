# The two commands of the README: `make run` and `make test`. Everything else is a helper.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja

FUZZ_SECONDS ?= 60
FUZZERS = json op exif xmp dng decode embedded oplog live stun punch msgpack listing

.PHONY: all bootstrap configure build test bench run clean format format-check layers-check fuzz fuzz-seeds

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DBRISOLT_SANITIZE=ON -DBRISOLT_TESTS=ON -DBRISOLT_BENCH=ON \
	  -DBRISOLT_DEBUG_INFO=-g1 $(if $(BRISOLT_SHARED),-DBRISOLT_SHARED_DIR=$(BRISOLT_SHARED)) >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

# The format and layer checks come first: they take seconds, the build minutes.
test: format-check layers-check build
	@cd build && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

bench: bootstrap
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBRISOLT_TESTS=OFF -DBRISOLT_BENCH=ON >/dev/null
	@cmake --build build-release -j $(JOBS)
	@set -e; for b in build-release/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS); done

run: bootstrap
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBRISOLT_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS) --target brisolt
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then exec build-release/src/desktop/brisolt; fi; \
	shot="$${BRISOLT_SCREENSHOT:-$(CURDIR)/build-release/brisolt.png}"; \
	echo "make run: no display; running in screenshot mode under Xvfb"; \
	BRISOLT_SCREENSHOT="$$shot" xvfb-run -a -s "-screen 0 1920x1200x24" build-release/src/desktop/brisolt \
	  && test -f "$$shot" && echo "make run: screenshot in $$shot"

format:
	@scripts/format

format-check: bootstrap
	@scripts/format --check

# No library includes one above it (the order is in scripts/check-layers).
layers-check:
	@scripts/check-layers

# Each harness under libFuzzer with ASan and UBSan for FUZZ_SECONDS, from a copy of its seed corpus
# (build-fuzz/corpus/<name> keeps what it finds; crashes land in build-fuzz/findings/, logs in
# build-fuzz/logs/).
fuzz: bootstrap
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DBRISOLT_SANITIZE=ON -DBRISOLT_FUZZ=ON -DBRISOLT_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@set -e; mkdir -p build-fuzz/findings build-fuzz/logs; for f in $(FUZZERS); do \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; mkdir -p build-fuzz/corpus/$$f; \
	  cp -n fuzz/corpus/$$f/* build-fuzz/corpus/$$f/; \
	  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp:print_suppressions=0 \
	    build-fuzz/fuzz/$${f}_fuzz build-fuzz/corpus/$$f \
	    -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 -max_len=262144 \
	    -artifact_prefix=build-fuzz/findings/$$f- -print_final_stats=1 > build-fuzz/logs/$$f.log 2>&1; then \
	    grep -v '^#' build-fuzz/logs/$$f.log | tail -n 60; exit 1; fi; \
	  grep -E '^(Done|stat::(new_units|peak_rss))' build-fuzz/logs/$$f.log; done

# Rewrites the committed seed corpora from our own builders.
fuzz-seeds: configure
	@cmake --build build -j $(JOBS) --target fuzz_seeds
	@rm -rf fuzz/corpus && build/fuzz/fuzz_seeds fuzz/corpus

clean:
	rm -rf build build-release build-fuzz
