# Convenience wrapper around CMake.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all demo check bench fuzz clean

all: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# The tools on the bundled sample stream. Only the three programs it runs
# are built, quietly: the build's output shows only when the build fails.
DEMO_PROGRAMS = hdrlistpos stampscan tscheck
demo:
	@log=$$(mktemp); \
	{ [ -f $(BUILD)/Makefile ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); } > $$log 2>&1 && \
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_PROGRAMS) >> $$log 2>&1 || { cat $$log; rm -f $$log; exit 1; }; \
	rm -f $$log
	@echo '$$ hdrlistpos < samples/sample.ts | head -n 8'
	@$(BUILD)/listers/hdrlistpos < samples/sample.ts | head -n 8; true
	@echo '$$ stampscan < samples/sample.ts | head -n 8'
	@$(BUILD)/stampscan/stampscan < samples/sample.ts | head -n 8; true
	@echo '$$ tscheck --events 4 < samples/sample.ts'
	@$(BUILD)/tscheck/tscheck --events 4 < samples/sample.ts; true
	@echo '$$ tscheck --svg $(BUILD)/demo.svg < samples/sample.ts > /dev/null'
	@$(BUILD)/tscheck/tscheck --svg $(BUILD)/demo.svg < samples/sample.ts > /dev/null; true
	@echo "picture of the sample's clocks and events: $(BUILD)/demo.svg"

# Every test, the long ones included, in the normal build and again under
# AddressSanitizer and UndefinedBehaviorSanitizer; first what the tests use
# from Debian, installed when missing (.ci/setup).
check:
	@sh .ci/setup
	$(MAKE) --no-print-directory all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTSPEEK_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest -j $(JOBS) --output-on-failure

# Release build, then the whole-program benchmark on the whole streams of
# the sample and the corpus, repeated to 200 MB, a 1 GB capture and an M2TS
# file made from them (all in build-bench/), tscheck's peak memory on the
# streams made to use all of it (bench/worst_memory_bench.py), and the live probe on loopback
# feeds of 1 Gbit/s and 100 Mbit/s (bench/udp_bench.sh; about 3 minutes),
# and the fleet: 200 feeds of 10 Mbit/s for 60 s in one tscheck --feeds
# against the bare receivers of them (bench/fleet_bench.sh; about 4 minutes),
# and the probe's page of 200 such feeds, fetched while they run
# (bench/page_bench.py; under a minute).
BENCH_STREAMS = samples/sample.ts $(filter-out tests/streams/damaged-%,$(wildcard tests/streams/*.ts))
bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/tsbench build-bench build-bench $(BENCH_STREAMS)
	python3 bench/worst_memory_bench.py build-bench build-bench
	bench/udp_bench.sh -n 1 -c all build-bench/tscheck/tscheck build-bench/bench/udp_blast build-bench/bench/udp_floor
	bench/fleet_bench.sh build-bench/tscheck/tscheck build-bench/bench/udp_blast build-bench/bench/fleet_floor
	python3 bench/page_bench.py build-bench/tscheck/tscheck build-bench/bench/udp_blast

# The libFuzzer targets side by side for FUZZ_SECONDS each, seeded with
# slices of the corpus; findings land in build-fuzz/. The three filters get
# slices and inputs of six packets (short inputs let mutations reach every
# header path quickly); tscheck gets 24, room for the sections, PCRs and PES
# starts whose state its checks carry from packet to packet, and slices of
# thinned streams that span seconds in those 24 (tests/fuzz/thin_seeds.py).
# tscheck reads every input format, so it also gets slices of the M2TS files
# and the captures of tests/captures (tests/fuzz/capture_slices.py: the file
# header and a few records), and the crafted captures and 192/204/208-byte
# streams of tests/fuzz/capture_seeds.cpp (every link type, RTP and raw UDP,
# damaged headers, records and files).
# The text decoder of tscheck's service information runs alongside for
# FUZZ_SI_TEXT_RUNS inputs, seeded with a string of each table of Annex A
# (tests/fuzz/si_text_seeds.py).
FUZZ_SECONDS ?= 600
FUZZ_SI_TEXT_RUNS ?= 10000000
fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DTSPEEK_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_stampscan fuzz_hdrlist fuzz_hdrlistpos fuzz_tscheck fuzz_capture_seeds fuzz_si_text
	rm -rf build-fuzz/seeds-si-text && python3 tests/fuzz/si_text_seeds.py build-fuzz/seeds-si-text
	rm -rf build-fuzz/seeds build-fuzz/seeds-tscheck && mkdir -p build-fuzz/seeds build-fuzz/seeds-tscheck
	for s in samples/*.ts tests/streams/*.ts; do \
	  split -b 1128 -a 3 $$s build-fuzz/seeds/$$(basename $$s .ts)-; \
	  split -b 4512 -a 3 $$s build-fuzz/seeds-tscheck/$$(basename $$s .ts)-; \
	  python3 tests/fuzz/thin_seeds.py $$s build-fuzz/seeds-tscheck/thin-$$(basename $$s .ts)-; done
	for m in tests/captures/*.m2ts; do \
	  split -b 4416 -a 3 $$m build-fuzz/seeds-tscheck/$$(basename $$m)-; \
	  python3 tests/fuzz/thin_seeds.py $$m build-fuzz/seeds-tscheck/thin-$$(basename $$m)- 192; done
	for c in tests/captures/*.pcap tests/captures/*.pcapng; do \
	  python3 tests/fuzz/capture_slices.py $$c build-fuzz/seeds-tscheck/$$(basename $$c)-; done
	build-fuzz/tests/fuzz/fuzz_capture_seeds samples/sample.ts build-fuzz/seeds-tscheck/crafted-
	mkdir -p build-fuzz/corpus-si_text; \
	(cd build-fuzz && tests/fuzz/fuzz_si_text corpus-si_text seeds-si-text -max_len=300 \
	  -runs=$(FUZZ_SI_TEXT_RUNS) -print_final_stats=1 > fuzz-si_text.log 2>&1) & \
	for p in stampscan hdrlist hdrlistpos tscheck; do \
	  mkdir -p build-fuzz/corpus-$$p; \
	  if [ $$p = tscheck ]; then seeds=seeds-tscheck len=4512; else seeds=seeds len=1128; fi; \
	  (cd build-fuzz && tests/fuzz/fuzz_$$p corpus-$$p $$seeds -max_len=$$len -dict=$(CURDIR)/tests/fuzz/ts.dict \
	    -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 > fuzz-$$p.log 2>&1) & \
	done; wait
	@for p in stampscan hdrlist hdrlistpos tscheck si_text; do echo "== fuzz_$$p"; \
	  grep -E '^#[0-9]+.*DONE|^stat::|ERROR|fuzz check failed|Test unit written' build-fuzz/fuzz-$$p.log || true; done

clean:
	rm -rf $(BUILD)
