#!/usr/bin/env python3
"""Times direvive against the syscall floor on one corpus, side by side.

With --reference, the floor's work submitted through io_uring
(bench/floor_uring.c) is timed in the same rounds, with its own ratio to
the floor, and its counts are checked against the floor's; each
--reference-variant LABEL=ARGS times it once more with those options.
--compare LABEL=BINARY [ARGS] times another direvive build, or the same
one with options, the same way as direvive.

Also timed, side by side: direvive scanning serially and with other numbers
of prefetch workers (bench/variant_main.cpp), and GNU find with the same
size and name filters as a reference. With --cold the page cache is
dropped before every timed run (root only; it says so when it cannot).
Threads and open descriptors are sampled from /proc during a run of their
own.

Each round runs every program once, each taking every place in the order
in turn, on a warm cache (one untimed round first). A run's time goes from
just before the process starts to the end of its results: for direvive
the end of its second summary line, so its 3135 ms closing pause is not
counted; for the floor its one line of counts. With --stdout file (the
default) output goes to a regular file and direvive's time is its time to
exit less 3135 ms (what follows the pause, releasing the table and exiting,
stays counted against it). With --stdout pipe the output is read through a
pipe and the time is taken when the last result line arrives; the reader
then wakes for every report line, which costs direvive a little more on a
busy machine. The floor also runs without its control-event thread, to
show what that thread costs (the design's price, which direvive pays too).

Peak memory is measured in runs of its own under /usr/bin/time (%M, the
maximum resident set size): a child's maximum counts what it had before
exec, and a child forked from this Python would start at its size. The
path list (a std::vector<std::string> of the same paths) is measured the
same way.
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LOG_NAME = "Direvive.log"
CLOSING_PAUSE_MS = 3135


STDOUT_MODE = "file"
COLD = False
FIND_FILTERS = ["-type", "f", "-size", "+20012c", "-size", "-16777216c", "!", "-iname", "*.exe", "!", "-iname",
                "*.dll", "!", "-iname", "*.sys", "!", "-iname", "*.cpl"]


def drop_caches():
    """True when the page cache was dropped."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as control:
            control.write("3\n")
        return True
    except OSError:
        return False


def run(command, corpus, last_line_marker, answer=b"", pause_ms=0.0):
    """Wall ms to the end of the results, wall ms to exit, CPU ms, lines."""
    with tempfile.TemporaryFile() as output:
        if COLD:
            drop_caches()
        piped = STDOUT_MODE == "pipe"
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=corpus, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE if piped else output)
        process.stdin.write(answer)
        process.stdin.close()
        raw_lines = []
        marked = None
        if piped:
            for raw in process.stdout:
                if marked is None and last_line_marker in raw:
                    marked = time.perf_counter()
                raw_lines.append(raw)
        _, status, usage = os.wait4(process.pid, 0)
        ended = time.perf_counter()
        if not piped:
            output.seek(0)
            raw_lines = output.read().splitlines()
            if last_line_marker is None or any(last_line_marker in raw for raw in raw_lines):
                marked = ended - pause_ms / 1000.0
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0 or marked is None:
        sys.exit("measure: %s failed in %s (status %d)" % (command[0], corpus, process.returncode))
    cpu = (usage.ru_utime + usage.ru_stime) * 1000.0
    lines = [raw.decode("utf-8", "replace").rstrip("\r\n") for raw in raw_lines]
    return (marked - start) * 1000.0, (ended - start) * 1000.0, cpu, lines


