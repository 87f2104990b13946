#!/bin/sh
# Regenerates the capture corpus: ffmpeg sends samples/sample.ts (and
# tests/streams/audio-only.ts) in real time over UDP and RTP to the loopback
# interface while tcpdump or dumpcap records it, one RTP capture is damaged
# by rewriting its records, and ffmpeg writes two 192-byte M2TS files.
# The captures differ on every run (arrival times, source ports, RTP SSRC and
# first sequence number); the M2TS files are bit for bit the same.
# Needs root (to capture), ffmpeg, tcpdump, dumpcap, tshark and python3
# (Debian: apt-get install ffmpeg tcpdump tshark python3). Takes about 20 s.
set -eu
cd "$(dirname "$0")"

for tool in ffmpeg tcpdump dumpcap tshark capinfos python3 timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "make-captures.sh: $tool not found (Debian: apt-get install ffmpeg tcpdump tshark python3)" >&2
        exit 1
    fi
done
if [ "$(id -u)" != 0 ]; then
    echo "make-captures.sh: capturing on lo and any needs root" >&2
    exit 1
fi

sample=../../samples/sample.ts
audio=../streams/audio-only.ts
# Above Linux's ephemeral range (32768-60999), so never a sender's own port.
udp_port=61010
rtp_port=61020          # even; ffmpeg sends RTCP to the next port up
first_port=61030
second_port=61032
sll_port=61040

