"""Files that change under the scan, end to end: a helper process removes,
truncates, grows, rewrites and replaces files (by a FIFO, a directory or a
link) as fast as it can while the real binary scans them. Every run must end
by itself with status 0, report only files that were executables, log
exactly what it showed, and find every executable the helper leaves alone.

    changing.py <direvive binary>
    changing.py --helper <directory> <seed>      (the helper process)
"""

import os
import random
import signal
import subprocess
import sys
import time

from hostile_lib import (LOG_NAME, Report, Scratch, binary_from_argv, digest_changes, digest_tree, executable,
                         find_lines, log_records, random_seed, read_log, remove_tree, run_tool)

VICTIMS = 20_000
KEPT = 200
RUNS = 6


def sparse_executable(path, size=None):
    """A candidate whose first bytes are an executable's, the rest a hole:
    thousands of them cost next to no disk."""
    head = executable(size=400)
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size or 20_013 + random.randrange(50_000))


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
                remove_entry(path)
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
        except OSError:
            pass
    print(changes, flush=True)


def remove_entry(path):
    if os.path.isdir(path) and not os.path.islink(path):
        remove_tree(path)
    else:
        os.unlink(path)


def campaign(binary):
    report = Report("changing")
    rng = random_seed()
    figures = {"runs": 0, "changes": 0, "hangs": 0, "crashes": 0, "unexpected": 0, "missed": 0, "log": 0}
    with Scratch("changing") as s:
        root = s.sub("root")
        victims = os.path.join(root, b"victims")
        kept = os.path.join(root, b"kept")
        os.mkdir(victims)
        os.mkdir(kept)
        for i in range(VICTIMS):
            sparse_executable(os.path.join(victims, b"v%05d.jpg" % i))
        for i in range(KEPT):
            sparse_executable(os.path.join(kept, b"k%03d.png" % i))
        victim_paths = {os.path.join(victims, b"v%05d.jpg" % i) for i in range(VICTIMS)}
        kept_finds = sorted((b"EXE", os.path.join(kept, b"k%03d.png" % i)) for i in range(KEPT))
        kept_before = digest_tree(kept)

        for run_index in range(RUNS):
            log = os.path.join(root, LOG_NAME)
            if os.path.lexists(log):
                os.unlink(log)
            helper_proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--helper",
                                            os.fsdecode(victims), str(rng.randrange(1 << 30))],
                                           stdout=subprocess.PIPE)
            time.sleep(0.2)  # the helper is busy before the scan starts
            run = run_tool(binary, root, b"n", timeout=120)
            helper_proc.send_signal(signal.SIGTERM)
            out, _ = helper_proc.communicate(timeout=30)
            changes = int(out.strip() or 0)

            shown = find_lines(run.stdout)
            records, tail = log_records(read_log(root))
            unexpected = [p for _, p in shown if p not in victim_paths and (b"EXE", p) not in kept_finds]
            missed = sorted(set(kept_finds) - set(shown))
            figures["runs"] += 1
            figures["changes"] += changes
            figures["hangs"] += int(run.hung)
            figures["crashes"] += int(run.crashed)
            figures["unexpected"] += len(unexpected)
            figures["missed"] += len(missed)
            figures["log"] += int(records != shown or bool(tail))
            label = f"run {run_index}"
            report.check(run.verdict() == "ok", f"{label}: {run.verdict()}: {run.stderr[-200:]!r}")
            report.check(not unexpected, f"{label}: reported what was never an executable: {unexpected[:3]}")
            report.check(not missed, f"{label}: missed untouched executables: {missed[:3]}")
            report.check(records == shown and not tail, f"{label}: log differs from the finds shown")
            report.check(len(set(shown)) == len(shown), f"{label}: a find reported twice")
            report.note(f"{label}: {len(shown)} finds shown, {changes} changes by the helper, {run.verdict()}")
        changed = len(digest_changes(kept_before, digest_tree(kept)))
        report.check(not changed, f"{changed} untouched files changed")
    report.finish(f"{figures['runs']} runs, {figures['changes']} changes during the runs, {figures['hangs']} hangs, "
                  f"{figures['crashes']} crashes, {figures['unexpected']} unexpected finds, "
                  f"{figures['missed']} missed, {figures['log']} logs unlike the screen, {changed} files changed")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--helper":
        helper(sys.argv[2], int(sys.argv[3]))
        return
    campaign(binary_from_argv())


if __name__ == "__main__":
    main()
