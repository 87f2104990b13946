#!/bin/sh
# Benchmark (the fleet): what tscheck --feeds costs, drops and holds on
# many feeds at once over loopback, against the bare receivers of the same
# feeds in one process (fleet_floor), woken by each datagram or every tick.
#
#   fleet_bench.sh [-s SECONDS] [-f FEEDS] [-r MBIT] [-p PORT] [-o DIR]
#                  TSCHECK UDP_BLAST FLEET_FLOOR
#
#   -s  seconds of feed (default 60)
#   -f  feeds (default 200)
#   -r  Mbit/s of UDP payload of each feed (default 10)
#   -p  first UDP port (default 60000); the metrics on PORT-1 (TCP)
#   -o  directory for the runs' files (default a new one under /tmp)
#
# Each run: FEEDS udp_blast senders of RTP feeds to 127.0.0.1:PORT+i, and
# one receiver of them all:
#   floor-datagram  fleet_floor, poll and read what is ready
#   floor-tick      fleet_floor, every 10 ms every socket until empty
#   tscheck         tscheck --feeds FILE --json --metrics, scraped every
#                   5 s by curl (the slowest scrape is kept)
# CPU is user + system seconds of the receiver over the seconds of feed;
# memory the receiver's peak resident set (/usr/bin/time %M). Received and
# drops are the receiver's own counts (tscheck: summed over its reports).
# Every datagram goes to 127.0.0.1; every process is bounded in time.
# Targets: tscheck drops nothing, at most 0.5 core, at most 256 MiB, and
# every scrape under 100 ms. Exit status: 0 when the runs were made, 2 on
# a usage or setup error.

set -u

usage() {
    echo "usage: fleet_bench.sh [-s SECONDS] [-f FEEDS] [-r MBIT] [-p PORT] [-o DIR] TSCHECK UDP_BLAST FLEET_FLOOR" >&2
    exit 2
}

seconds=60
feeds=200
rate=10
port=60000
dir=
while getopts s:f:r:p:o: option; do
    case $option in
    s) seconds=$OPTARG ;;
    f) feeds=$OPTARG ;;
    r) rate=$OPTARG ;;
    p) port=$OPTARG ;;
    o) dir=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 3 ] || usage
tscheck=$1
blast=$2
floor=$3
for program in "$tscheck" "$blast" "$floor"; do
    [ -x "$program" ] || { echo "fleet_bench.sh: not an executable: $program" >&2; exit 2; }
done
for tool in curl python3 timeout; do
    command -v "$tool" >/dev/null 2>&1 || { echo "fleet_bench.sh: needs $tool" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "fleet_bench.sh: needs /usr/bin/time" >&2; exit 2; }
case $seconds$feeds$port in
*[!0-9]*) echo "fleet_bench.sh: SECONDS, FEEDS and PORT are whole numbers" >&2; exit 2 ;;
esac
if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/fleet_bench.XXXXXX) || exit 2
else
    mkdir -p "$dir" || exit 2
fi
last_port=$((port + feeds - 1))
metrics_port=$((port - 1))
listen=$((seconds + 2))
watchdog=$((seconds + 30))
file=$dir/feeds
i=0
: >"$file"
while [ $i -lt "$feeds" ]; do
    echo "feed-$i 127.0.0.1:$((port + i))" >>"$file"
    i=$((i + 1))
done

bound() {
    awk -v p=":$(printf '%04X' "$1")" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' /proc/net/udp
}

wait_bound() {
    tries=0
    while [ $tries -lt 200 ]; do
        bound "$last_port" && return 0
        sleep 0.05
        tries=$((tries + 1))
    done
    return 1
}

# The senders, one a feed, all at once; their datagrams summed.
blast_all() {
    i=0
    while [ $i -lt "$feeds" ]; do
        timeout -k 2 $watchdog "$blast" 127.0.0.1:$((port + i)) "$rate" "$seconds" 7 rtp >"$1/blast-$i" 2>&1 &
        i=$((i + 1))
    done
    wait_senders=$(jobs -p)
}

sent_of() {
    cat "$1"/blast-* | awk '$1 == "datagrams" { n += $2 } END { print n + 0 }'
}

