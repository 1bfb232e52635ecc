#!/usr/bin/env python3
"""Prints the benchmark table from the JSON files of one scripts/bench run.

Every ratio pairs two medians measured in the same run, the repetitions of the
pair interleaved in random order. Time measures give ours / baseline (lower is
better); throughput measures give ours / baseline (higher is better).
"""
import json
import os
import sys


def load(paths):
    """(run_name, threads) -> median entry; also the raw single runs."""
    medians, singles, context = {}, {}, None
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            key = (b.get("run_name", b["name"]), int(b.get("threads", 1)))
            if b.get("error_occurred"):
                medians[key] = {"error": b.get("error_message", "error")}
                singles[key] = medians[key]
            elif b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[key] = b
            else:
                singles[key] = b
    return medians, singles, context


def find(table, prefix, threads=1):
    for (name, t), entry in table.items():
        if t == threads and (name == prefix or name.startswith(prefix + "/")):
            return entry
    return None


def per_item_ns(entry):
    if entry is None or "error" in entry or not entry.get("items_per_second"):
        return None
    return 1e9 / entry["items_per_second"]


def per_second(entry):
    if entry is None or "error" in entry:
        return None
    return entry.get("items_per_second")


def fmt_time(ns):
    if ns is None:
        return "n/a"
    if ns < 1e3:
        return "%.0f ns" % ns
    if ns < 1e6:
        return "%.2f us" % (ns / 1e3)
    return "%.2f ms" % (ns / 1e6)


def fmt_rate(rate):
    if rate is None:
        return "n/a"
    if rate >= 1e6:
        return "%.2f M/s" % (rate / 1e6)
    if rate >= 1e3:
        return "%.1f k/s" % (rate / 1e3)
    return "%.0f /s" % rate


def error_of(*entries):
    for e in entries:
        if e is None:
            return "not run"
        if "error" in e:
            return e["error"]
    return None


