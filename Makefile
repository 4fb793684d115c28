# Front door over CMake. `make run` and `make test` work on a fresh Debian 12
# machine: both first install whatever packages are missing.

BUILD_DIR ?= build
SANITIZE ?=
ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

comma := ,
ifneq ($(SANITIZE),)
BUILD_DIR := build-$(subst $(comma),-,$(SANITIZE))
endif

DEPS := g++ cmake make pkg-config libgtest-dev liburing-dev python3 curl git
# `make test` also runs the README's health-check lines against the sidecar
# (tests/ops): HAProxy, and check_http and check_curl from the monitoring
# plugins; check_curl needs liburiparser1, which the plugins only recommend.
CHECKER_DEPS := haproxy monitoring-plugins-basic monitoring-plugins-standard liburiparser1

# `make install` puts the program in $(DESTDIR)$(PREFIX)/bin and its manual
# page in $(DESTDIR)$(PREFIX)/share/man/man1; `make uninstall` removes both.
PREFIX ?= /usr/local
DESTDIR ?=

# Windows x86-64 console program, cross-compiled with MinGW-w64 and checked
# under Wine: `make windows` builds build-windows/zolv-harrowind-sidecar.exe,
# `make windows-test` runs the Wine smoke test on it, then the black-box
# suites of tests/blackbox and a one-minute soak against it under Wine.
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_DEPS := cmake make g++-mingw-w64-x86-64-posix libasio-dev
WINE_DEPS := wine wine64 python3 curl

.PHONY: all deps build test run install uninstall clean windows windows-test fuzz soak crowds bench \
  dist dist-check deb deb-check

all: build

