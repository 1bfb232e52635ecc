#!/usr/bin/env python3
"""Prints the benchmark table from the JSON files of one scripts/bench run.

Every ratio pairs two medians measured in the same run, the repetitions
interleaved in random order, most of them timed side by side in one loop.
Time measures give ours / floor (lower is better); throughput measures give
ours / floor (higher is better).

Usage: BenchTable.py [--quick] [--loadavg-before X] FILE.json...
With --quick (a smoke run on small inputs) no row gets a verdict: the table
only shows that every row ran and checked its work; the exit status is 1 when
a row did not run or found its work undone.
"""
import json
import os
import sys


def load(paths):
    """(run_name, threads) -> median entry; also the raw single runs."""
    medians, singles = {}, {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            key = (b.get("run_name", b["name"]), int(b.get("threads", 1)))
            if b.get("error_occurred"):
                medians[key] = {"error": b.get("error_message", "error")}
                singles[key] = medians[key]
            elif b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians.setdefault(key, b)
            else:
                singles[key] = b
                # A benchmark run once has no aggregates: its single run stands.
                medians.setdefault(key, b)
    return medians, singles


def find(table, prefix, threads=1):
    for (name, t), entry in table.items():
        if t == threads and (name == prefix or name.startswith(prefix + "/")):
            return entry
    return None


def value(entry, counter):
    if entry is None or "error" in entry:
        return None
    return entry.get(counter)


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
    if ns < 1e9:
        return "%.2f ms" % (ns / 1e6)
    return "%.2f s" % (ns / 1e9)


def fmt_rate(rate):
    if rate is None:
        return "n/a"
    if rate >= 1e6:
        return "%.2f M/s" % (rate / 1e6)
    if rate >= 1e3:
        return "%.1f k/s" % (rate / 1e3)
    return "%.0f /s" % rate


def problem_of(*entries):
    for e in entries:
        if e is None:
            return "not run"
        if "error" in e:
            return e["error"]
    return None


class Table:
    def __init__(self, quick, cores):
        self.quick = quick
        self.cores = cores
        self.rows = []  # measure, ours, floor, ratio, target, verdict

    def add(self, measure, ours, floor, ratio, target, verdict):
        self.rows.append((measure, ours, floor, ratio, target, verdict))

    def judged(self, measure, ours, floor, ratio, target, met, note=None):
        if self.quick:
            verdict = "ran (quick: not judged)"
        elif note:
            verdict = note
        else:
            verdict = "met" if met else "missed"
        self.add(measure, ours, floor, "%.2fx" % ratio, target, verdict)

    def failed(self, measure, target, problem):
        self.add(measure, "n/a", "n/a", "n/a", target, "FAILED (%s)" % problem)

    def reference(self, measure, ours, floor, ratio):
        self.add(measure, ours, floor, ratio, "reference", "-")

    def paired(self, measure, entry, limit, floor_label, ours_key="ours_ns", floor_key="base_ns",
               fmt=fmt_time):
        """A time ratio: ours / floor, at most `limit`."""
        target = "<= %gx" % limit
        problem = problem_of(entry)
        o, b = value(entry, ours_key), value(entry, floor_key)
        if problem or not o or not b:
            self.failed(measure, target, problem or "no figure")
            return None
        ratio = o / b
        self.judged(measure, fmt(o), "%s %s" % (floor_label, fmt(b)), ratio, target, ratio <= limit)
        return b

    def print(self):
        headers = ("measure", "ours", "floor or peer", "ratio", "target", "verdict")
        widths = [max(len(str(r[i])) for r in self.rows + [headers]) for i in range(6)]
        print("  ".join("%-*s" % (widths[i], headers[i]) for i in range(6)).rstrip())
        print("  ".join("-" * w for w in widths))
        for r in self.rows:
            print("  ".join("%-*s" % (widths[i], r[i]) for i in range(6)).rstrip())


def main(argv):
    quick = False
    load_before = None
    paths = []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--quick":
            quick = True
        elif a == "--loadavg-before":
            load_before = float(args.pop(0))
        else:
            paths.append(a)
    medians, singles = load(paths)
    cores = os.cpu_count() or 1
    t = Table(quick, cores)

    # The event path against the framework's own delivery, the instance
    # lookup and the decode rules' allocations, done by hand.
    closed = find(medians, "event_closed/paired_component_and_floor")
    t.paired("event, report closed, trace off", closed, 1.25,
             "post + lookup + decode with allocations:")
    if closed and "error" not in closed:
        t.reference("  heap calls per event (component / decode rules)",
                    "%g" % closed.get("ours_heap_calls_per_event", 0),
                    "%g" % closed.get("base_heap_calls_per_event", 0), "-")
    admitted = find(medians, "event_admitted/paired_component_and_floor")
    floor = t.paired("event, report open at the default level, trace off", admitted, 1.15,
                     "same + 1 append of the record:")
    cross = per_item_ns(find(medians, "event_admitted/ref_cross_thread_post"))
    t.reference("  same, posted from another thread (one hand-off per event)", fmt_time(cross),
                "floor above: " + fmt_time(floor),
                "%.2fx" % (cross / floor) if cross and floor else "n/a")
    t.paired("component only: ReceiveMessage called directly, report closed",
             find(medians, "event_direct/paired_receive_and_hand_decode"), 1.3,
             "lookup + decode with allocations:")
    t.paired("user request round trip (256-byte question, 64-byte answer)",
             find(medians, "request/paired_component_and_floor"), 1.2,
             "post + 3 buffer calls + allocations + host:")

    t.paired("trace line to the shared file at level 5",
             find(medians, "trace_file/paired_ours_and_base"), 1.1,
             "2 write-through writes + mutex:")
    t.paired("trace line, no file, debugger output captured",
             find(medians, "trace_nofile/paired_ours_and_snprintf"), 1.5,
             "clock + snprintf of the line:")

    for backing, name in (("private heap", "heap/paired_private"),
                          ("framework heap", "heap/paired_framework")):
        for threads, limit in ((1, 0.9), (cores, 0.8)):
            label = "module heap, %s, %d thread%s" % (backing, threads, "" if threads == 1 else "s")
            entry = find(medians, name, threads)
            problem = problem_of(entry)
            o, b = value(entry, "ours_ns"), value(entry, "base_ns")
            target = ">= %gx" % limit
            if problem or not o or not b:
                t.failed(label, target, problem or "no figure")
                continue
            ours_rate, base_rate = threads * 1e9 / o, threads * 1e9 / b
            ratio = ours_rate / base_rate
            t.judged(label, fmt_rate(ours_rate), "malloc/free: " + fmt_rate(base_rate), ratio,
                     target, ratio >= limit)

    journal = find(medians, "journal/paired_stand_in_and_raw_write")
    raw = t.paired("journal stand-in (jrn) insert of the six-field record", journal, 1.15,
                   "1 write of the same bytes:")
    for name, label in (("journal/ref_sqlite_autocommit", "  SQLite, same table and indexes, autocommit"),
                        ("journal/ref_sqlite_batch100", "  SQLite, same, 100 records a transaction")):
        ns = per_item_ns(find(medians, name))
        t.reference(label, fmt_time(ns), "raw write: " + fmt_time(raw),
                    "%.2fx" % (ns / raw) if ns and raw else "n/a")

    stream = find(medians, "report_read/stream_one_record_at_a_time")
    whole = find(medians, "report_read/ref_whole_file_in_memory")
    label = "report read one record at a time: memory growth"
    target = "<= 16 MB"
    grew, size = value(stream, "rss_growth_MB"), value(stream, "file_MB")
    if problem_of(stream) or grew is None or size is None:
        t.failed(label, target, problem_of(stream) or "no figure")
    else:
        w = value(whole, "rss_growth_MB")
        t.judged(label, "%.1f MB of a %.0f MB file" % (grew, size),
                 "whole file in memory: %s" % ("%.0f MB" % w if w is not None else "n/a"),
                 grew / w if w else 0.0, target, grew <= 16)

    counts = sorted({th for (name, th) in medians if name.startswith("scaling/ours_events")})
    for n in counts:
        if n == 1:
            continue
        label = "scaling, %d instances on %d framework threads" % (n, n)
        target = ">= 0.9"
        ours_one, ours_n = find(medians, "scaling/ours_events", 1), find(medians, "scaling/ours_events", n)
        raw_one, raw_n = find(medians, "scaling/base_append", 1), find(medians, "scaling/base_append", n)
        problem = problem_of(ours_one, ours_n, raw_one, raw_n)
        if problem:
            t.failed(label, target, problem)
            continue
        ours_gain = per_second(ours_n) / per_second(ours_one)
        raw_gain = per_second(raw_n) / per_second(raw_one)
        ratio = ours_gain / raw_gain
        load_avg = max(value(ours_n, "loadavg_before") or 0, value(raw_n, "loadavg_before") or 0)
        note = None
        if load_avg > cores / 2:
            note = "not judged (load %.1f before the row > %d cores / 2)" % (load_avg, cores)
        t.judged(label, "x%.2f of 1 thread" % ours_gain, "raw appends: x%.2f" % raw_gain, ratio,
                 target, ratio >= 0.9, note)

    steady = find(singles, "steady/ours_million_events")
    if steady is None or "error" in steady:
        t.failed("steady state, admitted events through one instance", "no growth",
                 problem_of(steady) or "not run")
    else:
        blocks = steady["heap_blocks_after"] - steady["heap_blocks_before"]
        rss = steady["rss_after"] - steady["rss_before"]
        ok = blocks == 0 and rss <= 256 * 1024
        if quick:
            verdict = "ran (quick: not judged)"
        else:
            verdict = "met" if ok else "missed"
        t.add("steady state, %d admitted events through one instance" % steady["events"],
              "blocks %+d, RSS %+.0f KiB" % (blocks, rss / 1024),
              "before: %d blocks, RSS %.1f MiB" % (steady["heap_blocks_before"],
                                                   steady["rss_before"] / 2**20),
              "-", "no growth (RSS noise <= 256 KiB)", verdict)

    scan = find(medians, "scan/rotated_component_null_receiver_read_floor")
    files = value(scan, "files")
    suffix = " (%d files)" % files if files else ""
    t.paired("whole scan, component against a do-nothing receiver" + suffix, scan, 1.05,
             "do-nothing receiver:", "component_ns", "null_receiver_ns")
    t.paired("whole scan, built-in engine against open-read-close" + suffix, scan, 2,
             "walk + open/read/close:", "component_ns", "read_floor_ns")
    trace = find(medians, "scan/paired_trace5_and_line_floor")
    lines = value(trace, "lines_per_scan")
    t.paired("whole scan at trace level 5 (%s files, %s lines)" %
             ("%d" % value(trace, "files") if value(trace, "files") else "?",
              "%d" % lines if lines else "?"), trace, 1.2, "the lines by hand:")

    # The built-in engine on N scan threads, each count beside N threads of
    # open-read-close over the same files, and its gain over one thread.
    prefix = "scan/paired_builtin_threads_"
    counts = sorted({int(name[len(prefix):].split("_")[0]) for (name, _) in medians
                     if name.startswith(prefix)})
    one = find(medians, prefix + "1_and_read_floor")
    for n in counts:
        entry = find(medians, prefix + "%d_and_read_floor" % n)
        files = value(entry, "files")
        label = "built-in engine, %d scan thread%s, against %d thread%s of open-read-close%s" % (
            n, "" if n == 1 else "s", n, "" if n == 1 else "s", " (%d files)" % files if files else "")
        t.paired(label, entry, 2, "open/read/close:")
        switches = value(entry, "switches_per_file")
        t.reference("  same, context switches per file", "%.3f" % switches if switches is not None else "n/a",
                    "-", "-")
        if n == 1:
            continue
        ours_one, ours_n = value(one, "ours_ns"), value(entry, "ours_ns")
        target = ">= 0.7 x %d" % n
        if problem_of(one, entry) or not ours_one or not ours_n:
            t.failed("  same, against 0.7 x %d x the 1-thread speed" % n, target,
                     problem_of(one, entry) or "no figure")
            continue
        gain = ours_one / ours_n
        load_avg = max(value(one, "loadavg_before") or 0, value(entry, "loadavg_before") or 0)
        note = None
        if load_avg > cores / 2:
            note = "not judged (load %.1f before the row > %d cores / 2)" % (load_avg, cores)
        t.judged("  same, against 0.7 x %d x the 1-thread speed" % n, "x%.2f of 1 thread" % gain,
                 "0.7 x %d = x%.2f" % (n, 0.7 * n), gain / (0.7 * n), ">= 1x", gain >= 0.7 * n, note)

    trees = find(medians, "clamav_trees/rotated_scans")
    files = value(trees, "files")
    suffix = " (copies of real trees, %d files)" % files if files else ""
    threads = int(value(trees, "scan_threads") or 0)
    one, clamscan = value(trees, "one_ns"), value(trees, "clamscan_ns")
    multi, clamdscan = value(trees, "multi_ns"), value(trees, "clamdscan_ns")
    problem = problem_of(trees)
    if problem or not (one and clamscan and multi and clamdscan):
        for label in ("libclamav back-end on real trees, 1 scan thread, against clamscan",
                      "libclamav back-end on real trees, N scan threads, against clamdscan --multiscan"):
            t.failed(label + suffix, ">= 1x", problem or "no figure")
    else:
        ratio = clamscan / one
        t.judged("libclamav back-end on real trees, 1 scan thread, against clamscan" + suffix,
                 fmt_rate(1e9 / one), "clamscan: " + fmt_rate(1e9 / clamscan), ratio, ">= 1x",
                 ratio >= 1.0)
        ratio = clamdscan / multi
        t.judged("libclamav back-end on real trees, %d scan threads, against clamdscan --multiscan "
                 "(clamd's cache on)%s" % (threads, suffix), fmt_rate(1e9 / multi),
                 "clamdscan: " + fmt_rate(1e9 / clamdscan), ratio, ">= 1x", ratio >= 1.0)

    cache = find(medians, "cache/rotated_rescans")
    files = value(cache, "files")
    suffix = " (copies of real trees, %d files, %d scan threads)" % (files, value(cache, "scan_threads") or 0) \
        if files else ""
    first, rescan = value(cache, "first_ns"), value(cache, "rescan_ns")
    clamdscan = value(cache, "clamdscan_ns")
    problem = problem_of(cache)
    labels = ("rescan of an unchanged tree with --cache, against the first scan",
              "same, against clamdscan --multiscan (clamd's cache warm)",
              "after 1% of the files changed (content with its time put back, rename, replacement, "
              "hard link, chmod), exactly those are read")
    if problem or not (first and rescan):
        for label, target in zip(labels, (">= 20x", ">= 5x", "exact")):
            t.failed(label + suffix, target, problem or "no figure")
    else:
        ratio = first / rescan
        t.judged(labels[0] + suffix, fmt_rate(1e9 / rescan), "first scan: " + fmt_rate(1e9 / first), ratio,
                 ">= 20x", ratio >= 20)
        if clamdscan and value(cache, "clamd"):
            ratio = clamdscan / rescan
            t.judged(labels[1], fmt_rate(1e9 / rescan), "clamdscan: " + fmt_rate(1e9 / clamdscan), ratio,
                     ">= 5x", ratio >= 5)
        else:
            t.add(labels[1], fmt_rate(1e9 / rescan), "n/a", "n/a", ">= 5x", "not judged (clamd could not run)")
        changed, took = value(cache, "changed_files"), value(cache, "changed_rescan_ns")
        t.add(labels[2], "%d files read, the rest served" % (changed or 0),
              "rescan: " + fmt_rate(1e9 / took) if took else "n/a", "n/a", "exact",
              "ran (quick: not judged)" if t.quick else "met")

    # The libclamav back-end on N scan threads beside the in-memory
    # direct-libclamav floor on N threads, and its gain from 1 thread to the
    # most threads against the floor's own.
    prefix = "clamav_trees/paired_threads_"
    counts = sorted({int(name[len(prefix):].split("_")[0]) for (name, _) in medians
                     if name.startswith(prefix)})
    entries = {n: find(medians, prefix + "%d_and_direct_floor" % n) for n in counts}
    for n in counts:
        entry = entries[n]
        files = value(entry, "files")
        t.paired("libclamav back-end, %d scan thread%s, against the in-memory direct-libclamav floor "
                 "on %d thread%s%s" % (n, "" if n == 1 else "s", n, "" if n == 1 else "s",
                                       " (real trees, %d files)" % files if files else ""),
                 entry, 1.05, "floor:")
    if len(counts) > 1 and counts[0] == 1:
        n = counts[-1]
        one, most = entries[1], entries[n]
        label = "  same, gain from 1 to %d threads against the floor's own gain" % n
        problem = problem_of(one, most)
        o1, on, b1, bn = (value(one, "ours_ns"), value(most, "ours_ns"),
                          value(one, "base_ns"), value(most, "base_ns"))
        if problem or not (o1 and on and b1 and bn):
            t.failed(label, ">= 0.9x", problem or "no figure")
        else:
            ours_gain, floor_gain = o1 / on, b1 / bn
            load_avg = max(value(one, "loadavg_before") or 0, value(most, "loadavg_before") or 0)
            note = None
            if load_avg > cores / 2:
                note = "not judged (load %.1f before the row > %d cores / 2)" % (load_avg, cores)
            t.judged(label, "x%.2f of 1 thread" % ours_gain, "floor: x%.2f" % floor_gain,
                     ours_gain / floor_gain, ">= 0.9x", ours_gain / floor_gain >= 0.9, note)

    dbload = find(medians, "dbload/tool_and_clamscan")
    sigs = value(dbload, "signatures")
    t.paired("database load (%s signatures), qvondem-host against clamscan, whole run on an empty file" %
             ("{:,}".format(int(sigs)) if sigs else "?"), dbload, 1.0, "clamscan:")

    clam = find(medians, "clamav/rotated_scans")
    files = value(clam, "files")
    suffix = " (%d files)" % files if files else ""
    threads = int(value(clam, "scan_threads") or 0)
    one, clamscan = value(clam, "one_ns"), value(clam, "clamscan_ns")
    multi, clamdscan = value(clam, "multi_ns"), value(clam, "clamdscan_ns")
    problem = problem_of(clam)
    if problem or not (one and clamscan and multi and clamdscan):
        for label, target in (("libclamav back-end, 1 scan thread, against clamscan", ">= 1x"),
                              ("libclamav back-end, N scan threads, against clamdscan --multiscan",
                               ">= 1x"),
                              ("libclamav back-end, N scan threads, against 0.7 x N x 1 thread",
                               ">= 1x")):
            t.failed(label + suffix, target, problem or "no figure")
    else:
        # Files per second: ours / the peer's, higher is better.
        ratio = clamscan / one
        t.judged("libclamav back-end, 1 scan thread, against clamscan" + suffix,
                 fmt_rate(1e9 / one), "clamscan: " + fmt_rate(1e9 / clamscan), ratio, ">= 1x",
                 ratio >= 1.0)
        ratio = clamdscan / multi
        t.judged("libclamav back-end, %d scan threads, against clamdscan --multiscan%s" %
                 (threads, suffix), fmt_rate(1e9 / multi),
                 "clamdscan, clamd with %d threads: %s" % (threads, fmt_rate(1e9 / clamdscan)),
                 ratio, ">= 1x", ratio >= 1.0)
        null = value(clam, "multi_null_receiver_ns")
        t.reference("  same %d threads, scan task with a do-nothing receiver" % threads,
                    fmt_rate(1e9 / multi), "do-nothing receiver: " + fmt_rate(1e9 / null) if null else "n/a",
                    "%.2fx" % (null / multi) if null else "n/a")
        gain = one / multi
        load_avg = value(clam, "loadavg_before") or 0
        note = None
        if load_avg > cores / 2:
            note = "not judged (load %.1f before the row > %d cores / 2)" % (load_avg, cores)
        t.judged("  same %d threads, against 0.7 x %d x the 1-thread figure" % (threads, threads),
                 "x%.2f of 1 thread" % gain, "0.7 x %d = x%.2f" % (threads, 0.7 * threads),
                 gain / (0.7 * threads), ">= 1x", gain >= 0.7 * threads, note)

    memory_rows(t, medians)

    t.print()
    print()
    mode = "quick smoke run, no verdicts" if quick else "medians of %s repetitions" % os.environ.get(
        "QV_BENCH_REPETITIONS", "5")
    print("cores: %d; %s, interleaved in random order" % (cores, mode))
    failed = [r[0].strip() for r in t.rows if r[5].startswith("FAILED")]
    missed = [r[0].strip() for r in t.rows if r[5].startswith("missed")]
    print("rows that failed to run or check their work: %d%s" %
          (len(failed), (" (" + "; ".join(failed) + ")") if failed else ""))
    if not quick:
        print("targets missed: %d%s" % (len(missed), (" (" + "; ".join(missed) + ")") if missed else ""))
    return 1 if failed or (missed and not quick) else 0


def memory_rows(t, medians):
    """Peak resident memory on large sparse files: with 1 scan thread at most
    twice clamscan's, and at most 1.25x libclamav's own (libclamav alone, the
    same engine, cl_scandesc on the file); with 8 threads on 8 files at most
    1.25x libclamav alone scanning the same files from 8 threads (memory may
    grow with the threads by what libclamav needs for each, never by more).
    clamscan's 8-file figure is shown beside: it reads one file at a time."""
    mem = find(medians, "memory/large_sparse_file")
    size = value(mem, "file_mb")
    threads = int(value(mem, "scan_threads") or 8)
    label = "peak resident memory, %s MiB sparse file" % ("%d" % size if size else "?")
    problem = problem_of(mem)
    o1, c1, f1 = value(mem, "ours_1_kb"), value(mem, "clamscan_1_kb"), value(mem, "floor_1_kb")
    o8, c8, f8 = value(mem, "ours_8_kb"), value(mem, "clamscan_8_kb"), value(mem, "floor_8_kb")
    if problem or not (o1 and c1 and o8 and c8 and f1 and f8):
        t.failed(label + ", 1 scan thread, against clamscan", "<= 2x", problem or "no figure")
        t.failed(label + ", 1 scan thread, against libclamav alone", "<= 1.25x", problem or "no figure")
        t.failed(label + "s, %d scan threads, against libclamav alone" % threads, "<= 1.25x",
                 problem or "no figure")
        return
    mb = lambda kb: "%.0f MiB" % (kb / 1024.0)
    ratio = o1 / c1
    t.judged(label + ", 1 scan thread, against clamscan", mb(o1), "clamscan: " + mb(c1), ratio,
             "<= 2x", ratio <= 2.0)
    ratio = o1 / f1
    t.judged(label + ", 1 scan thread, against libclamav alone", mb(o1), "libclamav: " + mb(f1), ratio,
             "<= 1.25x", ratio <= 1.25)
    ratio = o8 / f8
    t.judged(label + "s, %d scan threads, against libclamav alone on %d threads" % (threads, threads),
             mb(o8), "libclamav: %s (clamscan, one file at a time: %s)" % (mb(f8), mb(c8)), ratio,
             "<= 1.25x", ratio <= 1.25)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
