# Entry points: `make test`, `make run`, `make bench`, `make asan`, `make fuzz`.
# Build trees: build/ (g++), build-asan/ (clang with ASan+UBSan and fuzz targets).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_SECONDS ?= 20
FUZZ_JOBS ?= $(JOBS)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps configure build test run bench asan fuzz clean format

all: build

# Installs missing Debian build packages when run as root; otherwise says how.
deps:
	@missing=$$(for p in $$(cat .ci/packages); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing: $$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "missing build packages; run: sudo apt-get install -y $$(echo $$missing)"; exit 1; \
	  fi; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	./$(BUILD)/jex $(ARGS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, built
# with clang so that the fuzz targets come from the same tree.
$(ASAN_BUILD)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DJEX_SANITIZE=ON -DJEX_FUZZ=ON -DJEX_BENCH=OFF

asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# Runs every fuzz target from its committed seed corpus for FUZZ_SECONDS each,
# FUZZ_JOBS at once (CI: 15 s; a soak run: make fuzz FUZZ_SECONDS=600).
fuzz: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	bash fuzz/run_targets.sh $(ASAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

format:
	clang-format -i $$(git ls-files '*.cc' '*.hh')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
