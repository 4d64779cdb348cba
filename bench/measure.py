#!/usr/bin/env python3
"""Times direvive against the syscall floor on one corpus, side by side.

Each round runs both programs once, in alternating order, on a warm cache
(one untimed round first). A run's time is taken from just before the
process starts to the moment its last line of results reaches us through
the pipe: for direvive the second summary line, so its 3135 ms closing
pause is not counted; for the floor its one line of counts. Peak memory is
the maximum resident set size that the kernel reports for the finished
process. The path list (a std::vector<std::string> of the same paths) is
run once for its peak memory.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

LOG_NAME = "Direvive.log"
CLOSING_PAUSE_MS = 3135


def run(command, corpus, last_line_marker, answer=b""):
    """Wall ms to the marked line, wall ms to exit, CPU ms, peak KiB, lines."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=corpus, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write(answer)
    process.stdin.close()
    lines = []
    marked = None
    for raw in process.stdout:
        if marked is None and last_line_marker in raw:
            marked = time.perf_counter()
        lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
    _, status, usage = os.wait4(process.pid, 0)
    ended = time.perf_counter()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0 or marked is None:
        sys.exit("measure: %s failed in %s (status %d)" % (command[0], corpus, process.returncode))
    cpu = (usage.ru_utime + usage.ru_stime) * 1000.0
    return (marked - start) * 1000.0, (ended - start) * 1000.0, cpu, usage.ru_maxrss, lines


def fresh_log(corpus):
    try:
        os.unlink(os.path.join(corpus, LOG_NAME))
    except FileNotFoundError:
        pass


def run_direvive(binary, corpus):
    fresh_log(corpus)
    return run([binary], corpus, b"disguised executables found", b"y")


def run_floor(binary, corpus):
    fresh_log(corpus)
    return run([binary], corpus, b"finds (")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--direvive", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--string-list", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("corpus")
    args = parser.parse_args()
    corpus = os.path.abspath(args.corpus)

    # Warm the cache, and check that both saw the same tree.
    d = run_direvive(args.direvive, corpus)
    f = run_floor(args.floor, corpus)
    counts = f[4][-1]
    summary = [line for line in d[4] if "files inspected" in line or "disguised executables" in line]
    print("corpus %s" % corpus)
    print("  floor:    %s" % counts)
    print("  direvive: %s" % " / ".join(s.strip() for s in summary))

    floor_ms, direvive_ms, direvive_exit_ms, ratios = [], [], [], []
    floor_cpu, direvive_cpu, floor_rss, direvive_rss = [], [], [], []
    for round_index in range(args.runs):
        order = ["floor", "direvive"] if round_index % 2 == 0 else ["direvive", "floor"]
        results = {}
        for which in order:
            results[which] = run_floor(args.floor, corpus) if which == "floor" else run_direvive(args.direvive, corpus)
        fm, _, fc, fr, _ = results["floor"]
        dm, de, dc, dr, _ = results["direvive"]
        floor_ms.append(fm)
        direvive_ms.append(dm)
        direvive_exit_ms.append(de - CLOSING_PAUSE_MS)
        ratios.append(dm / fm)
        floor_cpu.append(fc)
        direvive_cpu.append(dc)
        floor_rss.append(fr)
        direvive_rss.append(dr)
        print("  round %d: floor %8.1f ms   direvive %8.1f ms   ratio %.3f" % (round_index + 1, fm, dm, dm / fm))
    fresh_log(corpus)

    # The same paths as plain strings, with the log present as in a run.
    open(os.path.join(corpus, LOG_NAME), "ab").close()
    s = run([args.string_list], corpus, b"paths,")
    fresh_log(corpus)

    median = statistics.median
    print("  median wall to last result line: floor %.1f ms, direvive %.1f ms, ratio %.3f "
          "(median of pair ratios %.3f)" % (median(floor_ms), median(direvive_ms),
                                            median(direvive_ms) / median(floor_ms), median(ratios)))
    print("  direvive wall to exit less the %d ms pause: median %.1f ms" % (CLOSING_PAUSE_MS, median(direvive_exit_ms)))
    print("  median CPU (user+sys): floor %.1f ms, direvive %.1f ms" % (median(floor_cpu), median(direvive_cpu)))
    print("  peak RSS: floor %d KiB, direvive %d KiB, std::vector<std::string> of the paths %d KiB "
          "(direvive / string list = %.3f)" % (max(floor_rss), max(direvive_rss), s[3], max(direvive_rss) / s[3]))
    print("  string list: %s" % s[4][-1])
    print("RESULT files=%s floor_ms=%.1f direvive_ms=%.1f ratio=%.3f direvive_rss_kib=%d strings_rss_kib=%d"
          % (counts.split(" files")[0].split(", ")[-1], median(floor_ms), median(direvive_ms),
             median(direvive_ms) / median(floor_ms), max(direvive_rss), s[3]))


if __name__ == "__main__":
    main()
