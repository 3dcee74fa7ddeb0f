# Korvidane: `make run` and `make test` work from a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: all setup setup-host configure configure-host build host test run sanitize clean fuzz

all: build

# Everything: the host, the test programs, the benchmarks and the test peers.
setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The host alone: only the packages that building and running it need, and only
# the korvidane target and the libraries it links. The test programs are
# configured where GoogleTest is installed, but not built.
setup-host:
	@bash scripts/setup run

configure-host: setup-host
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

host: configure-host
	@cmake --build $(BUILD) -j $(JOBS) --target korvidane

# Every test once, every peer required; `make test PEERS=optional` lets a missing
# peer skip its test. Ends with "N passed, N failed, N skipped" (scripts/test).
PEERS ?= required
test: build
	@PEERS=$(PEERS) JOBS=$(JOBS) bash scripts/test $(BUILD)

# The suite under ASan and UBSan (build-asan), then the engine, transports and host under TSan (build-tsan).
sanitize:
	@bash scripts/sanitize

# Standard output is the command bridge's alone: what the set-up and the build
# print goes to standard error.
run:
	@$(MAKE) --no-print-directory host >&2
	@$(BUILD)/app/korvidane

# Every fuzz target with clang-19's libFuzzer, FUZZ_S seconds each (see scripts/fuzz).
fuzz:
	@bash scripts/fuzz

clean:
	@rm -rf $(BUILD)
