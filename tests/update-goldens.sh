#!/bin/sh
# Rewrites the golden outputs from a build: tests/golden/NAME.PROGRAM for the
# sample and every stream of the corpus (for tscheck, its text report), and
# the pictures of tscheck --svg, tests/golden/NAME.svg, of a few inputs. Check
# the result against outside decoders with tests/check_with_decoders.py
# before committing it.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
for stream in samples/sample.ts tests/streams/*.ts; do
    name=$(basename "$stream" .ts)
    for program in stampscan/stampscan listers/hdrlist listers/hdrlistpos tscheck/tscheck; do
        "$build/$program" < "$stream" > "tests/golden/$name.$(basename $program)" || true
    done
done
for input in samples/sample.ts tests/captures/sample-rtp.pcap tests/captures/audio-long.m2ts \
             tests/streams/damaged-garbage.ts; do
    name=$(basename "$input"); name=${name%.*}
    "$build/tscheck/tscheck" --svg - < "$input" > "tests/golden/$name.svg" || true
done
# The picture of the ring of --metrics, of the fixture its test builds.
TSPEEK_UPDATE_GOLDENS=1 "$build/tests/recent_test" --gtest_filter='recent_picture.of_the_fixture*' > /dev/null
