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

DEPS := g++ cmake make pkg-config libasio-dev libgtest-dev python3 curl

.PHONY: all deps build test run clean

all: build

deps:
	@sh scripts/deps.sh $(DEPS)

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DSANITIZE="$(SANITIZE)"

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	./$(BUILD_DIR)/zolv-harrowind-sidecar $(ARGS)

clean:
	rm -rf build build-*
