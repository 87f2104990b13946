#!/usr/bin/env python3
"""Parses tscheck --json with a real JSON parser for every stream of the
corpus, the sample, and every faulted stream of the fault table, and checks
the document: the exact keys and their types, numbers with three decimals,
PIDs in ascending order, counts that agree with the events, and figures that
agree with what this script decodes from the stream itself (framing, packets,
TEI and scrambled packets, PCRs and PES starts per PID).

Usage: tscheck_json_test.py TSCHECK WRITE_FAULT_STREAMS SOURCE_DIR
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

PACKET = 188
SYNC = 0x47
PCR_WRAP = (1 << 33) * 300
CHECKS = ["TS_sync_loss", "PAT_error", "Continuity_count_error", "PMT_error", "PID_error",
          "Transport_error", "CRC_error", "PCR_repetition_error",
          "PCR_discontinuity_indicator_error", "PCR_accuracy_error", "PTS_error",
          "CAT_error", "NIT_actual_error", "NIT_other_error", "SI_repetition_error",
          "Unreferenced_PID", "SDT_actual_error", "SDT_other_error", "EIT_actual_error",
          "EIT_other_error", "EIT_PF_error", "RST_error", "TDT_error"]
# The checks of priority 3: without --fail-on 3 they leave the exit status 0.
PRIORITY_3 = set(CHECKS[12:])
# PIDs whose payload tscheck reads as sections from the start.
TABLE_PIDS = {0x0000, 0x0001, 0x0010, 0x0011, 0x0012, 0x0013, 0x0014}
# stream_ids whose PES packets have no optional header.
NO_OPTIONAL_HEADER = {0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF}

failures = []


def fail(where, what):
    failures.append(f"{where}: {what}")


class Figure(float):
    """A number as written in the report, with its text kept."""


def parse_figure(text):
    f = Figure(text)
    f.text = text
    return f


def is_count(v):
    return type(v) is int and v >= 0


def is_figure(v):
    return isinstance(v, Figure)


def is_pid(v):
    return type(v) is int and 0 <= v <= 0x1FFF


def keys(where, obj, expected):
    if not isinstance(obj, dict):
        fail(where, f"not an object: {obj!r}")
        return False
    if list(obj) != expected:
        fail(where, f"keys {list(obj)}, expected {expected}")
        return False
    return True


def figure_or_null(where, v):
    if v is not None and not is_figure(v):
        fail(where, f"not a number or null: {v!r}")


def spread(where, obj, names):
    if obj is None:
        return
    if keys(where, obj, names):
        for n in names:
            figure_or_null(f"{where}.{n}", obj[n])
        values = [obj[n] for n in names]
        if None in values and values != [None] * len(values):
            fail(where, f"some figures null, others not: {obj}")
        elif None not in values and values != sorted(values):
            fail(where, f"not min <= mean <= max: {obj}")


def check_network(where, n):
    """The network figures of a capture: keys, types and sums that must hold."""
    if n is None:
        return
    if not keys(where, n, ["flow", "rtp", "datagrams", "ts_packets", "ts_per_datagram", "other_flows",
                           "other_flows_not_listed", "other_frames", "fragments", "truncated", "iat_ms",
                           "rtp_seq", "mdi", "receive_drops", "receive_buffer"]):
        return
    for k in ["datagrams", "ts_packets", "other_flows_not_listed", "other_frames", "fragments", "truncated"]:
        if not is_count(n[k]):
            fail(f"{where}.{k}", f"not a count: {n[k]!r}")
    if type(n["rtp"]) is not bool or (n["rtp_seq"] is None) == n["rtp"]:
        fail(f"{where}.rtp", "rtp_seq is null exactly when the flow is not RTP")
    spread(f"{where}.iat_ms", n["iat_ms"], ["min", "mean", "max"])
    t = n["ts_per_datagram"]
    if keys(f"{where}.ts_per_datagram", t, ["min", "max"]) and n["datagrams"]:
        if not (1 <= t["min"] <= t["max"] and t["min"] * n["datagrams"] <= n["ts_packets"]
                <= t["max"] * n["datagrams"]):
            fail(f"{where}.ts_per_datagram", f"{t} for {n['ts_packets']} packets in {n['datagrams']} datagrams")
    for k, o in enumerate(n["other_flows"]):
        if keys(f"{where}.other_flows[{k}]", o, ["flow", "datagrams"]) and o["flow"] == n["flow"]:
            fail(f"{where}.other_flows[{k}]", "the stream's own flow")
    if n["rtp_seq"] is not None and keys(f"{where}.rtp_seq", n["rtp_seq"],
                                         ["lost", "duplicates", "reordered", "restarts", "jitter_ms_max"]):
        figure_or_null(f"{where}.rtp_seq.jitter_ms_max", n["rtp_seq"]["jitter_ms_max"])
    m = n["mdi"]
    if m is not None and keys(f"{where}.mdi", m, ["intervals", "df_ms", "mlr_max", "lost_ts_packets"]):
        spread(f"{where}.mdi.df_ms", m["df_ms"], ["min", "mean", "max"])
        if m["mlr_max"] > m["lost_ts_packets"]:
            fail(f"{where}.mdi", "one interval lost more than all")


UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
SERVICE_KEYS = ["service_id", "name", "provider", "type", "program", "running_status", "free_ca_mode",
                "present", "following", "service_type", "actual", "transport_stream_id", "original_network_id"]


def is_id(v):
    return type(v) is int and 0 <= v <= 0xFFFF


def check_si_event(where, e):
    if e is None or not keys(where, e, ["name", "start_utc", "duration_s"]):
        return
    if type(e["name"]) is not str or not (e["start_utc"] is None or UTC.match(e["start_utc"])) \
            or not (e["duration_s"] is None or is_count(e["duration_s"])):
        fail(where, f"{e}")


def check_si(where, si):
    """The service information: null, or the ids, names and times with their types."""
    if si is None or not keys(where, si, ["transport_stream_id", "original_network_id", "network", "services",
                                          "services_not_listed", "names_cut", "time"]):
        return
    for k in ["transport_stream_id", "original_network_id"]:
        if si[k] is not None and not is_id(si[k]):
            fail(f"{where}.{k}", f"{si[k]!r}")
    n = si["network"]
    if n is not None and keys(f"{where}.network", n, ["network_id", "name"]):
        if not is_id(n["network_id"]) or not (n["name"] is None or type(n["name"]) is str):
            fail(f"{where}.network", f"{n}")
    for k, v in enumerate(si["services"]):
        w = f"{where}.services[{k}]"
        if not keys(w, v, SERVICE_KEYS):
            continue
        for key in ["service_id", "transport_stream_id", "original_network_id"]:
            if not is_id(v[key]):
                fail(f"{w}.{key}", f"{v[key]!r}")
        for key in ["name", "provider", "type", "running_status"]:
            if v[key] is not None and type(v[key]) is not str:
                fail(f"{w}.{key}", f"{v[key]!r}")
        if (v["name"] is None) != (v["service_type"] is None) or (v["program"] is not None and not v["actual"]):
            fail(w, f"{v}")
        check_si_event(f"{w}.present", v["present"])
        check_si_event(f"{w}.following", v["following"])
    t = si["time"]
    if t is not None and keys(f"{where}.time", t, ["tdt_first_utc", "tdt_last_utc", "tdt_minus_arrival_s"]):
        if not UTC.match(t["tdt_first_utc"]) or not UTC.match(t["tdt_last_utc"]):
            fail(f"{where}.time", f"{t}")
        figure_or_null(f"{where}.time.tdt_minus_arrival_s", t["tdt_minus_arrival_s"])


def check_shape(where, d):
    """The exact keys and the types of every value; true when all are right."""
    before = len(failures)
    if not keys(where, d, ["input", "network", "arrival", "duration_ms", "programs", "si", "pids", "checks",
                           "events", "events_not_listed", "ongoing", "ongoing_not_listed", "ignored"]):
        return False
    for i, g in enumerate(d["ongoing"]):
        if keys(f"{where}.ongoing[{i}]", g, ["check", "pid", "since_offset", "since_ms"]):
            if g["check"] not in CHECKS or not is_count(g["pid"]) or not is_count(g["since_offset"]):
                fail(f"{where}.ongoing[{i}]", f"{g}")
    if d["ignored"] != []:
        fail(f"{where}.ignored", f"{d['ignored']}")
    check_network(f"{where}.network", d["network"])
    check_si(f"{where}.si", d["si"])
    a = d["arrival"]
    if a is not None and keys(f"{where}.arrival", a, ["source", "breaks", "usable"]):
        if a["source"] not in ("capture", "m2ts", "kernel") or not is_count(a["breaks"]) \
                or type(a["usable"]) is not bool:
            fail(f"{where}.arrival", f"{a}")
    i = d["input"]
    if keys(f"{where}.input", i, ["format", "bytes", "packets", "skipped_bytes", "ended_inside_packet"]):
        if i["format"] not in ("ts188", "ts192", "ts204", "ts208", "pcap", "pcapng"):
            fail(f"{where}.input.format", f"not a format: {i['format']!r}")
        for k in ["bytes", "packets", "skipped_bytes"]:
            if not is_count(i[k]):
                fail(f"{where}.input.{k}", f"not a count: {i[k]!r}")
        if type(i["ended_inside_packet"]) is not bool:
            fail(f"{where}.input.ended_inside_packet", "not a boolean")
    figure_or_null(f"{where}.duration_ms", d["duration_ms"])
    for n, g in enumerate(d["programs"]):
        w = f"{where}.programs[{n}]"
        if keys(w, g, ["program_number", "pmt_pid", "pcr_pid", "streams"]):
            if not (type(g["program_number"]) is int and 1 <= g["program_number"] <= 0xFFFF):
                fail(w, f"program_number {g['program_number']!r}")
            if not is_pid(g["pmt_pid"]):
                fail(w, f"pmt_pid {g['pmt_pid']!r}")
            if g["pcr_pid"] is not None and not is_pid(g["pcr_pid"]):
                fail(w, f"pcr_pid {g['pcr_pid']!r}")
            for k, e in enumerate(g["streams"]):
                if keys(f"{w}.streams[{k}]", e, ["pid", "stream_type"]):
                    if not is_pid(e["pid"]) or not (type(e["stream_type"]) is int and 0 <= e["stream_type"] <= 255):
                        fail(f"{w}.streams[{k}]", f"{e}")
    for n, p in enumerate(d["pids"]):
        w = f"{where}.pids[{n}]"
        if not keys(w, p, ["pid", "packets", "tei", "scrambled", "cc_errors", "pcr", "pes"]):
            continue
        if not is_pid(p["pid"]):
            fail(w, f"pid {p['pid']!r}")
        for k in ["packets", "tei", "scrambled", "cc_errors"]:
            if not is_count(p[k]):
                fail(f"{w}.{k}", f"not a count: {p[k]!r}")
        if p["pcr"] is not None and keys(f"{w}.pcr", p["pcr"],
                                         ["count", "interval_ms", "bitrate_bps", "accuracy_ns_max", "arrival"]):
            pa = p["pcr"]["arrival"]
            if (pa is None) != (d["arrival"] is None):
                fail(f"{w}.pcr.arrival", "null exactly when the stream has no arrival times")
            if pa is not None and keys(f"{w}.pcr.arrival", pa, ["fo_ppm", "oj_ms", "dr_ppm_per_hour"]):
                figure_or_null(f"{w}.pcr.arrival.fo_ppm", pa["fo_ppm"])
                spread(f"{w}.pcr.arrival.oj_ms", pa["oj_ms"], ["min", "max"])
                if pa["oj_ms"] is not None and None in pa["oj_ms"].values():
                    fail(f"{w}.pcr.arrival.oj_ms", "null when not known, not a spread of nulls")
                figure_or_null(f"{w}.pcr.arrival.dr_ppm_per_hour", pa["dr_ppm_per_hour"])
            if not (is_count(p["pcr"]["count"]) and p["pcr"]["count"] > 0):
                fail(f"{w}.pcr.count", f"{p['pcr']['count']!r}")
            spread(f"{w}.pcr.interval_ms", p["pcr"]["interval_ms"], ["min", "mean", "max"])
            spread(f"{w}.pcr.bitrate_bps", p["pcr"]["bitrate_bps"], ["min", "mean", "max"])
            figure_or_null(f"{w}.pcr.accuracy_ns_max", p["pcr"]["accuracy_ns_max"])
        if p["pes"] is not None and keys(f"{w}.pes", p["pes"], ["count", "pts", "dts", "pts_pcr_ms"]):
            for k in ["count", "pts", "dts"]:
                if not is_count(p["pes"][k]):
                    fail(f"{w}.pes.{k}", f"not a count: {p['pes'][k]!r}")
            if p["pes"]["pts_pcr_ms"] is not None:
                spread(f"{w}.pes.pts_pcr_ms", p["pes"]["pts_pcr_ms"], ["min", "max"])
    if keys(f"{where}.checks", d["checks"], CHECKS):
        for k, v in d["checks"].items():
            if not is_count(v):
                fail(f"{where}.checks.{k}", f"not a count: {v!r}")
    for n, e in enumerate(d["events"]):
        w = f"{where}.events[{n}]"
        captured = d["network"] is not None
        if keys(w, e, ["check", "offset", "pid"] + (["frame", "arrival_s"] if captured else []) + ["detail"]):
            if captured and not ((e["frame"] is None and e["arrival_s"] is None) or
                                 (is_count(e["frame"]) and e["frame"] >= 1 and isinstance(e["arrival_s"], Figure))):
                fail(w, f"frame {e['frame']!r}, arrival_s {e['arrival_s']!r}")
            if e["check"] not in CHECKS:
                fail(w, f"unknown check {e['check']!r}")
            if not is_count(e["offset"]):
                fail(w, f"offset {e['offset']!r}")
            if (e["pid"] is None) != (e["check"] == "TS_sync_loss") or \
                    (e["pid"] is not None and not is_pid(e["pid"])):
                fail(w, f"pid {e['pid']!r} for {e['check']}")
            if not (isinstance(e["detail"], str) and e["detail"]):
                fail(w, f"detail {e['detail']!r}")
    if not is_count(d["events_not_listed"]):
        fail(f"{where}.events_not_listed", f"not a count: {d['events_not_listed']!r}")
    return len(failures) == before


def decode(data):
    """Frames the stream as tscheck does (a packet at every sync byte, the
    bytes before one skipped) and decodes per PID what the report counts."""
    pids = {}
    runs = skipped = packets = 0
    at = 0
    ended_inside = False
    while at < len(data):
        if data[at] != SYNC:
            nxt = data.find(bytes([SYNC]), at)
            nxt = len(data) if nxt < 0 else nxt
            skipped += nxt - at
            runs += 1
            at = nxt
            continue
        if len(data) - at < PACKET:
            ended_inside = True
            break
        p = data[at:at + PACKET]
        at += PACKET
        packets += 1
        pid = (p[1] & 0x1F) << 8 | p[2]
        f = pids.setdefault(pid, dict(packets=0, tei=0, scrambled=0, pcrs=0, pes=0, pts=0, dts=0,
                                      intervals=[], bitrates=[], last_pcr=None))
        f["packets"] += 1
        if p[1] & 0x80:
            f["tei"] += 1
            continue
        scrambled = (p[3] >> 6) != 0
        if scrambled:
            f["scrambled"] += 1
        start = 4
        if p[3] & 0x20:
            length = p[4]
            start = 5 + length if length <= 183 else PACKET
            if 7 <= length <= 183 and p[5] & 0x10:
                f["pcrs"] += 1
                b = p[6:12]
                pcr = ((b[0] << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7) * 300 +
                       ((b[4] & 1) << 8 | b[5]))
                if f["last_pcr"] is not None and not p[5] & 0x80:
                    last, last_offset = f["last_pcr"]
                    d = (pcr - last) % PCR_WRAP
                    d = d - PCR_WRAP if d >= PCR_WRAP // 2 else d
                    if d >= 0:
                        f["intervals"].append(d / 27000)
                    if d > 0:
                        f["bitrates"].append((at - PACKET - last_offset) * 8 * 27e6 / d)
                f["last_pcr"] = (pcr, at - PACKET)
        if not (p[3] & 0x10) or start >= PACKET or scrambled or not (p[1] & 0x40):
            continue
        pes = p[start:]
        if len(pes) >= 4 and pes[:3] == b"\0\0\1" and pid not in TABLE_PIDS:
            f["pes"] += 1
            if len(pes) > 7 and pes[3] not in NO_OPTIONAL_HEADER and pes[7] & 0x80 and len(pes) >= 14:
                f["pts"] += 1
                if pes[7] & 0x40 and len(pes) >= 19:
                    f["dts"] += 1
    # A run still open at the end counts once, like a run between packets.
    return dict(pids=pids, runs=runs, skipped=skipped, packets=packets, ended_inside=ended_inside)


def check_against_stream(where, d, data):
    s = decode(data)
    i = d["input"]
    want = dict(format="ts188", bytes=len(data), packets=s["packets"], skipped_bytes=s["skipped"],
                ended_inside_packet=s["ended_inside"])
    if i != want:
        fail(where, f"input {i}, the stream has {want}")
    if d["checks"]["TS_sync_loss"] != s["runs"]:
        fail(where, f"TS_sync_loss {d['checks']['TS_sync_loss']}, the stream has {s['runs']} runs")
    listed = [p["pid"] for p in d["pids"]]
    if listed != sorted(set(listed)):
        fail(where, f"PIDs not in strictly ascending order: {listed}")
    if listed != sorted(s["pids"]):
        fail(where, f"PIDs listed {listed}, occurring {sorted(s['pids'])}")
    pmt_pids = {g["pmt_pid"] for g in d["programs"]}
    for p in d["pids"]:
        f = s["pids"].get(p["pid"])
        if f is None:
            continue
        w = f"{where} PID {p['pid']}"
        got = dict(packets=p["packets"], tei=p["tei"], scrambled=p["scrambled"])
        want = dict(packets=f["packets"], tei=f["tei"], scrambled=f["scrambled"])
        if got != want:
            fail(w, f"{got}, the stream has {want}")
        pcrs = p["pcr"]["count"] if p["pcr"] else 0
        if pcrs != f["pcrs"]:
            fail(w, f"{pcrs} PCRs, the stream has {f['pcrs']}")
        if p["pcr"]:
            for name, values in (("interval_ms", f["intervals"]), ("bitrate_bps", f["bitrates"])):
                got = p["pcr"][name]
                want = dict(min=min(values), mean=sum(values) / len(values), max=max(values)) \
                    if values else dict(min=None, mean=None, max=None)
                close = all((got[k] is None) == (want[k] is None) and
                            (got[k] is None or abs(got[k] - want[k]) <= 0.0005 + 1e-9 * abs(want[k]))
                            for k in want)
                if not close:
                    fail(w, f"PCR {name} {dict(got)}, the PCRs of the stream give {want}")
        if p["pid"] not in pmt_pids:
            got = (p["pes"]["count"], p["pes"]["pts"], p["pes"]["dts"]) if p["pes"] else (0, 0, 0)
            want = (f["pes"], f["pts"], f["dts"])
            if got != want:
                fail(w, f"PES starts, PTS, DTS {got}, the stream has {want}")
    if sum(p["cc_errors"] for p in d["pids"]) != d["checks"]["Continuity_count_error"]:
        fail(where, "cc_errors of the PIDs do not add up to Continuity_count_error")
    if sum(p["tei"] for p in d["pids"]) != d["checks"]["Transport_error"]:
        fail(where, "tei of the PIDs does not add up to Transport_error")


def check_events(where, d, everything):
    """d is the report with its default list, everything the one with all
    events listed."""
    total = sum(d["checks"].values())
    if total != len(d["events"]) + d["events_not_listed"]:
        fail(where, f"{total} counted, {len(d['events'])} listed + {d['events_not_listed']} not")
    if everything["events_not_listed"] != 0:
        fail(where, "events left out with --events 1000000")
    for c in CHECKS:
        n = sum(1 for e in everything["events"] if e["check"] == c)
        if n != everything["checks"][c]:
            fail(where, f"{c}: {everything['checks'][c]} counted, {n} listed")
    offsets = [e["offset"] for e in everything["events"]]
    if offsets != sorted(offsets):
        fail(where, "events not in order of offset")
    if d["events"] != everything["events"][:len(d["events"])] or len(d["events"]) != min(20, total):
        fail(where, "the default list is not the first 20 of all events")
    if any(e["offset"] >= d["input"]["bytes"] for e in everything["events"]):
        fail(where, "an event past the end of the input")
    for k in d:
        if k not in ("events", "events_not_listed") and d[k] != everything[k]:
            fail(where, f"{k} differs with --events")


def three_decimals(where, obj):
    if isinstance(obj, Figure):
        whole, _, decimals = obj.text.partition(".")
        if len(decimals) != 3 or obj.text == "-0.000":
            fail(where, f"number {obj.text} not written with three decimals")
    elif isinstance(obj, dict):
        for k, v in obj.items():
            if k == "arrival_s":  # seconds to the nanosecond: nine decimals
                if isinstance(v, Figure) and len(v.text.partition(".")[2]) != 9:
                    fail(f"{where}.{k}", f"number {v.text} not written with nine decimals")
                continue
            three_decimals(f"{where}.{k}", v)
    elif isinstance(obj, list):
        for n, v in enumerate(obj):
            three_decimals(f"{where}[{n}]", v)


def run(tscheck, data, *args):
    r = subprocess.run([tscheck, "--json", *args], input=data, capture_output=True)
    return r


def check_stream(tscheck, name, data):
    before = len(failures)
    r = run(tscheck, data)
    if r.stderr:
        fail(name, f"stderr {r.stderr!r}")
    try:
        text = r.stdout.decode("utf-8")
        d = json.loads(text, parse_float=parse_figure)
        everything = json.loads(run(tscheck, data, "--events", "1000000").stdout, parse_float=parse_figure)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        fail(name, f"not a JSON document: {e}")
        return
    if not text.endswith("}\n"):
        fail(name, "the document does not end in a newline")
    status = 1 if any(n for c, n in d.get("checks", {}).items() if c not in PRIORITY_3) else 0
    if r.returncode != status:
        fail(name, f"exit status {r.returncode}, expected {status}")
    if check_shape(name, d) and check_shape(name + " --events 1000000", everything):
        three_decimals(name, d)
        if d["network"] is None and d["input"]["format"] == "ts188":
            check_against_stream(name, d, data)
        check_events(name, d, everything)
    return len(failures) == before


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tscheck, write_faults, source = sys.argv[1:]
    streams = [os.path.join(source, "samples", "sample.ts")] + \
        sorted(glob.glob(os.path.join(source, "tests", "streams", "*.ts")))
    checked = 0
    with tempfile.TemporaryDirectory() as faults:
        subprocess.run([write_faults, source, faults], check=True)
        fault_streams = sorted(glob.glob(os.path.join(faults, "*.ts")))
        if not fault_streams:
            fail("fault streams", "none written")
        inputs = [(os.path.basename(p), open(p, "rb").read()) for p in streams + fault_streams]
        captures = sorted(glob.glob(os.path.join(source, "tests", "captures", "*.pcap*")) +
                          glob.glob(os.path.join(source, "tests", "captures", "*.m2ts")))
        inputs += [(os.path.basename(p), open(p, "rb").read()) for p in captures]
        inputs += [("empty input", b""), ("only garbage", b"x" * 1000),
                   ("garbage, then a lone sync byte", b"abc\x47")]
        for name, data in inputs:
            check_stream(tscheck, name, data)
            checked += 1
    for f in failures:
        print(f)
    print(f"tscheck JSON: {checked} reports parsed, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
