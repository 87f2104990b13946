#!/bin/sh
# Benchmark (input layer, live feed): what tscheck --udp costs and drops on
# a continuous RTP feed over loopback, against the bare receive loop
# (udp_floor) and against socat | tscheck, the pipe users build today.
#
#   udp_bench.sh [-s SECONDS] [-n ROUNDS] [-r 'MBIT ...'] [-c 'CPUS ...']
#                [-k 'CONFIG ...'] [-p PORT] [-o DIR] TSCHECK UDP_BLAST UDP_FLOOR
#
#   -s  seconds of feed per run (default 10)
#   -n  rounds: every configuration runs this many times (default 3)
#   -r  rates in Mbit/s of UDP payload (default '1000 100')
#   -c  CPU sets: 'all' runs unpinned, anything else is handed to
#       taskset -c for sender and receiver alike (default 'all 0,1': CI
#       machines have 2 cores)
#   -k  configurations, of: floor udp udp-raw socat metrics every
#       (default all; floor always runs, the ratios need it)
#   -p  first UDP port to try (default 47000); metrics on PORT+1000
#   -o  directory for the runs' files (default a new one under /tmp)
#
# Configurations, each the receiver of one run of udp_blast to 127.0.0.1:
#   floor    udp_floor PORT S: recvmmsg and count, nothing else
#   udp      tscheck --udp 127.0.0.1:PORT --for S --json
#   udp-raw  the same on the feed without RTP headers
#   socat    socat -u UDP4-RECV:PORT - | tscheck --json, on the feed
#            without RTP headers: socat hands on bare payloads, and RTP
#            headers in the byte stream would be sync losses, not TS
#   metrics  udp with --metrics 127.0.0.1:PORT+1000, scraped every second
#   every    udp with --every 1 (JSON lines, the report the last one)
# The raw feed is sent at the rate that gives the same datagrams a second.
#
# Received: tscheck's network.datagrams; for socat input.packets / 7.
# Drops: the receiver's own count (tscheck network.receive_drops, the
# floor's SO_MEMINFO figure); for socat the drops column of its socket in
# /proc/net/udp, read after the feed ends while it still listens (the
# column is shown for every run as a cross-check). CPU: user + system of
# the receiver from /usr/bin/time; for socat, socat's and tscheck's added.
# The ratio is to the floor of the same round, rate and CPU set.
#
# Needs socat, curl, python3, timeout, taskset, /usr/bin/time. Every
# datagram goes to 127.0.0.1 (udp_blast refuses anything off the host);
# every process is bounded by --for, timeout or the floor's own stop.
# Exit status: 0 when all runs were made, 2 on a usage or setup error.

set -u

usage() {
    echo "usage: udp_bench.sh [-s SECONDS] [-n ROUNDS] [-r 'MBIT ...'] [-c 'CPUS ...'] [-k 'CONFIG ...'] [-p PORT] [-o DIR] TSCHECK UDP_BLAST UDP_FLOOR" >&2
    exit 2
}

seconds=10
rounds=3
rates='1000 100'
cpu_sets='all 0,1'
configs='floor udp udp-raw socat metrics every'
port=47000
dir=
while getopts s:n:r:c:k:p:o: option; do
    case $option in
    s) seconds=$OPTARG ;;
    n) rounds=$OPTARG ;;
    r) rates=$OPTARG ;;
    c) cpu_sets=$OPTARG ;;
    k) configs=$OPTARG ;;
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
    [ -x "$program" ] || { echo "udp_bench.sh: not an executable: $program" >&2; exit 2; }
done
for tool in socat curl python3 timeout taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "udp_bench.sh: needs $tool" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "udp_bench.sh: needs /usr/bin/time" >&2; exit 2; }
case $seconds$rounds$port in
*[!0-9]*) echo "udp_bench.sh: SECONDS, ROUNDS and PORT are whole numbers" >&2; exit 2 ;;
esac
if [ "$seconds" -eq 0 ] || [ "$rounds" -eq 0 ]; then usage; fi
for c in $configs; do
    case $c in
    floor | udp | udp-raw | socat | metrics | every) ;;
    *) echo "udp_bench.sh: no configuration $c" >&2; exit 2 ;;
    esac
done
case " $configs " in
*" floor "*) ;;
*) configs="floor $configs" ;;
esac

if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/udp_bench.XXXXXX) || exit 2
else
    mkdir -p "$dir" || exit 2
fi
results=$dir/results
: >"$results"

# Receivers stop by themselves a little after the feed; the watchdog only
# fires if one does not.
listen=$((seconds + 2))
watchdog=$((seconds + 20))

# The line of /proc/file for a local port (any address), empty if none.
socket_line() {
    awk -v p=":$(printf '%04X' "$2")" 'NR > 1 && substr($2, length($2) - 4) == p { print; exit }' "/proc/net/$1"
}

# A port from $port up with neither a UDP socket nor, at +1000, a TCP one.
take_port() {
    while [ -n "$(socket_line udp "$port")" ] || [ -n "$(socket_line tcp $((port + 1000)))" ]; do
        port=$((port + 1))
    done
    run_port=$port
    port=$((port + 1))
}

