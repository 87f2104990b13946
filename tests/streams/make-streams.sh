#!/bin/sh
# Regenerates the real-stream corpus: small transport streams made by ffmpeg
# from its test sources, bit for bit the same on every run, and damaged
# variants cut from them. Needs ffmpeg (Debian: apt-get install ffmpeg).
set -eu
cd "$(dirname "$0")"

ff() {
    ffmpeg -v error -y -threads 1 "$@"
}
video() {  # video test source of $1 seconds
    echo "testsrc=size=176x144:rate=25:duration=$1"
}
tone() {  # audio test source of $1 seconds at $2 Hz
    echo "sine=frequency=$2:sample_rate=48000:duration=$1"
}
exact="-fflags +bitexact -flags +bitexact -map_metadata -1"

# MPEG-2 video with B-frames, MPEG-1 layer II audio.
ff -f lavfi -i "$(video 2)" -f lavfi -i "$(tone 2 440)" \
    -c:v mpeg2video -bf 2 -g 12 -b:v 600k -c:a mp2 -b:a 128k $exact -f mpegts mpeg2-mp2.ts

# Audio only: the PCR rides on the audio PID.
ff -f lavfi -i "$(tone 4 1000)" -c:a mp2 -b:a 128k $exact -f mpegts audio-only.ts

# Two programs in one stream.
ff -f lavfi -i "$(video 2)" -f lavfi -i "$(tone 2 440)" \
    -f lavfi -i "testsrc2=size=176x144:rate=25:duration=2" -f lavfi -i "$(tone 2 660)" \
    -map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video -bf 2 -b:v 300k -c:a mp2 -b:a 96k \
    -program title=one:st=0:st=1 -program title=two:st=2:st=3 $exact -f mpegts two-programs.ts

# Constant bit rate with null packets, a short PCR period, non-default PIDs.
ff -f lavfi -i "$(video 2)" -f lavfi -i "$(tone 2 440)" \
    -c:v mpeg2video -bf 2 -b:v 300k -c:a mp2 -b:a 96k -muxrate 1000000 -pcr_period 10 \
    -mpegts_start_pid 0x0421 -mpegts_pmt_start_pid 0x0FA0 $exact -f mpegts cbr-nulls.ts

# Time stamps that start past one hour.
ff -f lavfi -i "$(video 2)" -f lavfi -i "$(tone 2 440)" \
    -c:v mpeg2video -bf 2 -b:v 300k -c:a mp2 -b:a 96k -output_ts_offset 3725 $exact \
    -f mpegts past-one-hour.ts

# PTS, DTS and PCR that cross the 33-bit wrap (2^33 ticks are 95443.717 s).
ff -f lavfi -i "$(video 3)" -f lavfi -i "$(tone 3 440)" \
    -c:v mpeg2video -bf 2 -b:v 300k -c:a mp2 -b:a 96k -output_ts_offset 95442.5 $exact \
    -f mpegts wrap-33-bit.ts

# Service names in the SDT: the name in UTF-8 (ffmpeg writes it behind the
# selector 0x15), the provider already in ISO/IEC 8859-9 behind its selector
# 0x05 (a string that starts with a selector ffmpeg writes as it is).
ff -f lavfi -i "$(tone 1 440)" -c:a mp2 -b:a 64k $exact -metadata service_name="Télé Łódź 東京" \
    -metadata service_provider="$(printf '\005T\374rk Yay\375n A\336')" -f mpegts service-names.ts

# Damaged variants of the MPEG-2 stream; offsets in whole packets of 188.
src=mpeg2-mp2.ts
size=$(wc -c < $src)
# Garbage between packets 10 and 11, and 25 bytes between 40 and 41.
{ head -c $((188 * 10)) $src; printf 'garbage bytes between packets'
  tail -c +$((188 * 10 + 1)) $src | head -c $((188 * 30))
  head -c 25 /dev/zero; tail -c +$((188 * 40 + 1)) $src; } > damaged-garbage.ts
# Cut inside the last packet.
head -c $((size - 100)) $src > damaged-cut.ts
# 30 bytes deleted from inside packet 20.
{ head -c $((188 * 20 + 50)) $src; tail -c +$((188 * 20 + 80 + 1)) $src; } > damaged-deleted.ts
# A false sync byte (G) inside garbage between packets 15 and 16.
{ head -c $((188 * 15)) $src; printf 'xxGyyyyyyyyyyyyyyyyyyyyyyy'
  tail -c +$((188 * 15 + 1)) $src; } > damaged-false-sync.ts

# A minute of low-rate audio alone, its PCRs on the audio PID every 40 ms at
# the most (the mux rate fills in), for what changes over a minute: its PMT
# stopping after 20 s is cut out by the test. In a folder of its own: no
# goldens of the seed programs for it.
mkdir -p long
ff -f lavfi -i "sine=frequency=1000:sample_rate=16000:duration=60" -c:a mp2 -b:a 8k \
    -pcr_period 20 -muxrate 64000 $exact -f mpegts long/audio-60s.ts
