# Convenience wrapper around CMake.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all demo check bench clean

all: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# The tools on the bundled sample stream.
demo: all
	$(BUILD)/listers/hdrlistpos < samples/sample.ts | head -n 8; \
	$(BUILD)/stampscan/stampscan < samples/sample.ts | head -n 8; true

# Every test, the long ones included.
check: all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# Release build, then the whole-program benchmark (streams go to build-bench/).
bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/tsbench build-bench build-bench samples/*.ts

clean:
	rm -rf $(BUILD)