# Waits up to 5 s for the receiver's socket to be bound.
wait_bound() {
    tries=0
    while [ $tries -lt 100 ]; do
        [ -n "$(socket_line udp "$1")" ] && return 0
        sleep 0.05
        tries=$((tries + 1))
    done
    return 1
}

socket_drops() {
    line=$(socket_line udp "$1")
    if [ -n "$line" ]; then echo "$line" | awk '{ print $NF }'; else echo -; fi
}

# user + system seconds from a /usr/bin/time -o file (its last line).
cpu_of() {
    if [ -s "$1" ]; then tail -n 1 "$1" | awk '{ printf "%.2f", $1 + $2 }'; else echo -; fi
}

# "datagrams receive_drops packets Continuity_count_error rtp_lost" from
# a tscheck --json report (with --every, the last of the JSON lines); -
# for what is not there.
report_fields() {
    python3 -c '
import json, sys
text = open(sys.argv[1]).read()
try:
    d = json.loads(text)
except Exception:
    try:
        d = json.loads(text.splitlines()[-1])
    except Exception:
        print("- - - - -")
        sys.exit(0)
n = d.get("network") or {}
def f(v):
    return "-" if v is None else str(v)
print(f(n.get("datagrams")), f(n.get("receive_drops")), f(d.get("input", {}).get("packets")),
      f(d.get("checks", {}).get("Continuity_count_error")), f((n.get("rtp_seq") or {}).get("lost")))
' "$1"
}

# One run: run CPUS RATE CONFIG ROUND; appends a line to $results.
# $pin, $common and report_fields are split into words on purpose.
# shellcheck disable=SC2086,SC2046
run() {
    cpus=$1 rate=$2 config=$3 round=$4
    take_port
    run_dir=$dir/$cpus-$rate-$config-$round
    mkdir -p "$run_dir"
    pin=
    [ "$cpus" = all ] || pin="taskset -c $cpus"
    framing=rtp
    feed_rate=$rate
    case $config in
    udp-raw | socat)
        framing=raw
        # The same datagrams a second: 7 * 188 bytes of payload, not 12 + 7 * 188.
        feed_rate=$(awk -v r="$rate" 'BEGIN { printf "%.6f", r * 1316 / 1328 }') ;;
    esac
    common="--udp 127.0.0.1:$run_port --for $listen --json"
    case $config in
    floor)
        $pin timeout -k 2 $watchdog /usr/bin/time -f '%U %S' -o "$run_dir/cpu" \
            "$floor" "$run_port" $((seconds + 5)) >"$run_dir/out" 2>"$run_dir/err" &
        ;;
    udp | udp-raw)
        $pin timeout -k 2 $watchdog /usr/bin/time -f '%U %S' -o "$run_dir/cpu" \
            "$tscheck" $common >"$run_dir/out" 2>"$run_dir/err" &
        ;;
    metrics)
        $pin timeout -k 2 $watchdog /usr/bin/time -f '%U %S' -o "$run_dir/cpu" \
            "$tscheck" $common --metrics 127.0.0.1:$((run_port + 1000)) >"$run_dir/out" 2>"$run_dir/err" &
        ;;
    every)
        $pin timeout -k 2 $watchdog /usr/bin/time -f '%U %S' -o "$run_dir/cpu" \
            "$tscheck" $common --every 1 >"$run_dir/out" 2>"$run_dir/err" &
        ;;
    socat)
        (
            $pin /usr/bin/time -f '%U %S' -o "$run_dir/cpu.socat" \
                timeout $listen socat -u UDP4-RECV:"$run_port",bind=127.0.0.1 - |
                $pin timeout -k 2 $watchdog /usr/bin/time -f '%U %S' -o "$run_dir/cpu" "$tscheck" --json >"$run_dir/out"
        ) 2>"$run_dir/err" &
        ;;
    esac
    receiver=$!
    if ! wait_bound "$run_port"; then
        echo "udp_bench.sh: $config: no socket on port $run_port; see $run_dir/err" >&2
        wait $receiver
        echo "$cpus $rate $config $round - - - - - - - - failed" >>"$results"
        return
    fi
    scraper=
    if [ "$config" = metrics ]; then
        (
            i=0
            while [ $i -lt "$seconds" ]; do
                $pin curl -s -o /dev/null -w '%{http_code}\n' --max-time 1 \
                    "http://127.0.0.1:$((run_port + 1000))/metrics" >>"$run_dir/scrapes"
                sleep 1
                i=$((i + 1))
            done
        ) &
        scraper=$!
    fi
    $pin "$blast" 127.0.0.1:"$run_port" "$feed_rate" "$seconds" 7 $framing >"$run_dir/blast" 2>&1
    [ -n "$scraper" ] && wait "$scraper"
    sleep 0.3  # the last datagrams through the kernel
    drops_proc=$(socket_drops "$run_port")
    wait $receiver
    sent=$(awk '$1 == "datagrams" { print $2 }' "$run_dir/blast")
    wall=$(awk '$1 == "datagrams" { print $6 }' "$run_dir/blast")
    cpu=$(cpu_of "$run_dir/cpu")
    note=-
    cc=- lost=-
    case $config in
    floor)
        received=$(awk '$1 == "datagrams" { print $2 }' "$run_dir/out")
        drops=$(awk '$1 == "datagrams" { print $4 }' "$run_dir/out")
        ;;
    socat)
        set -- $(report_fields "$run_dir/out")
        received=$([ "$3" = - ] && echo - || echo $(($3 / 7)))
        drops=$drops_proc
        cc=$4
        socat_cpu=$(cpu_of "$run_dir/cpu.socat")
        note="socat=$socat_cpu+tscheck=$cpu"
        cpu=$(awk -v a="$socat_cpu" -v b="$cpu" 'BEGIN { printf "%.2f", a + b }')
        ;;
    *)
        set -- $(report_fields "$run_dir/out")
        received=$1 drops=$2 cc=$4 lost=$5
        if [ "$config" = metrics ]; then
            ok=$(grep -c '^200$' "$run_dir/scrapes" 2>/dev/null)
            note="scrapes=${ok:-0}/$seconds"
        fi
        ;;
    esac
    echo "$cpus $rate $config $round ${sent:--} ${wall:--} ${received:--} ${drops:--} $drops_proc $cpu $cc $lost $note" >>"$results"
}

