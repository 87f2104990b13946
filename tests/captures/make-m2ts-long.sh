#!/bin/sh
# Makes audio-long.m2ts: tests/streams/audio-only.ts played four times
# (about 15.9 s) as 192-byte M2TS packets at a constant mux rate of
# 256 kbit/s, so that the arrival_time_stamps follow a running clock for
# longer than the 10 s the PCR frequency offset and overall jitter need
# (sample.m2ts is 3 s). About 510 KiB, bit for bit the same on every run.
# Needs ffmpeg (Debian: apt-get install ffmpeg).
set -eu
cd "$(dirname "$0")"

if ! command -v ffmpeg >/dev/null 2>&1; then
    echo "make-m2ts-long.sh: ffmpeg not found (Debian: apt-get install ffmpeg)" >&2
    exit 1
fi

out=audio-long.m2ts
# -stream_loop 3: the input three more times, its time stamps carried on
# across each restart, so the PCRs stay continuous.
ffmpeg -v error -y -nostdin -threads 1 -fflags +bitexact -stream_loop 3 \
    -i ../streams/audio-only.ts -c copy -f mpegts -mpegts_m2ts_mode 1 -muxrate 256k $out

sync=$(od -An -tx1 -j4 -N1 $out)$(od -An -tx1 -j196 -N1 $out)
if [ $(($(wc -c < $out) % 192)) != 0 ] || [ "$sync" != " 47 47" ]; then
    echo "make-m2ts-long.sh: $out is not made of 192-byte packets" >&2
    exit 1
fi
echo "$out: $(($(wc -c < $out) / 192)) packets"
