BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: build test bench run deps clean format asan asan-core tsan fuzz fuzz-build

# The components that do their own locking, run under ThreadSanitizer.
TSAN_TESTS := base_test link_stream_test workpool_test platform_kube_test link_dispatcher_test link_runner_crowd_test

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tests, and meanwhile the benchmarks' build, so that they keep
# compiling: at the lowest CPU priority, it takes only what the tests leave
# idle while they wait on their peers. Its output is shown if it fails; the
# tests' result comes first.
test: build
	@nice -n 19 cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks \
	  >$(BUILD_DIR)/benchmarks-build.log 2>&1 & bench=$$!; \
	tests=0; scripts/run-tests $(BUILD_DIR) || tests=$$?; \
	if wait $$bench; then echo "benchmarks built"; \
	else cat $(BUILD_DIR)/benchmarks-build.log; echo "the benchmarks' build failed" >&2; \
	  [ $$tests -ne 0 ] || tests=1; fi; \
	exit $$tests

# The benchmark programs of bench/ (see the comments of each).
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

run: build
	$(BUILD_DIR)/src/agent/sentrel-agent agent

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B build-asan -G Ninja -DSENTREL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/run-tests build-asan

# The readers of outside text (YAML, JSON, OTLP JSON, Prometheus text) and the
# HTTP/2 front and its frame watch under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan: only the test binaries that hold
# them are built, so that CI (.ci/run runs this after make test) stays within
# a few minutes.
ASAN_CORE_TESTS := base_test platform_otelcol_test platform_grpcserver_test
ASAN_CORE_REGEX := ^(Yaml|Json|HTMLSafeJSON|OtlpJson|PromText|Http2Front|FrameWatch)[A-Za-z]*Test\.
asan-core: deps
	cmake -S . -B build-asan -G Ninja -DSENTREL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS) --target $(ASAN_CORE_TESTS)
	cd build-asan && \
	ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 --no-tests=error -R '$(ASAN_CORE_REGEX)'

# The components that do their own locking under ThreadSanitizer; see
# scripts/tsan.supp for what is suppressed and why.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DSENTREL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	    $$(find build-tsan/src -name $$t -type f -perm -u+x); \
	done

# The fuzz targets of fuzz/ (see fuzz/README.md), built with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz, and run side
# by side for FUZZ_SECONDS each, FUZZ_JOBS at a time.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 0
FUZZ_TARGETS ?=

fuzz-build:
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DSENTREL_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-15 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	scripts/run-fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

format:
	git ls-files -z '*.h' '*.cc' ':!:src/testing/otlp_js/**' | xargs -0 -P $(JOBS) -n 40 clang-format -i

clean:
	rm -rf $(BUILD_DIR)