echo "udp_bench: $(nproc) CPUs, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo),"\
    "load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr)"
echo "udp_bench: ${seconds} s of feed a run, $rounds rounds; rates $rates Mbit/s; CPU sets $cpu_sets; files in $dir"
for cpus in $cpu_sets; do
    for rate in $rates; do
        round=1
        while [ $round -le "$rounds" ]; do
            for config in $configs; do
                run "$cpus" "$rate" "$config" "$round"
                tail -n 1 "$results" | sed 's/^/udp_bench: /' >&2
            done
            round=$((round + 1))
        done
    done
done

# The table: every run, its CPU against the floor of its round; then the
# median of the rounds and the worst drops, and the targets.
awk '
function label(c) {
    if (c == "floor") return "udp_floor"
    if (c == "udp") return "tscheck --udp --json"
    if (c == "udp-raw") return "tscheck --udp --json, no RTP"
    if (c == "socat") return "socat | tscheck --json, no RTP"
    if (c == "metrics") return "tscheck --udp --metrics, scraped 1/s"
    if (c == "every") return "tscheck --udp --every 1 --json"
    return c
}
function median(key,    n, i, j, t, v) {
    n = count[key]
    for (i = 1; i <= n; ++i) v[i] = ratios[key, i]
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{
    line[NR] = $0
    if ($3 == "floor" && $10 != "-") floor_cpu[$1, $2, $4] = $10
}
END {
    printf "%-5s %-6s %-38s %-5s %-8s %-8s %-6s %-6s %-9s %-7s %-6s %s\n", \
        "cpus", "Mbit/s", "configuration", "round", "sent", "received", "drops", "/proc", "CPU s", "ratio", "cc_err", "notes"
    for (i = 1; i <= NR; ++i) {
        split(line[i], f, " ")
        base = floor_cpu[f[1], f[2], f[4]]
        ratio = "-"
        if (f[10] != "-" && base > 0) {
            ratio = sprintf("%.2f", f[10] / base)
            key = f[1] SUBSEP f[2] SUBSEP f[3]
            ratios[key, ++count[key]] = ratio
        }
        key = f[1] SUBSEP f[2] SUBSEP f[3]
        if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
        if (f[8] != "-" && f[8] + 0 > worst[key]) worst[key] = f[8] + 0
        if (f[8] == "-") unknown[key] = 1
        printf "%-5s %-6s %-38s %-5s %-8s %-8s %-6s %-6s %-9s %-7s %-6s %s\n", \
            f[1], f[2], label(f[3]), f[4], f[5], f[7], f[8], f[9], f[10], ratio, f[11], f[13]
    }
    printf "\n%-5s %-6s %-38s %-12s %s\n", "cpus", "Mbit/s", "configuration", "worst drops", "median CPU ratio to floor"
    for (k = 1; k <= keys; ++k) {
        split(order[k], f, SUBSEP)
        m = count[order[k]] ? sprintf("%.2f", median(order[k])) : "-"
        printf "%-5s %-6s %-38s %-12s %s\n", f[1], f[2], label(f[3]), \
            (order[k] in unknown) ? "?" : worst[order[k]] + 0, m
        if (f[3] == "udp" && f[2] + 0 >= 1000) {
            verdict = (!(order[k] in unknown) && worst[order[k]] == 0 && m != "-" && m + 0 <= 3) ? "met" : "MISSED"
            targets = targets sprintf("target, cpus %s: tscheck --udp at %s Mbit/s drops nothing and uses at most 3x the floor: %s\n", \
                f[1], f[2], verdict)
        }
    }
    printf "\n%s", targets
}' "$results"