deps:
	@sh scripts/deps.sh $(DEPS)

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DSANITIZE="$(SANITIZE)"

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@sh scripts/deps.sh $(CHECKER_DEPS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Only the program: the unit tests are most of a first build.
run: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zolv-harrowind-sidecar
	./$(BUILD_DIR)/zolv-harrowind-sidecar $(ARGS)

install: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zolv-harrowind-sidecar
	@DESTDIR="$(DESTDIR)" PREFIX="$(PREFIX)" sh scripts/install.sh install \
	  $(BUILD_DIR)/zolv-harrowind-sidecar

uninstall:
	@DESTDIR="$(DESTDIR)" PREFIX="$(PREFIX)" sh scripts/install.sh uninstall

windows:
	@sh scripts/deps.sh $(WINDOWS_DEPS)
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

windows-test: windows
	@sh scripts/deps.sh $(WINE_DEPS)
	python3 tests/windows/pe_metadata.py $(WINDOWS_BUILD_DIR)/zolv-harrowind-sidecar.exe
	python3 tests/windows/smoke.py $(WINDOWS_BUILD_DIR)
	python3 tests/windows/blackbox.py $(WINDOWS_BUILD_DIR)
	python3 tests/windows/short_soak.py $(WINDOWS_BUILD_DIR)

# Release archives for Linux and Windows with their checksums, in dist/, built
# from the committed tree in build-dist and build-dist-windows (see
# scripts/dist.sh); ALLOW_DIRTY=1 builds uncommitted changes too, marked
# -dirty. `make dist-check` builds them twice in two fresh clones and fails
# unless both are identical (scripts/dist-check.sh), a few minutes.
ALLOW_DIRTY ?=
DIST_DEPS := git cmake make g++ libasio-dev liburing-dev g++-mingw-w64-x86-64-posix groff-base python3

dist:
	@sh scripts/deps.sh $(DIST_DEPS)
	@ALLOW_DIRTY=$(ALLOW_DIRTY) JOBS=$(JOBS) bash scripts/dist.sh

dist-check:
	@sh scripts/deps.sh $(DIST_DEPS)
	@JOBS=$(JOBS) bash scripts/dist-check.sh

# The Debian package alone, dist/zolv-harrowind-sidecar_VERSION_amd64.deb,
# from the same release build of the program (see scripts/deb.sh); `make
# deb-check` builds it and checks it with lintian and systemd-analyze
# (scripts/deb-check.sh), which it installs for that.
DEB_DEPS := git cmake make g++ liburing-dev libasio-dev
DEB_CHECK_DEPS := lintian systemd man-db

deb:
	@sh scripts/deps.sh $(DEB_DEPS)
	@ALLOW_DIRTY=$(ALLOW_DIRTY) JOBS=$(JOBS) bash scripts/dist.sh deb

deb-check: deb
	@sh scripts/deps.sh $(DEB_CHECK_DEPS)
	@bash scripts/deb-check.sh dist/zolv-harrowind-sidecar_*_amd64.deb

# libFuzzer targets under fuzz/, built by clang with the address and
# undefined-behaviour sanitizers apart from the normal build, each run for
# FUZZ_SECONDS (see fuzz/run.sh). The sanitizers' and libFuzzer's runtime
# comes apart from clang, in the package of clang's own major version
# (Debian 12: libclang-rt-14-dev; Debian 13: libclang-rt-19-dev), so it is
# named once clang is there.
FUZZ_SECONDS ?= 60
FUZZ_DEPS := clang llvm cmake make

fuzz:
	@sh scripts/deps.sh $(FUZZ_DEPS)
	@sh scripts/deps.sh libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh

# About a minute of idle, slow, malformed and polling clients beside a
# pipelining flood against the built binary, then its descriptors and memory,
# then two memory bursts that must give their memory back (see tests/soak/soak.py);
# about two minutes in all.
soak: build
	python3 tests/soak/soak.py --bin $(BUILD_DIR)/zolv-harrowind-sidecar

# Hostile crowds beside two pollers (bench/crowds.py): 2,000 clients trickling
# 1 MiB heads, 2,000 pipelining and never reading, 200 huge redirects never
# read; memory growth, pollers' worst wait and memory back, on each engine.
# First, how long this machine itself stops a thread when every core is busy,
# as a crowd makes them (bench/stall_probe.cpp): the pollers wait that too.
crowds: build
	@./$(BUILD_DIR)/stall-probe $$(nproc) 2
	python3 bench/crowds.py --bin $(BUILD_DIR)/zolv-harrowind-sidecar
	python3 bench/crowds.py --bin $(BUILD_DIR)/zolv-harrowind-sidecar --launch $(BUILD_DIR)/no-uring

# The sidecar against nginx and h2o (those installed) and floor-server, server
# and load generators on separate cores: one Markdown table of medians, kept
# as a dated file in bench/results/ (see bench/run.py), about 15 minutes;
# QUICK=1 a few minutes. ONLY=fairness (or startup, idle, throughput, comma-separated)
# measures only those parts. PROFILE=1 profiles the request path instead
# (bench/request_profile.py: callgrind, massif, system calls, perf), a few
# minutes; NO_PERF=1 leaves perf out of it. FLOOR=1 sets the sidecar beside
# floor-server alone, user and kernel time apart (bench/floor.py).
QUICK ?=
ONLY ?=
PROFILE ?=
NO_PERF ?=
# PROFILE=1 profiles a build linked against the shared C library: valgrind's
# heap profiler cannot see malloc inside a static binary.
PROFILE_BUILD_DIR ?= $(BUILD_DIR)-profile
BENCH_DEPS := wrk apache2-utils python3
# The servers measured beside the sidecar, each installed on its own: one
# that cannot be installed (Debian 13 has no h2o package) is left out of the
# table, which names it and says why.
BENCH_PEERS := nginx h2o
PROFILE_DEPS := valgrind strace linux-perf

bench: deps $(BUILD_DIR)/CMakeCache.txt
	@sh scripts/deps.sh $(BENCH_DEPS)
	@for peer in $(BENCH_PEERS); do \
	  sh scripts/deps.sh $$peer || echo "make bench: could not install $$peer; left out" >&2; \
	done
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zolv-harrowind-sidecar latency-probe \
	  fairness-probe floor-server no-uring
ifneq ($(FLOOR),)
	python3 bench/floor.py --sidecar $(BUILD_DIR)/zolv-harrowind-sidecar
else ifneq ($(PROFILE),)
	@sh scripts/deps.sh $(PROFILE_DEPS)
	cmake -S . -B $(PROFILE_BUILD_DIR) -DSIDECAR_STATIC=OFF
	cmake --build $(PROFILE_BUILD_DIR) -j $(JOBS) --target zolv-harrowind-sidecar no-uring
	python3 bench/request_profile.py --sidecar $(PROFILE_BUILD_DIR)/zolv-harrowind-sidecar \
	  --floor-server $(BUILD_DIR)/floor-server $(if $(NO_PERF),--no-perf)
else
	LATENCY_PROBE=$(BUILD_DIR)/latency-probe FAIRNESS_PROBE=$(BUILD_DIR)/fairness-probe \
	  FLOOR_SERVER=$(BUILD_DIR)/floor-server python3 bench/test_run.py
	python3 bench/run.py --sidecar $(BUILD_DIR)/zolv-harrowind-sidecar \
	  --probe $(BUILD_DIR)/latency-probe --fairness-probe $(BUILD_DIR)/fairness-probe \
	  --floor-server $(BUILD_DIR)/floor-server \
	  $(if $(QUICK),--quick) $(if $(ONLY),--only $(ONLY))
endif

clean:
	rm -rf build build-* dist