def main(paths):
    medians, singles, context = load(paths)
    cores = os.cpu_count() or 1
    rows = []  # measure, ours, baseline, ratio, target, verdict

    def rate_pair(measure, ours_name, base_name, limit, base_label, threads=1):
        ours, base = find(medians, ours_name, threads), find(medians, base_name, threads)
        problem = error_of(ours, base)
        o, b = per_second(ours), per_second(base)
        if problem or not o or not b:
            rows.append((measure, fmt_rate(o), base_label + " " + fmt_rate(b), "n/a",
                         ">= %gx" % limit, "missed (%s)" % (problem or "no figure")))
            return
        ratio = o / b
        rows.append((measure, fmt_rate(o), "%s %s" % (base_label, fmt_rate(b)), "%.2fx" % ratio,
                     ">= %gx" % limit, "met" if ratio >= limit else "missed"))

    def paired(measure, name, limit, base_label, threads=1):
        entry = find(medians, name, threads)
        problem = error_of(entry)
        o = None if problem else entry.get("ours_ns")
        b = None if problem else entry.get("base_ns")
        if not o or not b:
            rows.append((measure, "n/a", "n/a", "n/a", "<= %gx" % limit,
                         "missed (%s)" % (problem or "no figure")))
            return None
        ratio = o / b
        rows.append((measure, fmt_time(o), "%s %s" % (base_label, fmt_time(b)), "%.2fx" % ratio,
                     "<= %gx" % limit, "met" if ratio <= limit else "missed"))
        return b

    def reference(measure, ours_name, peer_name, peer_label):
        ours, peer = find(medians, ours_name), find(medians, peer_name)
        o, p = per_item_ns(ours), per_item_ns(peer)
        ratio = "%.2fx" % (o / p) if o and p else "n/a"
        rows.append((measure, fmt_time(o), "%s %s" % (peer_label, fmt_time(p)), ratio,
                     "reference", "-"))

    base = paired("event path, report open at the default level, trace off",
                  "event_admitted/paired_receive_and_hand_decode_append", 1.5,
                  "hand decode + 1 append:")
    cross = per_item_ns(find(medians, "event_admitted/ref_cross_thread_post"))
    rows.append(("  same, posted from another thread (one hand-off per event)", fmt_time(cross),
                 "hand decode + 1 append: " + fmt_time(base),
                 "%.2fx" % (cross / base) if cross and base else "n/a", "reference", "-"))
    paired("event path, report closed, trace off", "event_closed/paired_receive_and_copy", 4,
           "buffer copy:")
    base = paired("trace line to the shared file at level 5", "trace_file/paired_ours_and_base",
                  1.2, "2 write-through writes + mutex:")
    ours = find(medians, "trace_file/paired_ours_and_base")
    o = ours.get("ours_ns") if ours and "error" not in ours else None
    spdlog = per_item_ns(find(medians, "trace_file/peer_spdlog_flush"))
    rows.append(("  spdlog, file sink flushed after every line (no write-through)", fmt_time(o),
                 "spdlog: " + fmt_time(spdlog),
                 "%.2fx" % (o / spdlog) if o and spdlog else "n/a", "reference", "-"))
    paired("trace line, no file, debugger output silent", "trace_nofile/paired_ours_and_snprintf",
           3, "snprintf of the line:")
    for backing, name in (("private heap", "heap/paired_private"),
                          ("framework heap", "heap/paired_framework")):
        for threads in (1, cores):
            label = "module heap, %s, %d thread%s" % (backing, threads, "" if threads == 1 else "s")
            entry = find(medians, name, threads)
            problem = error_of(entry)
            o = None if problem else entry.get("ours_ns")
            b = None if problem else entry.get("base_ns")
            if not o or not b:
                rows.append((label, "n/a", "n/a", "n/a", ">= 0.8x",
                             "missed (%s)" % (problem or "no figure")))
                continue
            ours_rate, base_rate = threads * 1e9 / o, threads * 1e9 / b
            ratio = ours_rate / base_rate
            rows.append((label, fmt_rate(ours_rate), "malloc/free: " + fmt_rate(base_rate),
                         "%.2fx" % ratio, ">= 0.8x", "met" if ratio >= 0.8 else "missed"))
    paired("user request round trip (256-byte question, 64-byte answer)",
           "request/paired_handle_and_direct_call", 2, "direct call:")
    rate_pair("journal insert", "journal/ours_insert", "journal/peer_sqlite_insert", 2,
              "SQLite:")

    def scaling(name, n):
        one, at_n = per_second(find(medians, name, 1)), per_second(find(medians, name, n))
        return at_n / (n * one) if one and at_n else None, one, at_n

    counts = sorted({t for (name, t) in medians if name.startswith("scaling/ours_events")})
    for n in counts:
        if n == 1:
            continue
        label = "scaling, %d instances on %d framework threads" % (n, n)
        ratio, one, rate = scaling("scaling/ours_events", n)
        problem = error_of(find(medians, "scaling/ours_events", n), find(medians, "scaling/ours_events", 1))
        if problem or ratio is None:
            rows.append((label, fmt_rate(rate), "n/a", "n/a", ">= 0.7",
                         "missed (%s)" % (problem or "no figure")))
        else:
            rows.append((label, fmt_rate(rate),
                         "%d x %s = %s" % (n, fmt_rate(one), fmt_rate(n * one)), "%.2f" % ratio,
                         ">= 0.7", "met" if ratio >= 0.7 else "missed"))
        closed, _, _ = scaling("scaling/ref_ours_report_closed", n)
        physical, _, _ = scaling("scaling/ref_base_append", n)
        # Processor time per event on each framework thread, at N against at 1:
        # near 1 when the code scales and only the machine's load holds the
        # throughput back.
        cpu_one = find(medians, "scaling/ours_events", 1)
        cpu_n = find(medians, "scaling/ours_events", n)
        cpu = (cpu_n["cpu_time"] / cpu_one["cpu_time"]
               if cpu_one and cpu_n and "error" not in cpu_one and "error" not in cpu_n
               and cpu_one.get("cpu_time") else None)
        rows.append(("  same N: report closed (no file) / physical appends / CPU per event",
                     "%.2f" % closed if closed else "n/a",
                     "physical: %.2f" % physical if physical else "n/a",
                     "cpu %.2fx" % cpu if cpu else "-", "reference", "-"))

    steady = find(singles, "steady/ours_million_events")
    if steady is None or "error" in steady:
        rows.append(("steady state, 1,000,000 events", "n/a", "n/a", "n/a", "no growth",
                     "missed (%s)" % (error_of(steady) or "not run")))
    else:
        blocks = steady["heap_blocks_after"] - steady["heap_blocks_before"]
        rss = steady["rss_after"] - steady["rss_before"]
        ok = blocks == 0 and rss <= 256 * 1024
        rows.append(("steady state, 1,000,000 events through one instance",
                     "blocks %+d, RSS %+.0f KiB" % (blocks, rss / 1024),
                     "before: %d blocks, RSS %.1f MiB" % (steady["heap_blocks_before"],
                                                          steady["rss_before"] / 2**20),
                     "-", "no growth (RSS noise <= 256 KiB)", "met" if ok else "missed"))

    headers = ("measure", "ours", "baseline or peer", "ratio", "target", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(6)]
    line = "  ".join("%-*s" % (widths[i], headers[i]) for i in range(6))
    print(line.rstrip())
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join("%-*s" % (widths[i], r[i]) for i in range(6)).rstrip())
    missed = [r[0].strip() for r in rows if r[5].startswith("missed")]
    print()
    print("cores: %d; medians of %s repetitions, interleaved in random order" %
          (cores, os.environ.get("QV_BENCH_REPETITIONS", "5")))
    print("targets missed: %d%s" % (len(missed), (" (" + "; ".join(missed) + ")") if missed else ""))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
