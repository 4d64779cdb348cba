#!/usr/bin/env python3
"""Plots the benchmark's medians: reads what bench/run.sh printed (the
"warm cache" and "COLD cache" tables of bench/measure.py, one per tree size)
and writes an SVG of the median wall times of direvive, the serial direvive,
the syscall floor, GNU find, and the io_uring floor, fd and bfs when they
were timed.

    python3 bench/plot.py RESULTS.txt [--out docs/bench.svg]

Installs python3-matplotlib (Debian) when missing; a tool of the benchmark,
not of direvive.
"""

import argparse
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The rows plotted, in this order, with their labels; others are left out.
PROGRAMS = [
    ("direvive", "direvive"),
    ("serial direvive", "direvive, serial"),
    ("floor", "syscall floor"),
    ("io_uring floor", "syscall floor, io_uring"),
    ("serial floor", "syscall floor"),
    ("find", "GNU find"),
    ("fd", "fd"),
    ("bfs", "bfs"),
]
ROW = re.compile(r"^    (\S.*?)\s+([0-9.]+) ms\b")
TABLE = re.compile(r"^  (warm|COLD) cache, medians of (\d+) runs:")


def ensure_matplotlib():
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    subprocess.run(["bash", "-c", 'source "$1/scripts/packages.sh" && need_packages python3-matplotlib', "-", TOP],
                   check=True, stdin=subprocess.DEVNULL)
    # Debian's module is in the system Python, which may not be this one.
    if sys.executable != "/usr/bin/python3" and os.environ.get("DIREVIVE_PLOT_REEXEC") != "1":
        os.environ["DIREVIVE_PLOT_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])


def read_medians(lines):
    """{("warm"|"cold", files): {program: median ms}} and the number of runs."""
    medians, runs = {}, 0
    files, table = None, None
    for line in lines:
        corpus = re.match(r"^corpus \S*?files(\d+)", line)
        if corpus:
            files, table = int(corpus.group(1)), None
            continue
        header = TABLE.match(line)
        if header and files is not None:
            table = medians.setdefault((header.group(1).lower(), files), {})
            runs = max(runs, int(header.group(2)))
            continue
        row = ROW.match(line) if table is not None else None
        if row:
            table[row.group(1)] = float(row.group(2))
        elif table is not None:
            table = None
    return medians, runs


def plot(medians, runs, out):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as pyplot
    matplotlib.rcParams["svg.hashsalt"] = "direvive"  # the same data give the same file
    # One panel per tree size, each on its own linear scale from 0: the sizes
    # differ tenfold, and a ratio reads best against a bar that starts at 0.
    temperatures = [t for t in ("warm", "cold") if any(key[0] == t for key in medians)]
    sizes = sorted({files for _, files in medians})
    present = [(name, label) for name, label in PROGRAMS if any(name in table for table in medians.values())]
    figure, axes = pyplot.subplots(1, len(sizes), figsize=(4.8 * len(sizes), 4.0), squeeze=False)
    width = 0.8 / max(len(present), 1)
    handles = {}
    for axis, files in zip(axes[0], sizes):
        for index, (name, label) in enumerate(present):
            xs, ys = [], []
            for position, temperature in enumerate(temperatures):
                value = medians.get((temperature, files), {}).get(name)
                if value is not None:
                    xs.append(position - 0.4 + width * (index + 0.5))
                    ys.append(value)
            if not ys:
                continue
            bars = axis.bar(xs, ys, width, label=label, color="C%d" % index)
            handles.setdefault(label, bars)
            axis.bar_label(bars, labels=["%.0f" % y for y in ys], fontsize=7, padding=2)
        axis.set_xticks(range(len(temperatures)), ["%s cache" % t for t in temperatures])
        axis.set_ylabel("median wall time, ms")
        axis.set_title("%s files" % format(files, ","), fontsize=10)
        axis.margins(y=0.12)
    axes[0][0].legend(handles.values(), handles.keys(), fontsize=8, loc="upper left")
    figure.suptitle("Scanning a generated tree: medians of %d runs (bench/run.sh)" % runs, fontsize=10)
    figure.tight_layout()
    figure.savefig(out, metadata={"Date": None})
    print("plot: %s" % out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results", help="what bench/run.sh printed")
    parser.add_argument("--out", default=os.path.join(TOP, "docs", "bench.svg"))
    args = parser.parse_args()
    with open(args.results, errors="replace") as results:
        medians, runs = read_medians(results)
    if not medians:
        sys.exit("plot: no medians in %s" % args.results)
    ensure_matplotlib()
    plot(medians, runs, args.out)


if __name__ == "__main__":
    main()
