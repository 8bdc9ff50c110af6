# make run    install what is missing, build, start the program
# make test   the same set-up, then the whole test suite
# make test SANITIZE=address | SANITIZE=thread   the suite under ASan+UBSan / TSan
# make fuzz FUZZ_TARGET=ini FUZZ_SECONDS=600     a libFuzzer run (clang)
# make install [PREFIX=/usr/local] [DESTDIR=dir]   program, manual, desktop entry, service unit

SANITIZE ?=
# cmake --build runs make again; without this every level prints its directory.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),)
BUILD := build
else
BUILD := build-$(SANITIZE)
endif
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

# DALVENOR_SANITIZE tells the tests which sanitizer slows the programs down.
test: build
	@cd $(BUILD) && DALVENOR_SANITIZE=$(SANITIZE) ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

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
	rm -rf build build-address build-thread build-fuzz *.configure.log