def peak_kib(command, corpus, answer=b""):
    """Peak resident set size of one run of `command`, in KiB."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *command], cwd=corpus,
                       input=answer, stdout=subprocess.DEVNULL, check=True)
        return int(report.read().split()[-1])


def sample_run(command, corpus, answer=b""):
    """Most threads and most open descriptors of one run, sampled from /proc."""
    process = subprocess.Popen(command, cwd=corpus, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    process.stdin.write(answer)
    process.stdin.close()
    threads = descriptors = 0
    while process.poll() is None:
        try:
            descriptors = max(descriptors, len(os.listdir("/proc/%d/fd" % process.pid)))
            with open("/proc/%d/status" % process.pid) as status:
                for line in status:
                    if line.startswith("Threads:"):
                        threads = max(threads, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.001)
    return threads, descriptors


def fresh_log(corpus):
    try:
        os.unlink(os.path.join(corpus, LOG_NAME))
    except FileNotFoundError:
        pass


def run_direvive(binary, corpus):
    fresh_log(corpus)
    return run([binary], corpus, b"disguised executables found", b"y", CLOSING_PAUSE_MS)


def run_variant(binary, corpus, choice):
    fresh_log(corpus)
    return run([binary, *choice.split(":")], corpus, b"disguised executables found", b"y", CLOSING_PAUSE_MS)


def run_find(corpus):
    return run(["find", ".", *FIND_FILTERS], corpus, None)


# fd and bfs with the same filters: regular files only, size above 20012 and
# below 16777216 bytes, no name ending in any case of the four extensions.
# fd's --exclude would also drop directories of such names with everything
# below them, so the names go into an ignore file whose second half lets
# directories back in (gitignore rules: a pattern ending in "/" is for
# directories only).
FD_IGNORE = tempfile.NamedTemporaryFile("w", prefix="direvive-fd-", suffix=".ignore", delete=False)
_patterns = ["*." + "".join(c.upper() if (mask >> i) & 1 else c for i, c in enumerate(ext))
             for ext in ("exe", "dll", "sys", "cpl") for mask in range(8)]
FD_IGNORE.write("\n".join(_patterns + ["!" + p + "/" for p in _patterns]) + "\n")
FD_IGNORE.close()


def run_fd(corpus):
    return run(["fdfind", "-u", "-t", "f", "-S", "+20013b", "-S", "-16777215b", "--ignore-file", FD_IGNORE.name],
               corpus, None)


def run_bfs(corpus):
    return run(["bfs", ".", *FIND_FILTERS], corpus, None)


def run_floor(binary, corpus, *options):
    fresh_log(corpus)
    return run([binary, *options], corpus, b"finds (")


def run_uring_reference(binary, corpus):
    """The io_uring reference: one walking thread and one ring per usable
    processor, files named below their directory, threads pinned."""
    threads = len(os.sched_getaffinity(0))
    return run([binary, "-t", str(threads), "-a", "-c", "."], corpus, None)


def run_compare(command, corpus):
    fresh_log(corpus)
    return run(command, corpus, b"disguised executables found", b"y", CLOSING_PAUSE_MS)


def labelled(item):
    """LABEL=WORDS as the label and the words, split as a shell would."""
    if "=" not in item:
        sys.exit("measure: %r is not LABEL=..." % item)
    label, words = item.split("=", 1)
    return label, shlex.split(words)


def main():
    global STDOUT_MODE, COLD
    parser = argparse.ArgumentParser()
    parser.add_argument("--direvive", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--string-list", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--stdout", choices=["file", "pipe"], default="file")
    parser.add_argument("--variant", help="direvive_variant: serial and chosen worker counts")
    parser.add_argument("--workers", default="", help="worker counts to time besides the default, e.g. '4 8'; "
                        "N:L also lists with L threads (0:L keeps the default workers)")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before every run")
    parser.add_argument("--no-floor-without-thread", action="store_true")
    parser.add_argument("--compare", action="append", default=[], metavar="LABEL=BINARY [ARGS]",
                        help="another direvive build, or direvive with options, to time in the same rounds "
                        "(e.g. an older commit)")
    parser.add_argument("--reference", help="direvive_floor_uring: the floor's work through io_uring")
    parser.add_argument("--reference-variant", action="append", default=[], metavar="LABEL=ARGS",
                        help="the reference once more with these options, e.g. 'plain chain=--chain plain'")
    parser.add_argument("--uring-reference", help="uring_reference: the per-file work through io_uring, "
                        "a walking thread and a ring per processor")
    parser.add_argument("--peers", default="find fd bfs", help="which of find, fd and bfs to time")
    parser.add_argument("--no-others", action="store_true", help="leave find, fd and bfs out")
    parser.add_argument("--no-extras", action="store_true",
                        help="leave out the runs of their own (peak memory, threads, the path list): "
                        "for slow trees")
    parser.add_argument("--alone", metavar="ROW", help="time direvive alone on this tree, one row named ROW")
    parser.add_argument("corpus")
    args = parser.parse_args()
    if args.alone:
        STDOUT_MODE = args.stdout
        corpus = os.path.abspath(args.corpus)
        binary = os.path.abspath(args.direvive)
        walls = [run_direvive(binary, corpus) for _ in range(args.runs)]
        summary = [line.strip() for line in walls[-1][3] if "files inspected" in line or "disguised" in line]
        fresh_log(corpus)
        peak = peak_kib([binary], corpus, b"y")
        fresh_log(corpus)
        print("  %-34s median %9.1f ms (of %d)   peak RSS %7d KiB   %s"
              % (args.alone, statistics.median(w[0] for w in walls), args.runs, peak, " / ".join(summary)))
        return
    corpus = os.path.abspath(args.corpus)
    STDOUT_MODE = args.stdout
    # The programs run inside the corpus.
    args.direvive, args.floor, args.string_list = (
        os.path.abspath(p) for p in (args.direvive, args.floor, args.string_list))
    if args.variant:
        args.variant = os.path.abspath(args.variant)
    if args.reference:
        args.reference = os.path.abspath(args.reference)
    if args.uring_reference:
        args.uring_reference = os.path.abspath(args.uring_reference)
    peers = [] if args.no_others else args.peers.split()

    # Warm the cache, and check that both saw the same tree.
    d = run_direvive(args.direvive, corpus)
    f = run_floor(args.floor, corpus)
    counts = f[3][-1]
    summary = [line for line in d[3] if "files inspected" in line or "disguised executables" in line]
    print("corpus %s" % corpus)
    print("  floor:    %s" % counts)
    print("  direvive: %s" % " / ".join(s.strip() for s in summary))
    if args.reference:
        reference_counts = run_floor(args.reference, corpus)[3][-1]
        print("  io_uring floor: %s%s" % (reference_counts, "" if reference_counts == counts else "   DISAGREE"))

    if args.cold:
        COLD = drop_caches()
        print("  cold cache: %s" % ("page cache dropped before every run" if COLD else
                                    "CANNOT drop the page cache (not root?): these runs are warm"))
    programs = {
        "floor": lambda: run_floor(args.floor, corpus),
        "direvive": lambda: run_direvive(args.direvive, corpus),
    }
    if args.reference:
        programs["io_uring floor"] = lambda: run_floor(args.reference, corpus)
        for label, options in (labelled(item) for item in args.reference_variant):
            programs["io_uring floor, " + label] = (lambda o: lambda: run_floor(args.reference, corpus, *o))(options)
    if args.uring_reference:
        programs["io_uring reference"] = lambda: run_uring_reference(args.uring_reference, corpus)
    if not args.no_floor_without_thread:
        programs["floor without thread"] = lambda: run_floor(args.floor, corpus, "--no-control-thread")
    if args.variant:
        programs["serial direvive"] = lambda: run_variant(args.variant, corpus, "off")
        for count in args.workers.split():
            programs["direvive %s workers" % count] = (lambda c: lambda: run_variant(args.variant, corpus, c))(count)
    for label, words in (labelled(item) for item in args.compare):
        command = [os.path.abspath(words[0]), *words[1:]]
        programs[label] = (lambda c: lambda: run_compare(c, corpus))(command)
    counts_seen = {}
    for name, runner, tool in (("find", run_find, "find"), ("fd", run_fd, "fdfind"), ("bfs", run_bfs, "bfs")):
        if name in peers and shutil.which(tool):
            programs[name] = (lambda r: lambda: r(corpus))(runner)
            counts_seen[name] = len(runner(corpus)[3])
    if counts_seen:
        print("  candidates listed: %s%s" % (", ".join("%s %d" % item for item in counts_seen.items()),
                                             "" if len(set(counts_seen.values())) == 1 else "   DISAGREE"))
    results = {name: [] for name in programs}
    ratios, threadless_ratios = [], []
    names = list(programs)
    for round_index in range(args.runs):
        # Each program takes each place in the order in turn.
        shift = round_index % len(names)
        round_results = {}
        for name in names[shift:] + names[:shift]:
            round_results[name] = programs[name]()
            results[name].append(round_results[name])
        fm = round_results["floor"][0]
        dm = round_results["direvive"][0]
        ratios.append(dm / fm)
        print("  round %d: %s" % (round_index + 1, "   ".join(
            "%s %.1f ms" % (name, round_results[name][0]) for name in names)))
    floor_ms = [r[0] for r in results["floor"]]
    direvive_ms = [r[0] for r in results["direvive"]]
    direvive_exit_ms = [r[1] - CLOSING_PAUSE_MS for r in results["direvive"]]
    floor_cpu = [r[2] for r in results["floor"]]
    direvive_cpu = [r[2] for r in results["direvive"]]
    COLD = False
    extras = {}
    if not args.no_extras:
        fresh_log(corpus)
        extras["direvive_peak"] = peak_kib([args.direvive], corpus, b"y")
        fresh_log(corpus)
        extras["floor_peak"] = peak_kib([args.floor], corpus)
        # The same paths as plain strings, with the log there as in a run.
        extras["strings_peak"] = peak_kib([args.string_list], corpus)
        fresh_log(corpus)
        extras["threads"] = sample_run([args.direvive], corpus, b"y")
        if args.variant:
            fresh_log(corpus)
            extras["serial_peak"] = peak_kib([args.variant, "off"], corpus, b"y")
            fresh_log(corpus)
            extras["serial_threads"] = sample_run([args.variant, "off"], corpus, b"y")
        if args.reference:
            fresh_log(corpus)
            extras["reference_peak"] = peak_kib([args.reference], corpus)
            fresh_log(corpus)
            # Its io-wq workers are threads of the process too.
            extras["reference_threads"] = sample_run([args.reference], corpus)
        extras["strings"] = run([args.string_list], corpus, b"paths,")[3][-1]
        fresh_log(corpus)

    median = statistics.median
    print("  times: %s" % ("output to a file, direvive's time to exit less the pause" if STDOUT_MODE == "file"
                           else "output through a pipe, time to the last result line"))
    print("  median wall: floor %.1f ms, direvive %.1f ms, ratio %.3f "
          "(median of pair ratios %.3f)" % (median(floor_ms), median(direvive_ms),
                                            median(direvive_ms) / median(floor_ms), median(ratios)))
    print("  %s, medians of %d runs:" % ("COLD cache" if args.cold else "warm cache", args.runs))
    for name in names:
        wall = median([r[0] for r in results[name]])
        pair = median([a[0] / b[0] for a, b in zip(results[name], results["floor"])])
        print("    %-28s %9.1f ms   / floor %.3f (median of pair ratios %.3f)   CPU %9.1f ms"
              % (name, wall, wall / median(floor_ms), pair, median([r[2] for r in results[name]])))
    if STDOUT_MODE == "pipe":
        print("  direvive wall to exit less the %d ms pause: median %.1f ms"
              % (CLOSING_PAUSE_MS, median(direvive_exit_ms)))
    print("  median CPU (user+sys): floor %.1f ms, direvive %.1f ms" % (median(floor_cpu), median(direvive_cpu)))
    if not args.no_extras:
        print("  peak RSS: floor %d KiB, direvive %d KiB, std::vector<std::string> of the paths %d KiB "
              "(direvive / string list = %.3f)" % (extras["floor_peak"], extras["direvive_peak"], extras["strings_peak"],
                                                   extras["direvive_peak"] / extras["strings_peak"]))
        print("  string list: %s" % extras["strings"])
        print("  most threads / open descriptors at once (sampled): direvive %d / %d%s"
              % (*extras["threads"], ", serial direvive %d / %d" % extras["serial_threads"] if args.variant else ""))
        if args.variant:
            print("  peak RSS serial direvive %d KiB" % extras["serial_peak"])
        if args.reference:
            print("  io_uring floor: peak RSS %d KiB, most threads (io-wq workers among them) / open descriptors "
                  "%d / %d" % (extras["reference_peak"], *extras["reference_threads"]))
    reference = ""
    if args.reference:
        reference_ms = median([r[0] for r in results["io_uring floor"]])
        reference = " reference_ms=%.1f reference_ratio=%.3f" % (reference_ms, reference_ms / median(floor_ms))
    if args.uring_reference:
        uring_ms = median([r[0] for r in results["io_uring reference"]])
        reference += " uring_reference_ms=%.1f direvive_to_uring_reference=%.3f" % (
            uring_ms, median(direvive_ms) / uring_ms)
    print("RESULT files=%s floor_ms=%.1f direvive_ms=%.1f ratio=%.3f direvive_rss_kib=%d strings_rss_kib=%d%s"
          % (counts.split(" files")[0].split(", ")[-1], median(floor_ms), median(direvive_ms),
             median(direvive_ms) / median(floor_ms), extras.get("direvive_peak", 0), extras.get("strings_peak", 0),
             reference))

if __name__ == "__main__":
    main()
