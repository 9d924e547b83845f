# Convenience wrapper around CMake. `make` builds, `make run` starts the
# program in the current directory, `make test` builds and runs every test
# (normal build and AddressSanitizer + UndefinedBehaviorSanitizer build).

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
WERROR     := $(if $(CI),-DNIMBREL_WERROR=ON,)
CMAKE_GEN  := -G Ninja
THREADED_TESTS := base_context_test backend_ollama_chat_test backend_ollama_catalogue_test \
  console_spinner_test console_console_ui_test term_line_reader_test shell_interrupt_posix_test \
  shell_repl_test tools_web_search_test

.PHONY: format format-check all build run test test-normal test-asan test-tsan deps deps-runtime install bench fuzz fuzz-smoke clean

all: build

deps-runtime:
	@scripts/install-deps.sh --runtime

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release $(WERROR)

build: deps-runtime $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target nimbrel

run: build
	$(BUILD)/nimbrel

test: deps test-normal test-asan test-tsan

# Configured again with the tests asked for: a build directory first made by
# `make run` on a machine without the test libraries has them off. The
# benchmarks are built too (not run), so they keep up with the code.
test-normal:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=ON -DNIMBREL_BENCH=ON $(WERROR)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DNIMBREL_SANITIZE=address,undefined $(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# Only the parts that run background threads are built and run under
# ThreadSanitizer; the label is set on those tests.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DNIMBREL_SANITIZE=thread $(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(THREADED_TESTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCH=ON
	cmake --build build-bench -j $(JOBS)

# libFuzzer needs clang; clang 16 compiles libstdc++ 12's std::expected once it
# is told that its concepts support is complete (it is, for what we use).
fuzz: deps
	@scripts/install-deps.sh --fuzz
	CXX=clang++-16 CXXFLAGS="-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L" \
	  cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNIMBREL_FUZZ=ON -DNIMBREL_TESTS=OFF -DNIMBREL_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS)

# Runs every fuzz target for a few seconds from its checked-in corpus; new
# inputs go to a scratch directory, so the tree stays clean.
FUZZ_SECONDS ?= 5
fuzz-smoke: fuzz
	@set -e; scratch=$$(mktemp -d); trap 'rm -rf "$$scratch"' EXIT; \
	for f in build-fuzz/fuzz/*_fuzzer; do \
	  name=$$(basename $$f); mkdir -p "$$scratch/$$name"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 "$$scratch/$$name" \
	    fuzz/corpus/$$name >"$$scratch/$$name.log" 2>&1 || { cat "$$scratch/$$name.log"; exit 1; }; \
	  echo "$$name: $$(grep -o 'number_of_executed_units: *[0-9]*' "$$scratch/$$name.log" | grep -o '[0-9]*$$') runs, no finding"; \
	done

# Every C++ file of the tree in the checked-in .clang-format style; CI fails on
# the first difference.
FORMAT_FILES = git ls-files '*.cpp' '*.h'
format:
	$(FORMAT_FILES) | xargs clang-format -i
format-check: deps
	$(FORMAT_FILES) | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-bench build-fuzz