tmp=$(mktemp -d)
capture=
cleanup() {
    if [ -n "$capture" ]; then kill "$capture" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# start_capture FILE COMMAND...: starts a capture that writes $tmp/FILE
# and waits until it listens. Everything runs under timeout so that nothing
# outlives a stuck run.
start_capture() {
    file=$1
    log=$tmp/$1.log
    shift
    timeout 30 "$@" 2>"$log" &
    capture=$!
    tries=0
    until grep -q -e 'listening on' -e 'Capturing on' "$log"; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 "$capture" 2>/dev/null; then
            echo "make-captures.sh: capture did not start:" >&2
            cat "$log" >&2
            exit 1
        fi
        sleep 0.1
    done
}

# stop_capture: waits a second for the last datagrams, stops the capture as
# a person would (SIGINT, which timeout hands on), fails if the kernel
# dropped any packet (README.md counts every datagram sent) and copies the
# file in place, owned and readable as any file here (tcpdump hands its
# files to its own user, dumpcap makes them private).
stop_capture() {
    sleep 1
    kill -INT "$capture"
    status=0
    wait "$capture" || status=$?
    capture=
    if [ $status != 0 ]; then
        echo "make-captures.sh: capture ended with status $status:" >&2
        cat "$log" >&2
        exit 1
    fi
    if ! grep -q -e '^0 packets dropped by kernel' -e 'received/dropped on interface .*/0 ' "$log"; then
        echo "make-captures.sh: the capture lost packets:" >&2
        cat "$log" >&2
        exit 1
    fi
    rm -f "$file"
    cat "$tmp/$file" > "$file"
}

# send FILE FORMAT URL: FILE once in real time with -c copy. ffmpeg remuxes
# it, which for these files of its own gives back the same bytes over raw
# UDP; its RTP mux is a mux of its own. Without -flush_packets 0 the muxer
# flushes at every frame and datagrams are short.
send() {
    timeout 30 ffmpeg -v error -nostdin -re -i "$1" -c copy -flush_packets 0 -f "$2" "$3"
}

# The immediate mode hands each packet over at once; with it a ring of
# default size has only a few slots and drops packets, hence -B.
tcpdump_lo() {
    file=$1
    shift
    start_capture "$file" tcpdump -i lo -s 65535 -B 16384 --immediate-mode -U \
        --time-stamp-precision=nano -w "$tmp/$file" "$@"
}

# Raw UDP, 7 TS packets per datagram, nanosecond pcap.
tcpdump_lo sample-udp.pcap udp port $udp_port
send $sample mpegts "udp://127.0.0.1:$udp_port?pkt_size=1316"
stop_capture

# RTP (payload type 33, 7 TS packets per datagram) and its RTCP sender
# report on the next port: two flows.
tcpdump_lo sample-rtp.pcap udp portrange $rtp_port-$((rtp_port + 1))
send $sample rtp_mpegts "rtp://127.0.0.1:$rtp_port"
stop_capture

# Two senders at once into one pcapng (tcpdump cannot write pcapng).
start_capture two-flows.pcapng dumpcap -i lo -B 16 -w "$tmp/two-flows.pcapng" \
    -f "udp port $first_port or udp port $second_port"
send $sample mpegts "udp://127.0.0.1:$first_port?pkt_size=1316" &
first=$!
send $audio mpegts "udp://127.0.0.1:$second_port?pkt_size=1316" &
second=$!
wait $first
wait $second
stop_capture

# The any device: Linux cooked capture (tcpdump picks v2), microsecond pcap.
start_capture sample-linux-sll.pcap tcpdump -i any -s 65535 -B 16384 --immediate-mode -U \
    -w "$tmp/sample-linux-sll.pcap" udp port $sll_port
send $sample mpegts "udp://127.0.0.1:$sll_port?pkt_size=1316"
stop_capture

# The RTP capture with records 10 and 20 dropped and records 30 and 31
# swapped (numbers of the clean capture, from 1). A swap exchanges the
# datagrams and keeps the arrival times where they were, as a reordering
# path would deliver them.
python3 - sample-rtp.pcap sample-rtp-lossy.pcap $rtp_port <<'EOF'
import struct
import sys

source, target, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(source, "rb").read()
order = {b"\xd4\xc3\xb2\xa1": "<", b"\x4d\x3c\xb2\xa1": "<",
         b"\xa1\xb2\xc3\xd4": ">", b"\xa1\xb2\x3c\x4d": ">"}[data[:4]]
if struct.unpack(order + "I", data[20:24])[0] != 1:
    sys.exit("sample-rtp.pcap: not an Ethernet capture")
records = []
at = 24
while at < len(data):
    stamp = data[at:at + 8]
    caplen = struct.unpack(order + "I", data[at + 8:at + 12])[0]
    records.append([stamp, data[at + 8:at + 16], data[at + 16:at + 16 + caplen]])
    at += 16 + caplen


def rtp_to_port(frame):
    ip = frame[14:]
    udp = ip[(ip[0] & 15) * 4:]
    return (frame[12:14] == b"\x08\x00" and ip[9] == 17 and
            struct.unpack(">H", udp[2:4])[0] == port and udp[8] >> 6 == 2 and
            udp[9] & 0x7F == 33)


for number in (10, 20, 30, 31):
    if not rtp_to_port(records[number - 1][2]):
        sys.exit(f"sample-rtp.pcap: record {number} is not an RTP datagram to port {port}")
a, b = records[29], records[30]
a[1:], b[1:] = b[1:], a[1:]
kept = [r for n, r in enumerate(records, 1) if n not in (10, 20)]
with open(target, "wb") as f:
    f.write(data[:24])
    for stamp, lengths, frame in kept:
        f.write(stamp + lengths + frame)
EOF

# 192-byte packets: a 4-byte header with the 30-bit arrival_time_stamp,
# then the TS packet. With -muxrate the stamps follow the constant-rate mux
# schedule; without it ffmpeg derives them from the byte position at a rate
# of 1 bit/s, so they wrap and jump: real files of both kinds exist.
ff() {
    ffmpeg -v error -y -nostdin -threads 1 -fflags +bitexact "$@"
}
ff -i $sample -c copy -f mpegts -mpegts_m2ts_mode 1 -muxrate 2M sample.m2ts
ff -i $sample -c copy -f mpegts -mpegts_m2ts_mode 1 sample-nomuxrate.m2ts
for m2ts in sample.m2ts sample-nomuxrate.m2ts; do
    sync=$(od -An -tx1 -j4 -N1 $m2ts)$(od -An -tx1 -j196 -N1 $m2ts)
    if [ $(($(wc -c < $m2ts) % 192)) != 0 ] || [ "$sync" != " 47 47" ]; then
        echo "make-captures.sh: $m2ts is not made of 192-byte packets" >&2
        exit 1
    fi
done

for file in sample-udp.pcap sample-rtp.pcap sample-rtp-lossy.pcap two-flows.pcapng \
    sample-linux-sll.pcap; do
    echo "$file: $(capinfos -M -c $file | sed -n 's/^Number of packets: *//p') records"
done
