#!/bin/sh
# Regenerates samples/sample.ts: 3 seconds of H.264 with B-frames and AAC in
# an MPEG-2 transport stream, bit for bit the same on every run.
# Needs ffmpeg (Debian: apt-get install ffmpeg).
set -eu
out=${1:-$(dirname "$0")/sample.ts}
ffmpeg -v error -y -threads 1 \
    -f lavfi -i testsrc=size=320x240:rate=25:duration=3 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 \
    -c:v libx264 -preset medium -bf 2 -g 25 -b:v 300k -x264-params threads=1 \
    -c:a aac -b:a 64k \
    -fflags +bitexact -flags +bitexact -map_metadata -1 \
    -f mpegts "$out"
