#!/usr/bin/env python3
"""Files that change under the scan, end to end: a helper process removes,
truncates, grows, rewrites and replaces files (by a FIFO, a directory or a
link) as fast as it can while the real binary scans them. Every run must end
by itself with status 0, report only files that were executables, log
exactly what it showed, and find every executable the helper leaves alone.

    changing.py --helper <directory> <seed>      (the helper process)
"""

import os
import random
import signal
import sys

from support.harness import case, main
from support.model import LOG_NAME, parse_log, read_log, shown_finds
from support.pe import pe_image
from support.process import TIMEOUT, Process
from support.scratch import digest_changes, digest_tree, remove_tree, write_file

VICTIMS = 20_000
KEPT = 200
RUNS = 6


def sparse_executable(path, size=None):
    """A candidate whose first bytes are an executable's, the rest a hole:
    thousands of them cost next to no disk."""
    write_file(path, pe_image(size=400), size=size or 20_013 + random.randrange(50_000))


def helper(directory, seed):
    rng = random.Random(seed)
    names = sorted(os.listdir(directory))
    changes = 0
    stop = False

    def finish(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, finish)
    while not stop:
        path = os.path.join(directory, rng.choice(names))
        action = rng.randrange(8)
        try:
            if os.path.islink(path) or os.path.isdir(path) or not os.path.isfile(path):
                if os.path.isdir(path) and not os.path.islink(path):
                    remove_tree(path)
                else:
                    os.unlink(path)
                sparse_executable(path)
            elif action == 0:
                os.unlink(path)
            elif action == 1:
                os.truncate(path, rng.choice([0, 1, 100, 20_012]))
            elif action == 2:
                os.truncate(path, rng.choice([20_013, 1 << 20, (1 << 24) + 1]))
            elif action == 3:
                with open(path, "r+b") as f:
                    f.write(b"ZM")
            elif action == 4:
                os.unlink(path)
                os.mkfifo(path)
            elif action == 5:
                os.unlink(path)
                os.mkdir(path)
            elif action == 6:
                os.unlink(path)
                os.symlink("/dev/zero", path)
            else:
                sparse_executable(path)
            changes += 1
            if changes == 1:
                print("busy", flush=True)
        except OSError:
            pass
    print(changes, flush=True)


@case
def under_scan(t):
    """Six runs over 20,000 files that the helper keeps changing and 200
    it leaves alone."""
    rng = t.random
    figures = {"changes": 0, "hangs": 0, "crashes": 0, "unexpected": 0, "missed": 0, "log": 0}
    root = t.sub("root")
    victims = os.path.join(root, b"victims")
    kept = os.path.join(root, b"kept")
    os.mkdir(victims)
    os.mkdir(kept)
    for i in range(VICTIMS):
        sparse_executable(os.path.join(victims, b"v%05d.jpg" % i))
    for i in range(KEPT):
        sparse_executable(os.path.join(kept, b"k%03d.png" % i))
    victim_paths = {os.path.join(victims, b"v%05d.jpg" % i) for i in range(VICTIMS)}
    kept_finds = sorted(("EXE", os.path.join(kept, b"k%03d.png" % i)) for i in range(KEPT))
    kept_before = digest_tree(kept)

    for run_index in range(RUNS):
        log = os.path.join(root, LOG_NAME)
        if os.path.lexists(log):
            os.unlink(log)
        with Process([sys.executable, os.path.abspath(__file__), "--helper", os.fsdecode(victims),
                      str(rng.randrange(1 << 30))], None, stdin=None, stderr=None) as changer:
            # The scan starts once the helper is busy.
            changer.read_until(lambda out: b"busy\n" in out, TIMEOUT.prompt, "the helper's first change")
            result = t.run(root, b"n", strict=False, timeout=TIMEOUT.large_run)
            changer.popen.send_signal(signal.SIGTERM)
            changer.finish(TIMEOUT.reap, what="the helper")
            changes = int(changer.out.data().split()[-1])

        found = shown_finds(result.stdout)
        records, tail = parse_log(read_log(root))
        unexpected = [p for _, p in found if p not in victim_paths and ("EXE", p) not in kept_finds]
        missed = sorted(set(kept_finds) - set(found))
        figures["changes"] += changes
        figures["hangs"] += int(result.hung)
        figures["crashes"] += int(not result.hung and result.status != 0)
        figures["unexpected"] += len(unexpected)
        figures["missed"] += len(missed)
        figures["log"] += int(records != found or bool(tail))
        label = f"run {run_index}"
        t.expect(result.verdict() == "ok", f"{label}: {result.verdict()}: {result.stderr[-200:]!r}")
        t.expect(not unexpected, f"{label}: reported what was never an executable: {unexpected[:3]}")
        t.expect(not missed, f"{label}: missed untouched executables: {missed[:3]}")
        t.expect(records == found and not tail, f"{label}: log differs from the finds shown")
        t.expect(len(set(found)) == len(found), f"{label}: a find reported twice")
        t.note(f"{label}: {len(found)} finds shown, {changes} changes by the helper, {result.verdict()}")
    changed = len(digest_changes(kept_before, digest_tree(kept)))
    t.expect(not changed, f"{changed} untouched files changed")
    t.figures(f"{RUNS} runs, {figures['changes']} changes during the runs, {figures['hangs']} hangs, "
              f"{figures['crashes']} crashes, {figures['unexpected']} unexpected finds, {figures['missed']} missed, "
              f"{figures['log']} logs unlike the screen, {changed} files changed")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--helper":
        helper(sys.argv[2], int(sys.argv[3]))
    else:
        main()
