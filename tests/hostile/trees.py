#!/usr/bin/env python3
"""Trees too large to build in every test run, end to end on the real binary,
with figures: the screen, the log and standard error exactly as the model
gives them, and nothing in the tree changed but the log. The smaller
hostile trees (loops, 10,000 levels, every byte in a name, devices, a log
that is not a file) are in tests/e2e, where every build runs them.
"""

import os

from support.harness import case, main
from support.model import LOG_NAME, expect_bytes, expect_clean_exit, finds, log_bytes, screen, walk
from support.pe import pe_image
from support.process import TIMEOUT
from support.scratch import digest_changes, digest_tree, write_at


@case
def wide(t):
    """100,000 files in one directory, a find every 9,973 of them."""
    root = t.sub("root")
    os.mkdir(os.path.join(root, b"big"))
    big = os.open(os.path.join(root, b"big"), os.O_RDONLY | os.O_DIRECTORY)
    for i in range(100_000):
        if i % 9973 == 0:
            write_at(big, b"f%06d.dat" % i, pe_image("DLL" if i % 2 else "EXE"), exclusive=True)
        else:
            write_at(big, b"f%06d.dat" % i, exclusive=True)
    os.close(big)
    before = digest_tree(root)
    result = t.run(root, b"n", timeout=TIMEOUT.large_run)
    table = walk(root)
    expect_clean_exit("run", result)
    screen(table, full_paths=True).expect("screen", result.stdout)
    with open(os.path.join(root, LOG_NAME), "rb") as f:
        expect_bytes("log", f.read(), log_bytes(finds(table)))
    changed = digest_changes(before, digest_tree(root))
    t.expect(not changed, f"changed by the run: {changed[:5]}")
    t.figures(f"1 tree of {len(table) - 1} files in one directory: {len(finds(table))} finds shown and logged "
              f"as the model gives them, {result.elapsed:.1f} s, {len(changed)} files changed")


if __name__ == "__main__":
    main()
