# make run    install what is missing, build, start the program
# make test   the same set-up, then the whole test suite
# make test SANITIZE=address | SANITIZE=thread   the suite under ASan+UBSan / TSan
# make fuzz FUZZ_TARGET=ini FUZZ_SECONDS=600     a libFuzzer run (clang)
# make install [PREFIX=/usr/local] [DESTDIR=dir]   program, manual, desktop entry, service unit
# make deb [ARCH=arm64]   Debian packages dalvenor and dalvenor-headless (no Qt) in the
#                         top folder, checked by lintian; ARCH=arm64 cross-builds dalvenor-headless
# make test-arm64         the build without the window for arm64, its unit tests and the
#                         client/server keying test under qemu-user (slow; not in make test)

SANITIZE ?=
# cmake --build runs make again; without this every level prints its directory.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),)
BUILD := build
else
BUILD := build-$(SANITIZE)
endif
# The same tree without the window and without Qt (the radio-site build).
BUILD_NOWINDOW := $(BUILD)-nowindow
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH ?= $(HOST_ARCH)
PREFIX ?= /usr/local
ifeq ($(SANITIZE),address)
# System libraries under Qt keep caches they never free; see the file.
export LSAN_OPTIONS := suppressions=$(CURDIR)/tests/lsan.supp
endif
ifeq ($(SANITIZE),thread)
# Qt is not built with the sanitizer; see the file.
export TSAN_OPTIONS := suppressions=$(CURDIR)/tests/tsan.supp
endif
FUZZ_TARGET ?= ini
FUZZ_SECONDS ?= 600

.PHONY: all setup configure build run test fuzz bench install clean
.PHONY: build-nowindow test-nowindow deb deb-headless setup-arm64 test-arm64

all: build

setup:
	@sh scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DSANITIZE=$(SANITIZE) > $(BUILD).configure.log 2>&1 || (cat $(BUILD).configure.log; exit 1)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The window needs a display; without one dalvenor says so and runs headless.
# Only the program is built, quietly: progress goes to a log, and only what
# the compiler says (warnings, errors) is shown.
run: configure
	@echo "Building dalvenor (full log: $(BUILD).build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) --target dalvenor > $(BUILD).build.log 2>&1; rc=$$?; \
	grep -v -E '^\[ *[0-9]+%\]|^Consolidate compiler generated|^Built target' $(BUILD).build.log; \
	exit $$rc
	@exec $(BUILD)/dalvenor $(ARGS)

build-nowindow: setup
	@cmake -S . -B $(BUILD_NOWINDOW) -DSANITIZE=$(SANITIZE) -DDALVENOR_WINDOW=OFF > $(BUILD_NOWINDOW).configure.log 2>&1 \
	    || (cat $(BUILD_NOWINDOW).configure.log; exit 1)
	@cmake --build $(BUILD_NOWINDOW) -j $(JOBS)

# DALVENOR_SANITIZE tells the tests which sanitizer slows the programs down.
# First the build without the window: its unit tests (each folder's program
# once), the fuzz replays, a short headless run (settings and the client/server
# keying) of its program and its install tree. Then the whole suite on the
# window build, with the installed package's test (so the package is built first).
test: build deb-headless build-nowindow
	@$(MAKE) test-nowindow
	@cd $(BUILD) && DALVENOR_SANITIZE=$(SANITIZE) ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-nowindow: build-nowindow
	@cd $(BUILD_NOWINDOW) && DALVENOR_SANITIZE=$(SANITIZE) ctest --output-on-failure -j $(JOBS) \
	    -R '_whole$$|^fuzz_replay_|^e2e_test_(frame|network|install)$$'

# Packages of the host's architecture, or (ARCH=arm64) the cross-built dalvenor-headless.
deb: $(if $(filter $(HOST_ARCH),$(ARCH)),setup,setup-arm64)
	@sh scripts/make_deb.sh $(ARCH) $(JOBS)

# Only dalvenor-headless, for this machine (what make test installs).
deb-headless: setup
	@sh scripts/make_deb.sh $(HOST_ARCH) $(JOBS) headless

setup-arm64:
	@sh scripts/setup-arm64.sh

test-arm64: setup-arm64
	@cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/scripts/aarch64-linux-gnu.cmake -DDALVENOR_WINDOW=OFF \
	    > build-arm64.configure.log 2>&1 || (cat build-arm64.configure.log; exit 1)
	@cmake --build build-arm64 -j $(JOBS)
	@sh scripts/test_arm64.sh build-arm64 $(JOBS)

fuzz: setup
	@# fuzzer-no-link gives the modules under test coverage feedback (the
	@# target itself links libFuzzer); crash inputs go to build-fuzz/, not the tree.
	@cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link" > build-fuzz.configure.log 2>&1 \
	    || (cat build-fuzz.configure.log; exit 1)
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_$(FUZZ_TARGET)
	@mkdir -p build-fuzz/corpus-$(FUZZ_TARGET) build-fuzz/artifacts-$(FUZZ_TARGET)
	build-fuzz/tests/fuzz/fuzz_$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=build-fuzz/artifacts-$(FUZZ_TARGET)/ \
	    build-fuzz/corpus-$(FUZZ_TARGET) tests/fuzz/corpus/$(FUZZ_TARGET)

bench: build
	@ls $(BUILD)/bench/bench_* 2>/dev/null || echo "no benchmarks built"

# The prefix is set at configure time too: the service unit names the binary's path.
install: setup
	@cmake -S . -B $(BUILD) -DSANITIZE=$(SANITIZE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) > $(BUILD).configure.log 2>&1 || (cat $(BUILD).configure.log; exit 1)
	@cmake --build $(BUILD) -j $(JOBS) --target dalvenor
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD)

clean:
	rm -rf build build-address build-thread build-fuzz build-nowindow build-*-nowindow build-arm64 build-deb-* *.configure.log
