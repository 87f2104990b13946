#!/bin/sh
# Rewrites the golden outputs from a build: tests/golden/NAME.PROGRAM for the
# sample and every stream of the corpus (for tscheck, its text report). Check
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
