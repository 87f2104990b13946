#!/bin/sh
# Draws the README's pictures again: tscheck --svg on the sample stream,
# and on an M2TS file of ffmpeg's whose packets carry arrival stamps,
# rendered to PNG by rsvg-convert (Debian: librsvg2-bin).
# Run from anywhere; BUILD names the build folder (default build).
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target tscheck >/dev/null
"$BUILD/tscheck/tscheck" --svg "$BUILD/sample.svg" < samples/sample.ts >/dev/null || [ $? -eq 1 ]
rsvg-convert -f png -o doc/tscheck-sample.png "$BUILD/sample.svg"
"$BUILD/tscheck/tscheck" --svg "$BUILD/arrival.svg" < tests/captures/audio-long.m2ts >/dev/null || [ $? -eq 1 ]
rsvg-convert -f png -o doc/tscheck-arrival.png "$BUILD/arrival.svg"
echo doc/tscheck-sample.png doc/tscheck-arrival.png
