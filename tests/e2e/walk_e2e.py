#!/usr/bin/env python3
"""End-to-end cases for the walk's link rules: the real binary in trees
built on the spot. Links to "/" and above the start are not walked, a fan-out
of links is bounded, a directory reached by two links is listed three
times, and nothing is read through a directory swapped for a link after it
was listed.

    walk_e2e.py --binary PATH CASE     run one case (exit 0 pass, 1 fail, 77 skip)
    walk_e2e.py --list                 the case names, one a line
"""

import argparse
import os
import re
import subprocess
import sys
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean of __pycache__
from e2e_support import (EXE, EXE_I386, LOG_NAME, NO, RUN_TIMEOUT, Crash, Hang, Outcome, Scratch, Skip,
                         WrongResult, check, expect_bytes, expect_clean_exit, expect_screen, expected_screen, finds,
                         identity, log_records, not_looked_at, read_file, read_until, run_tool)

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def walk_order(root):
    """(full path, identity) of every file in the walk's order: a
    directory's files in readdir order, then each subdirectory's walk; a
    directory on the chain from "/" (the start's own ancestors included) is
    not walked again, and no directory is entered more than four times."""
    table = []
    entries = {}
    chain = set()
    parts = [p for p in root.split(b"/") if p]
    for depth in range(len(parts)):
        chain.add(identity(os.stat(b"/" + b"/".join(parts[:depth]))))

    def level(path):
        ident = identity(os.stat(path))
        if ident in chain or entries.get(ident, 0) >= 4:
            return
        entries[ident] = entries.get(ident, 0) + 1
        chain.add(ident)
        subdirs = []
        with os.scandir(path) as listing:
            for entry in listing:
                name = os.fsencode(entry.name)
                if entry.is_dir():
                    subdirs.append(name)
                else:
                    table.append((path + name, identity(os.lstat(path + name))))
        for name in subdirs:
            level(path + name + b"/")
        chain.discard(ident)

    level(root + b"/")
    return table


def run_and_compare(binary, tree, table, timeout=60):
    outcome = run_tool(binary, tree.root, b"n", timeout=timeout)
    expect_clean_exit("run", outcome)
    expect_screen("screen", outcome.stdout, expected_screen(tree, table, full_paths=True))
    expect_bytes("log", read_file(tree.path(LOG_NAME)), log_records(finds(tree, table)))
    return outcome


@case
def links_above_the_start(binary, scratch):
    """A link to "/" and one to the start's parent's parent (a Wine prefix's
    dosdevices/z: is the first): only the tree's own files are listed."""
    t = scratch.tree("tree")
    t.put(b"own.gif", EXE_I386, role=EXE)
    t.put(b"sub/deeper.gif", EXE_I386, role=EXE)
    t.symlink(b"dosdevices/z:", b"/")
    t.symlink(b"sub/grandparent", b"../../..")
    t.put(LOG_NAME)
    table = walk_order(t.root)
    check(sorted(p for p, _ in table) == sorted(t.path(p) for p in (LOG_NAME, b"own.gif", b"sub/deeper.gif")),
          f"setup: walk model gives {table!r}")
    run_and_compare(binary, t, table)


@case
def links_fanning_out(binary, scratch):
    """Nine levels, ten links per level to the next (10^8 paths): every real
    file's find is shown, the table holds at most four times the real files,
    and the run ends."""
    t = scratch.tree("tree")
    levels = 9
    for n in range(levels):
        t.put(b"level%d/find%d.gif" % (n, n), EXE_I386, role=EXE)
        if n + 1 < levels:
            for link in range(10):
                t.symlink(b"level%d/link%d" % (n, link), b"../level%d" % (n + 1))
    t.put(LOG_NAME)
    table = walk_order(t.root)
    real = levels + 1
    check(len(table) <= 4 * real, f"setup: model table of {len(table)} entries")
    outcome = run_and_compare(binary, t, table)
    inspected = int(re.search(rb" (\d+) files inspected", outcome.stdout).group(1))
    check(inspected <= 4 * real, f"{inspected} files inspected for {real} real files")
    shown_names = {os.path.basename(p) for _, p in finds(t, table)}
    check(shown_names == {b"find%d.gif" % n for n in range(levels)}, f"finds shown: {sorted(shown_names)!r}")


@case
def directory_reached_by_two_links(binary, scratch):
    """A directory with two links to it is listed three times, in the walk's
    order."""
    t = scratch.tree("tree")
    t.put(b"a/real/payload.gif", EXE_I386, role=EXE)
    t.symlink(b"b/one", b"../a/real")
    t.symlink(b"c/two", b"../a/real")
    t.put(LOG_NAME)
    table = walk_order(t.root)
    check(len([p for p, _ in table if p.endswith(b"/payload.gif")]) == 3, f"setup: walk model gives {table!r}")
    run_and_compare(binary, t, table)


@case
def directory_swapped_after_listing(binary, scratch):
    """The last directory of the table is swapped for a link to a directory
    outside the tree once "Loading file table... OK" is out: its harmless
    file is not reported with the outside file's bytes, its payload is not
    read either, and both count among the files that could not be read.

    Deterministic: the start directory's own files, all finds, come first in
    the table; the test reads nothing more until the swap is done, so the
    scan stops on a full pipe within its first few thousand report lines,
    and fetching ahead stays within a window of 4096 files of the scan,
    well short of the swapped directory's files."""
    t = scratch.tree("tree")
    leading = 12000
    t.put_many(b"", [b"f%05d.gif" % n for n in range(leading)], EXE_I386[:340], size=30000, role=EXE)
    t.put(b"d/neighbour.gif", b"harmless", size=30000)
    # Never read, so never shown: the directory it is in is gone by then.
    t.put(b"d/payload.gif", EXE_I386[:340], size=30000, role=NO)
    t.put(LOG_NAME)
    outside = scratch.tree("outside")
    outside.put(b"neighbour.gif", EXE_I386[:340], size=30000)
    moved = os.path.join(scratch.dir, "moved-d").encode()
    table = walk_order(t.root)
    check([p for p, _ in table[-2:]] == [t.path(b"d/neighbour.gif"), t.path(b"d/payload.gif")] or
          [p for p, _ in table[-2:]] == [t.path(b"d/payload.gif"), t.path(b"d/neighbour.gif")],
          "setup: the directory's files come last")

    process = subprocess.Popen([binary], cwd=t.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        process.stdin.write(b"n")
        process.stdin.close()
        process.stdin = None  # answered: communicate() has nothing to send
        out = read_until(process, b"", lambda o: b"Loading file table... OK" in o, "table")
        os.rename(t.path(b"d"), moved)
        os.symlink(outside.root, t.path(b"d"))
        rest, err = process.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        raise Hang("no end after the swap")
    if process.returncode < 0:
        raise Crash(f"ended by signal {-process.returncode}; stderr {err!r}")
    outcome = Outcome(out + rest, err, process.returncode)
    expect_clean_exit("run", outcome, not_looked_at(0, 2))
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    if not args.binary or args.case not in CASES:
        parser.error(f"need --binary and one of: {', '.join(CASES)}")
    binary = os.path.realpath(args.binary)
    try:
        with Scratch(keep=args.keep) as scratch:
            CASES[args.case](binary, scratch)
    except Skip as e:
        print(f"SKIP {args.case}: {e}")
        return 77
    except (WrongResult, Crash, Hang) as e:
        print(f"FAIL {args.case}: {type(e).__name__}\n{e}")
        return 1
    except Exception:
        print(f"FAIL {args.case}: error in the test itself")
        traceback.print_exc(file=sys.stdout)
        return 1
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
