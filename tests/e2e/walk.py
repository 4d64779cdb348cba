#!/usr/bin/env python3
"""End-to-end cases for the walk's link rules: links to "/" and above the
start are not walked, a fan-out of links is bounded, a directory reached by
two links is listed three times, and nothing is read through a directory
swapped for a link after it was listed. Byte for byte against the model.
"""

import os
import re
import select
import time

from support.errors import check
from support.harness import case, main
from support.model import (CAND, EXE, LOG_NAME, MAX_ENTRIES_THROUGH_LINKS, NO, expect_bytes, expect_clean_exit, finds, log_bytes,
                           not_looked_at, screen)
from support.pe import EXE_I386
from support.process import TIMEOUT
from support.scratch import read_file


def expect_run(what, tree, result, table, stderr=b""):
    expect_clean_exit(what, result, stderr)
    screen(table, full_paths=True).expect(f"{what}: screen", result.stdout)
    expect_bytes(f"{what}: log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))


@case
def links_above_the_start(t):
    """A link to "/" and one to the start's parent's parent (a Wine prefix's
    dosdevices/z: is the first): only the tree's own files are listed."""
    tree = t.tree("tree")
    tree.put(b"own.gif", EXE_I386, role=EXE)
    tree.put(b"sub/deeper.gif", EXE_I386, role=EXE)
    tree.symlink(b"dosdevices/z:", b"/")
    tree.symlink(b"sub/grandparent", b"../../..")
    tree.put(LOG_NAME)
    table = tree.table()
    check(sorted(e.path for e in table) == sorted(tree.path(p) for p in (LOG_NAME, b"own.gif", b"sub/deeper.gif")),
          f"setup: the model lists {[e.path for e in table]!r}")
    expect_run("run", tree, t.run(tree.root, b"n"), table)


@case
def links_fanning_out(t):
    """Nine levels, ten links per level to the next (10^8 paths): every real
    file's find is shown, the table holds at most five times the real files
    (four entries through links, one by the directory's own path), and the
    run ends."""
    tree = t.tree("tree")
    levels = 9
    for n in range(levels):
        tree.put(b"level%d/find%d.gif" % (n, n), EXE_I386, role=EXE)
        if n + 1 < levels:
            for link in range(10):
                tree.symlink(b"level%d/link%d" % (n, link), b"../level%d" % (n + 1))
    tree.put(LOG_NAME)
    table = tree.table()
    real = levels + 1
    result = t.run(tree.root, b"n")
    expect_run("run", tree, result, table)
    inspected = int(re.search(rb" (\d+) files inspected", result.stdout).group(1))
    check(inspected <= (MAX_ENTRIES_THROUGH_LINKS + 1) * real, f"{inspected} files inspected for {real} real files")
    shown_names = {os.path.basename(path) for _, path in finds(table)}
    check(shown_names == {b"find%d.gif" % n for n in range(levels)}, f"finds shown: {sorted(shown_names)!r}")


@case
def directory_reached_by_two_links(t):
    """A directory with two links to it is listed three times, in the walk's
    order."""
    tree = t.tree("tree")
    tree.put(b"a/real/payload.gif", EXE_I386, role=EXE)
    tree.symlink(b"b/one", b"../a/real")
    tree.symlink(b"c/two", b"../a/real")
    tree.put(LOG_NAME)
    table = tree.table()
    check(len([e for e in table if e.path.endswith(b"/payload.gif")]) == 3, "setup: the model lists it otherwise")
    expect_run("run", tree, t.run(tree.root, b"n"), table)


@case
def directory_swapped_after_listing(t):
    """The last directory of the table is swapped for a link to a directory
    outside the tree once "Loading file table... OK" is out: its harmless
    file is not reported with the outside file's bytes, its payload is not
    read either, and both count among the files that could not be read.

    Deterministic: the start directory's own files, all finds, come first in
    the table; the test reads nothing more until the swap is done, so the
    scan stops on a full pipe within its first few thousand report lines,
    and fetching ahead stays within a window of 4096 files of the scan,
    well short of the swapped directory's files."""
    tree = t.tree("tree")
    leading = 12000
    tree.put_many(b"", [b"f%05d.gif" % n for n in range(leading)], EXE_I386[:340], size=30000, role=EXE)
    tree.put(b"d/neighbour.gif", b"harmless", size=30000, role=CAND)
    tree.put(b"d/payload.gif", EXE_I386[:340], size=30000, role=EXE)
    tree.put(LOG_NAME)
    outside = t.tree("outside")
    outside.put(b"neighbour.gif", EXE_I386[:340], size=30000)
    table = tree.table()
    check({e.path for e in table[-2:]} == {tree.path(b"d/neighbour.gif"), tree.path(b"d/payload.gif")},
          "setup: the directory's files come last")
    # Never read, so never shown: the directory they are in is gone by then.
    table = table[:-2] + [e._replace(kind=NO) for e in table[-2:]]

    # The screen goes through a pipe read only here, so the scan waits on it.
    read_end, write_end = os.pipe()
    out = b""
    try:
        with t.start(tree.root, stdout=write_end) as process:
            os.close(write_end)
            write_end = -1
            process.answer(b"n")
            deadline = time.monotonic() + TIMEOUT.run
            while b"Loading file table... OK" not in out:
                check(time.monotonic() < deadline and process.alive(), f"no table; output {out[-200:]!r}")
                if select.select([read_end], [], [], 0.1)[0]:
                    out += os.read(read_end, 4096)
            os.rename(tree.path(b"d"), os.path.join(t.scratch.dir, b"moved-d"))
            os.symlink(outside.root, tree.path(b"d"))
            while chunk := os.read(read_end, 65536):
                out += chunk
            result = process.finish()
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    result.stdout = out
    expect_run("run", tree, result, table,
               not_looked_at(0, 2, [(tree.path(b"d/neighbour.gif"), b"not the directory listed"),
                                    (tree.path(b"d/payload.gif"), b"not the directory listed")]))


if __name__ == "__main__":
    main()