# "received drops" summed over the reports of tscheck --json.
tscheck_counts() {
    python3 -c '
import json, sys
text = open(sys.argv[1]).read()
decoder = json.JSONDecoder()
at, received, drops, reports = 0, 0, 0, 0
while True:
    while at < len(text) and text[at].isspace():
        at += 1
    if at >= len(text):
        break
    d, at = decoder.raw_decode(text, at)
    n = d.get("network") or {}
    received += n.get("datagrams") or 0
    drops += n.get("receive_drops") or 0
    reports += 1
print(received, drops, reports)
' "$1"
}

results=$dir/results
: >"$results"
for config in floor-datagram floor-tick tscheck; do
    run_dir=$dir/$config
    mkdir -p "$run_dir"
    case $config in
    floor-datagram | floor-tick)
        timeout -k 2 $watchdog /usr/bin/time -f '%U %S %M' -o "$run_dir/time" \
            "$floor" "$port" "$feeds" $((seconds + 5)) "${config#floor-}" >"$run_dir/out" 2>"$run_dir/err" &
        ;;
    tscheck)
        timeout -k 2 $watchdog /usr/bin/time -f '%U %S %M' -o "$run_dir/time" \
            "$tscheck" --feeds "$file" --for $listen --json --metrics 127.0.0.1:$metrics_port \
            >"$run_dir/out" 2>"$run_dir/err" &
        ;;
    esac
    receiver=$!
    if ! wait_bound; then
        echo "fleet_bench.sh: $config: no socket on port $last_port; see $run_dir/err" >&2
        wait $receiver
        continue
    fi
    (blast_all "$run_dir"; wait)  &
    senders=$!
    if [ "$config" = tscheck ]; then
        sleep 2
        k=0
        while [ $k -lt $(((seconds - 4) / 5)) ]; do
            curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}\n' --max-time 5 \
                "http://127.0.0.1:$metrics_port/metrics" >>"$run_dir/scrapes"
            sleep 5
            k=$((k + 1))
        done
    fi
    wait $senders
    wait $receiver
    sent=$(sent_of "$run_dir")
    set -- $(cat "$run_dir/time" | tail -n 1)
    cpu=$(awk -v u="$1" -v s="$2" 'BEGIN { printf "%.2f", u + s }')
    peak=$(awk -v k="$3" 'BEGIN { printf "%.1f", k / 1024 }')
    scrape=-
    if [ "$config" = tscheck ]; then
        set -- $(tscheck_counts "$run_dir/out")
        received=$1 drops=$2
        scrape=$(awk '$1 == 200 { if ($2 > m) m = $2; n++ } END { printf "%d/%d, slowest %.0f ms, %d bytes", n, NR, m * 1000, b } { b = $3 }' "$run_dir/scrapes")
    else
        received=$(awk '$1 == "datagrams" { print $2 }' "$run_dir/out")
        drops=$(awk '$1 == "datagrams" { print $4 }' "$run_dir/out")
    fi
    core=$(awk -v c="$cpu" -v s="$seconds" 'BEGIN { printf "%.3f", c / s }')
    echo "$config $sent ${received:--} ${drops:--} $cpu $core $peak $scrape" >>"$results"
    echo "fleet_bench: $(tail -n 1 "$results")" >&2
done

echo "fleet_bench: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); $feeds feeds of $rate Mbit/s for $seconds s; files in $dir"
awk -v feeds="$feeds" '
BEGIN { printf "%-16s %-10s %-10s %-6s %-8s %-7s %-9s %s\n", "receiver", "sent", "received", "drops", "CPU s", "cores", "peak MiB", "scrapes" }
{
    scrapes = ""
    for (i = 8; i <= NF; ++i) scrapes = scrapes (i > 8 ? " " : "") $i
    printf "%-16s %-10s %-10s %-6s %-8s %-7s %-9s %s\n", $1, $2, $3, $4, $5, $6, $7, scrapes == "" ? "-" : scrapes
    if ($1 == "tscheck") {
        slowest = $10 + 0
        ok = ($4 == 0 && $3 == $2 && $6 <= 0.5 && $7 <= 256 && slowest < 100)
        verdict = ok ? "met" : "MISSED"
    }
}
END {
    if (verdict != "")
        printf "\ntarget: tscheck --feeds drops nothing, at most 0.5 core, 256 MiB, scrapes under 100 ms: %s\n", verdict
}' "$results"
