# Entry points for people and CI. Every target installs what it needs first
# (scripts/setup.sh is idempotent and quick when everything is present).
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize
FUZZ_SECONDS ?= 60

.PHONY: setup build build-sanitize test test-sanitize ci demo bench clean fuzz fuzz-run fuzz-replay fuzz-ci

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQMG_SANITIZE=ON -DQMG_BUILD_BENCHMARKS=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

ci: test test-sanitize

demo: build
	bash scripts/demo.sh $(BUILD)

# libFuzzer targets (fuzz/run.sh): clang 19 is installed by
# scripts/setup-fuzz.sh; where it cannot be, these say so and succeed.
fuzz: setup
	JOBS=$(JOBS) bash fuzz/run.sh build

fuzz-run: setup
	JOBS=$(JOBS) bash fuzz/run.sh run $(FUZZ_SECONDS)

fuzz-replay: setup
	JOBS=$(JOBS) bash fuzz/run.sh replay

fuzz-ci: setup
	JOBS=$(JOBS) bash fuzz/run.sh ci

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
