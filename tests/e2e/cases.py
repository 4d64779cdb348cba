#!/usr/bin/env python3
"""End-to-end cases for the POSIX build: each runs the real binary in trees
it builds on the spot and checks the screen, the log, standard error and
the exit status byte for byte against the model (tests/support/model.py).
Hostile trees are here too (loops, 10,000 levels, every byte in a name,
devices, a log that is not a file), small enough to run under every build.
"""

import fcntl
import os
import re
import signal
import socket
import stat
import subprocess
import threading

from support.errors import Hang, Skip, check
from support.harness import case, main
from support.model import (CAND, DLL, EXE, HEADER, LOG_NAME, NO, TERMINAL, Entry, expect_bytes, expect_clean_exit,
                           finds, log_against_screen, log_bytes, not_kept, not_looked_at, report_line, screen,
                           shown_finds)
from support.pe import DLL_I386, DLL_X64, EXE_I386, EXE_X64, I386, X64, innocent, pe_image
from support.process import (DEVNULL, TIMEOUT, Reader, Stalled, no_core_dumps, private_mount_namespace, run,
                             sanitizer, signal_name, wait_until)
from support.scratch import digest_changes, digest_tree, open_dirs, read_file


def basic_tree(t, name):
    """Finds of both kinds and both machines in nested directories, beside
    files that look alike but are no candidates."""
    tree = t.tree(name)
    tree.put(b"notes.txt", b"plain text\n")
    tree.put(b"photo.jpg", EXE_I386, role=EXE)
    tree.put(b"SETUP.EXE", EXE_I386)                       # excluded extension
    tree.put(b"at-limit.dat", b"MZ", size=20012)           # size not above 20012
    tree.put(b"over-limit.dat", b"MZ", size=20013, role=EXE)
    tree.put(b"lib/codec.bin", DLL_I386, role=DLL)
    tree.put(b"lib/readme.md", b"x" * 25000, role=CAND)
    tree.put(b"lib/deep/archive.zip", DLL_X64, role=DLL)
    tree.put(b"lib/deep/tool.tmp", EXE_X64, role=EXE)
    tree.put(b"lib/deep/Video.DLL", DLL_X64)               # excluded, upper case
    tree.put(b"lib/deep/largest.iso", b"MZ", size=16777215, role=EXE)
    tree.put(b"lib/deep/too-large.iso", b"MZ", size=16777216)
    tree.mkdir(b"empty")
    return tree


def expect_run(what, tree, result, full_paths=True, stderr=b"", table=None):
    """Exit 0, exactly `stderr`, and the screen and log the model gives."""
    table = tree.table() if table is None else table
    expect_clean_exit(what, result, stderr)
    screen(table, full_paths).expect(f"{what}: screen", result.stdout)
    expect_bytes(f"{what}: log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))


@case
def screen_full_paths(t):
    """Answer "n": the whole screen and a new log, byte for byte."""
    tree = basic_tree(t, "tree")
    expect_run("run", tree, t.run(tree.root, b"n"))
    check(len(tree.table()) == 13, "the model lists other than 12 files and the log")


@case
def screen_bare_names(t):
    """Answer "y": bare names on screen, full paths in the log, appended after
    earlier content that lacks a line end, and again by a second run."""
    tree = basic_tree(t, "tree")
    earlier = b"EXE: /elsewhere/left-over.bin"
    tree.put(LOG_NAME, earlier)
    table = tree.table()
    records = log_bytes(finds(table))
    for run, log in (("first run", earlier + records), ("second run", earlier + records + records)):
        result = t.run(tree.root, b"y", what=run)
        expect_clean_exit(run, result)
        screen(table, full_paths=False).expect(f"{run}: screen", result.stdout)
        expect_bytes(f"log after the {run}", read_file(tree.path(LOG_NAME)), log)


@case
def empty_directory(t):
    """The log alone is the table: one file inspected, a new empty log with
    mode 0666 less the umask."""
    tree = t.tree("empty")
    result = t.run(tree.root, b"n", preexec_fn=lambda: os.umask(0o027))
    check([e.path for e in tree.table()] == [tree.path(LOG_NAME)], f"table {tree.table()!r}")
    expect_run("run", tree, result)
    st = os.lstat(tree.path(LOG_NAME))
    check(stat.S_IMODE(st.st_mode) == 0o640, f"log mode {oct(stat.S_IMODE(st.st_mode))}, expected 0o640")


@case
def answers(t):
    """Piped answers: only "n" gives full paths; NUL bytes are skipped; the
    end of input answers "y"."""
    table_of_answers = [
        ("echo n", b"n\n", True),
        ("/dev/null", None, False),
        ("NUL then n", b"\0n", True),
        ("NUL then end of input", b"\0", False),
        ("upper-case N", b"N", False),
        ("empty pipe", b"", False),
    ]

    def one(index, label, answer, full_paths):
        tree = t.tree(f"t{index}")
        tree.put(b"sub/hidden.png", EXE_I386, role=EXE)
        expect_run(label, tree, t.run(tree.root, answer, stdin=DEVNULL, what=label), full_paths)

    t.parallel(*[lambda i=i, c=c: one(i, *c) for i, c in enumerate(table_of_answers)])


@case
def progress_marks(t):
    """Entries up to 1400: a mark after the candidates at 350 and 700 (a find
    and a non-find), none after the non-candidate at 1050, nor after the link
    at 1400, whose own size is no candidate's although its target's is."""
    tree = t.tree("tree")
    tree.put(LOG_NAME)                                     # entry 1
    tree.put_many(b"d", [b"f%04d.dat" % i for i in range(1398)], size=20013, role=CAND)
    tree.symlink(b"d/e/link.gif", b"../f0000.dat")         # walked after all of d's files: 1400
    table = tree.table()
    check(table[0].path == tree.path(LOG_NAME) and table[1400 - 1].path == tree.path(b"d/e/link.gif"),
          "setup: the log or the link is not where expected in the table")
    tree.retag(table[350 - 1], DLL_I386, role=DLL)         # a find at 350
    tree.retag(table[351 - 1], EXE_I386, role=EXE)         # right after that mark
    tree.retag(table[1049 - 1], DLL_X64, role=DLL)
    tree.retag(table[1050 - 1], b"MZ", size=100, role=NO)  # no candidate at 1050
    tree.retag(table[1051 - 1], EXE_X64, role=EXE)
    table = tree.table()                                   # 700 stays a plain candidate
    path = [None] + [e.path for e in table]                # 1-based, as the tool counts

    result = t.run(tree.root, b"n")
    out = result.stdout
    walked = out[len(HEADER):]
    check(walked.count(b"...") == 2, f"{walked.count(b'...')} progress marks, expected 2")
    check(report_line(DLL, path[350]) + b"..." + report_line(EXE, path[351]) in out,
          "no mark right after the find at 350, or the next report does not follow it")
    check(report_line(DLL, path[1049]) + report_line(EXE, path[1051]) in out,
          "a mark was printed for the non-candidate at 1050")
    expect_run("run", tree, result, table=table)


@case
def second_copy(t):
    """A second copy while the first holds the log runs without one, says so
    and leaves the log alone; the first then completes its log. The first
    holds it whatever the machine's speed: its finds fill a one-page pipe
    read only until "Loading file table... ", so its scan cannot end
    before the second copy has."""
    tree = t.tree("tree")
    tree.put_many(b"pad", [b"p%05d.dat" % i for i in range(6000)], size=20013, role=CAND)
    tree.put_many(b"finds", [b"x%03d.png" % i for i in range(200)], EXE_I386, role=EXE)

    with Stalled(t.command, tree.root, b"n", b"Loading file table... ", TIMEOUT.run) as first:
        fds = f"/proc/{first.process.pid}/fd"
        held = [os.readlink(f"{fds}/{fd}") for fd in os.listdir(fds)]
        check(os.fsdecode(tree.path(LOG_NAME)) in held, f"setup: the first copy does not hold the log: {held}")
        log_while_held = read_file(tree.path(LOG_NAME))
        table = tree.table()

        second = t.run(tree.root, b"n", what="second copy")
        expect_clean_exit("second copy", second, not_kept(b"held by another run"))
        screen(table, full_paths=True).expect("second copy's screen", second.stdout)
        expect_bytes("log after the second copy", read_file(tree.path(LOG_NAME)), log_while_held)

        expect_run("first copy", tree, first.finish(what="first copy"), table=table)


@case
def log_not_a_file(t):
    """Direvive.log as a directory, a symbolic link to a file outside, a
    dangling link or a FIFO: the run goes on without a log, says why, exits
    0, and changes nothing: not the thing, not a link's target (a missing
    one is not created), and a FIFO is never opened for writing, since a
    device in its place could act on the open."""
    outside = t.sub("outside")
    victim = os.path.join(outside, b"victim.txt")
    with open(victim, "wb") as f:
        f.write(b"not the tool's: keep me\n")
    missing = os.path.join(outside, b"created.txt")

    def one(kind, plant, reason):
        tree = t.tree(kind)
        tree.put(b"a/movie.avi", EXE_I386, role=EXE)
        plant(tree)
        table = tree.table()
        before = digest_tree(tree.root, skip_log=False), digest_tree(outside)
        opened = threading.Event()
        if kind == "fifo":
            def reader():
                os.close(os.open(tree.path(LOG_NAME), os.O_RDONLY))  # returns once a writer opens it
                opened.set()
            waiting = threading.Thread(target=reader, daemon=True)
            waiting.start()
        result = t.run(tree.root, b"n", what=f"log as {kind}")
        expect_clean_exit(f"log as {kind}", result, not_kept(reason))
        screen(table, full_paths=True).expect(f"screen with the log as {kind}", result.stdout)
        after = digest_tree(tree.root, skip_log=False), digest_tree(outside)
        check(before == after, f"log as {kind}: changed by the run: "
                               f"{digest_changes(before[0], after[0]) + digest_changes(before[1], after[1])}")
        if kind == "fifo":
            check(not opened.is_set(), "the run opened the planted FIFO for writing")
            os.close(os.open(tree.path(LOG_NAME), os.O_WRONLY | os.O_NONBLOCK))  # lets the reader go
            waiting.join(TIMEOUT.reap)

    kinds = [
        ("directory", lambda tree: tree.put(LOG_NAME + b"/inner.bin", DLL_I386, role=DLL), b"not a regular file"),
        ("link", lambda tree: tree.symlink(LOG_NAME, victim), b"a symbolic link"),
        ("dangling", lambda tree: tree.symlink(LOG_NAME, missing), b"a symbolic link"),
        ("fifo", lambda tree: os.mkfifo(tree.path(LOG_NAME)), b"not a regular file"),
    ]
    t.parallel(*[lambda k=k: one(*k) for k in kinds])
    check(not os.path.lexists(missing), "the dangling link's target was created")


@case
def signal_while_output_blocked(t):
    """SIGTERM while the screen output is blocked (a pipe nobody reads): the
    process still ends by the signal, and the log holds every find shown."""
    tree = t.tree("tree")
    tree.put_many(b"d", [b"find%04d.gif" % i for i in range(400)], EXE_I386, role=EXE)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: fills after ~60 finds
    try:
        with t.start(tree.root, stdout=write_end, stderr=DEVNULL) as process:
            os.close(write_end)
            process.answer(b"n")

            def blocked_on_output():
                with open(f"/proc/{process.pid}/wchan") as f:
                    return process.state() == "S" and "pipe" in f.read()

            wait_until(blocked_on_output, TIMEOUT.prompt, "setup: the process blocking on its output")
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.popen.wait(timeout=TIMEOUT.after_signal)
                ended_while_blocked = True
            except subprocess.TimeoutExpired:
                ended_while_blocked = False
            # Let it go on either way, to see what the log holds in the end.
            drain = Reader(read_end)
            result = process.finish(what="run", strict=False)
            drain.join(TIMEOUT.reap)
            out = drain.data()
    finally:
        os.close(read_end)
    check(result.ended_by(signal.SIGTERM), f"ended with {result.verdict()}, expected by SIGTERM")
    found = shown_finds(out)
    problems = []
    if not ended_while_blocked:
        problems.append(f"the process ignored SIGTERM while its standard output was blocked; it ended only "
                        f"once the pipe was read again ({len(found)} of 400 finds shown by then)")
    problem = log_against_screen(read_file(tree.path(LOG_NAME)), out)
    if problem:
        problems.append(problem)
    if problems and not ended_while_blocked:
        raise Hang("\n".join(problems))
    check(not problems, "\n".join(problems))


# Every asynchronous signal whose default action ends the process, where the
# system has it, and the real-time signals the C library leaves to programs.
ENDING_SIGNALS = [getattr(signal, name) for name in
                  ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGVTALRM",
                   "SIGPROF", "SIGXCPU", "SIGIO", "SIGPWR", "SIGSTKFLT") if hasattr(signal, name)]
ENDING_SIGNALS += list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


@case
def every_signal_that_ends_the_run_keeps_the_log(t):
    """Each signal that ends the process, sent while the run reports finds
    (a one-page pipe holds it there): the run still ends by that signal,
    and the log holds exactly the finds shown, whole and in order.

    The pipe is read again only once the run has ended: a line stuck on it
    then never gets out, whenever the clean-up gives up waiting for it. A
    reader draining it meanwhile would race the clean-up's bounded wait,
    and a loaded machine would decide whether the line got out before its
    record was left behind."""

    def one(sig):
        name = signal_name(sig)
        tree = t.tree(f"s{sig}")
        tree.put_many(b"d", [b"find%04d.gif" % i for i in range(200)], EXE_I386[:400], size=30000, role=EXE)
        with Stalled(t.command, tree.root, b"n", b"EXE: ", TIMEOUT.run, stderr=DEVNULL,
                     preexec_fn=no_core_dumps) as stalled:
            os.kill(stalled.process.pid, sig)
            try:
                stalled.process.popen.wait(timeout=TIMEOUT.after_signal)
                ended_while_blocked = True
            except subprocess.TimeoutExpired:
                ended_while_blocked = False
            result = stalled.finish(TIMEOUT.after_signal, what=name, strict=False)
        if not t.expect(ended_while_blocked, f"{name}: the run did not end while its output was blocked"):
            return
        if not t.expect(result.ended_by(sig), f"{name}: ended with {result.verdict()}, expected by the signal"):
            return
        problem = log_against_screen(read_file(tree.path(LOG_NAME)), result.stdout)
        t.expect(problem is None, f"{name}: {problem}")

    # A few at a time, so dozens of runs do not load the machine at once.
    t.parallel(*[lambda s=s: one(s) for s in ENDING_SIGNALS], at_most=6)
    t.note(f"{len(ENDING_SIGNALS)} signals sent")


@case
def closed_streams(t):
    """Standard output nobody reads (a reader that goes away after a few
    bytes, a pipe closed from the start, /dev/full) or standard streams
    closed at the start: the scan still finishes with status 0, says once
    on standard error that standard output failed, logs every find in table
    order, and a closed stream's number never becomes the log's (the screen
    would go into it)."""

    def one(index, label, output, closing=(), reason=None):
        tree = t.tree(f"t{index}")
        # Enough report lines to overflow a pipe: the run is still writing
        # when its reader goes.
        tree.put_many(b"d", [b"find%04d.gif" % i for i in range(2500)], EXE_I386[:400], size=30000, role=EXE)
        tree.put_many(b"d", [b"dll%03d.txt" % i for i in range(500)], DLL_X64[:400], size=30000, role=DLL)
        table = tree.table()
        before = digest_tree(tree.root)
        read_end = None
        if output == "pipe":
            stdout = subprocess.PIPE
        elif output == "/dev/full":
            stdout = os.open("/dev/full", os.O_WRONLY)
        else:
            read_end, stdout = os.pipe()
            if output == "closed pipe":
                os.close(read_end)
        with t.start(tree.root, stdout=stdout,
                     preexec_fn=(lambda: [os.close(fd) for fd in closing]) if closing else None) as process:
            if stdout != subprocess.PIPE:
                os.close(stdout)
            process.answer(b"n")
            if output == "leaving reader":
                first = os.read(read_end, 10)
                os.close(read_end)
                check(first == b"\r\nDirevive"[:len(first)], f"{label}: first bytes {first!r}")
            result = process.finish(what=label)
        said = b"direvive: standard output: %s; finds are still logged\n" % reason if reason else b""
        expect_clean_exit(label, result, said)
        expect_bytes(f"{label}: log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))
        check(not digest_changes(before, digest_tree(tree.root)), f"{label}: files other than the log changed")

    pipe, full, closed = b"Broken pipe", b"No space left on device", b"Bad file descriptor"
    variants = [("reader leaves after 10 bytes", "leaving reader", (), pipe), ("closed pipe", "closed pipe", (), pipe),
                ("/dev/full", "/dev/full", (), full), ("stdin closed", "pipe", (0,)),
                ("stdout closed", "pipe", (1,), closed), ("stderr closed", "pipe", (2,)),
                ("all closed", "pipe", (0, 1, 2))]
    t.parallel(*[lambda i=i, v=v: one(i, *v) for i, v in enumerate(variants)])


@case
def closed_streams_without_dev_null(t):
    """Standard output and error closed where /dev/null cannot be opened
    (an empty tmpfs on /dev, in a private mount namespace): their numbers
    are still taken before the log is opened, so the screen never goes
    into the log; every find is logged and the run ends with status 0."""
    namespace = private_mount_namespace()
    tree = t.tree("tree")
    tree.put_many(b"d", [b"find%03d.gif" % i for i in range(50)], EXE_I386, role=EXE)
    tree.put(b"lib.txt", DLL_I386, role=DLL)
    table = tree.table()
    # 77: this machine refuses the mount, or /dev/null is still there.
    script = 'mount -t tmpfs tmpfs /dev 2>/dev/null || exit 77; [ -e /dev/null ] && exit 77; exec "$0" >&- 2>&-'
    result = run(namespace + ["sh", "-c", script, t.binary], tree.root, b"n")
    if result.status == 77:
        raise Skip("cannot mount an empty /dev in a private mount namespace here")
    expect_clean_exit("run", result)
    check(result.stdout == b"", f"output came through a closed stream: {result.stdout[:80]!r}")
    expect_bytes("log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))


def deep_chain(t, name, levels, width, finds_every=None, bottom=True):
    """A chain of `levels` directories with names of `width` bytes; a find
    every `finds_every` levels; at the bottom finds and a pair around the
    size bound. Returns the tree and the chain's relative path."""
    tree = t.tree(name)
    rel = b"".join((b"%05d" % level).ljust(width, b"d") + b"/" for level in range(1, levels + 1))
    tree.mkdir(rel)
    if finds_every:
        parts = rel.split(b"/")
        for level in range(finds_every, levels + 1, finds_every):
            tree.put(b"/".join(parts[:level]) + b"/level.gif", EXE_I386 if level % 2 else DLL_X64,
                     role=EXE if level % 2 else DLL)
    if bottom:
        tree.put(rel + b"bottom.jpg", EXE_I386, role=EXE)
        tree.put(rel + b"bottom.txt", DLL_X64, role=DLL)
        tree.put(rel + b"at-limit.bin", b"MZ", size=20012)
        tree.put(rel + b"over-limit.bin", b"MZ", size=20013, role=EXE)
    return tree, rel


@case
def long_paths(t):
    """Paths beyond PATH_MAX are walked, sized, probed and logged: a chain of
    10,000 levels, a path over 64 KiB, a start directory longer than
    PATH_MAX (which chdir() refuses, so the run enters it by descriptor),
    and the same directory given as the argument, entered a name at a
    time."""
    def run_in(label, tree):
        expect_run(label, tree, t.run(tree.root, b"n", what=label, timeout=TIMEOUT.large_run))

    def ten_thousand_levels():
        tree = t.tree("levels")
        tree.mkdir(b"d/" * 10_000)
        tree.put(b"d/" * 5_000 + b"midway.txt", DLL_I386, role=DLL)
        tree.put(b"d/" * 10_000 + b"bottom.jpg", EXE_I386, role=EXE)
        run_in("10,000 levels", tree)

    def over_64_kib():
        tree, rel = deep_chain(t, "long", 260, 254, finds_every=20)
        check(len(tree.path(rel)) > 64 * 1024, f"setup: longest path only {len(tree.path(rel))} bytes")
        run_in("a path over 64 KiB", tree)

    def deep_start():
        tree, rel = deep_chain(t, "cwd", 30, 200, finds_every=5)
        start = b"/".join(rel.split(b"/")[:22])  # about 4400 bytes below the root
        start_fd = open_dirs(tree.fd, start, create=False)
        try:
            result = t.run(None, b"n", preexec_fn=lambda: os.fchdir(start_fd), pass_fds=(start_fd,),
                           what="run from a deep directory")
            table = tree.table(root=None, fd=start_fd, prefix=tree.path(start) + b"/")
            expect_clean_exit("run from a deep directory", result)
            screen(table, full_paths=True).expect("screen from the deep directory", result.stdout)
            log_fd = os.open(LOG_NAME, os.O_RDONLY, dir_fd=start_fd)
            with os.fdopen(log_fd, "rb") as f:
                expect_bytes("log in the deep directory", f.read(), log_bytes(finds(table)))
        finally:
            os.close(start_fd)

    def deep_argument():
        tree, rel = deep_chain(t, "argument", 30, 200, finds_every=5)
        start = b"/".join(rel.split(b"/")[:22])  # relative, and still longer than PATH_MAX
        result = t.run(tree.root, b"n", what="run with a deep directory argument", args=[start])
        expect_clean_exit("run with a deep directory argument", result)
        start_fd = open_dirs(tree.fd, start, create=False)
        try:
            table = tree.table(root=None, fd=start_fd, prefix=tree.path(start) + b"/")
            log_fd = os.open(LOG_NAME, os.O_RDONLY, dir_fd=start_fd)
            with os.fdopen(log_fd, "rb") as f:
                log = f.read()
        finally:
            os.close(start_fd)
        screen(table, full_paths=True).expect("screen of the deep directory argument", result.stdout)
        expect_bytes("log in the deep directory argument", log, log_bytes(finds(table)))

    t.parallel(ten_thousand_levels, over_64_kib, deep_start, deep_argument)


def bottom_heavy_peak(t, levels):
    """Runs the tool over a chain of `levels` directories with 255-byte
    names and, at its bottom, 4,096 empty files and a find; checks the run
    and returns its peak resident memory in bytes, read in its closing
    pause."""
    tree = t.tree(f"levels{levels}")
    rel = b"".join((b"%05d" % level).ljust(255, b"d") + b"/" for level in range(1, levels + 1))
    tree.mkdir(rel)
    tree.put_many(rel, [b"empty%04d" % n for n in range(4096)])
    tree.put(rel + b"find.gif", EXE_I386, role=EXE)
    tree.put(LOG_NAME)
    # The model's table would hold every path whole, a GiB and more: the
    # table is the log and then the bottom's files in listing order, and
    # only the find's path is ever shown.
    find = tree.path(rel + b"find.gif")
    bottom = open_dirs(tree.fd, rel, create=False)
    try:
        names = [os.fsencode(name) for name in os.listdir(bottom)]
    finally:
        os.close(bottom)
    table = [Entry(tree.path(LOG_NAME), None, NO)] + [Entry(find, None, EXE) if name == b"find.gif" else
                                                      Entry(b"", None, NO) for name in names]
    label = f"{levels} levels"
    with t.start(tree.root) as process:
        process.answer(b"n")
        process.read_until(lambda out: b"DLLs)\r\n" in out, TIMEOUT.large_run, f"{label}: the summary")
        with open(f"/proc/{process.pid}/status", "rb") as f:
            peak = int(re.search(rb"VmHWM:\s*(\d+) kB", f.read()).group(1)) * 1024
        result = process.finish(what=label)
    expect_clean_exit(label, result)
    screen(table, full_paths=True).expect(f"{label}: screen", result.stdout)
    expect_bytes(f"{label}: log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))
    return peak


@case
def deep_tree_peak_memory(t):
    """1,024 levels of 255-byte directory names (paths of 256 KiB) with
    4,096 empty files and a find at the bottom: the run ends, shows and
    logs the find, and its peak resident memory stays below 64 MiB (each
    path kept whole would take a GiB). 4,096 levels are measured too, and
    only reported. The figures: both peaks."""
    peaks = dict(zip((1024, 4096), t.parallel(lambda: bottom_heavy_peak(t, 1024),
                                              lambda: bottom_heavy_peak(t, 4096))))
    t.figures(f"peak resident memory {peaks[1024] / (1 << 20):.1f} MiB at 1,024 levels, "
              f"{peaks[4096] / (1 << 20):.1f} MiB at 4,096 levels")
    instrumented = sanitizer(t.binary)
    if instrumented:
        t.note(f"built with {instrumented}, whose shadow memory is no figure of the tool's: the bound is not checked")
        return
    check(peaks[1024] < 64 << 20, f"peak resident memory {peaks[1024] >> 20} MiB at 1,024 levels")


@case
def links(t):
    """Links back up end the walk there, whatever the loop's shape; a link to
    a sibling lists its files again under the link's path; a link to a file
    is sized as a link; a bind mount of the root inside itself (a loop no
    link test can see) is left like a link back up. The output stays small."""
    tree = t.tree("tree")
    tree.put(b"a/one.gif", EXE_I386, role=EXE)
    tree.symlink(b"a/b/up", b"../..")        # the root
    tree.symlink(b"a/b/back", b"..")         # a
    tree.symlink(b"self", b".")              # the root again
    tree.symlink(b"top", tree.root)          # the root by its full path
    tree.put(b"s1/two.gif", DLL_I386, role=DLL)
    tree.mkdir(b"s2")
    tree.symlink(b"s2/link", b"../s1")       # a sibling: walked again
    tree.symlink(b"file-link.gif", b"a/one.gif")
    tree.symlink(b"dangling.gif", b"nowhere")
    tree.put(b"c1/x.jpg", EXE_I386, role=EXE)  # a chain of three leading round
    tree.put(b"c2/x.jpg", EXE_I386, role=EXE)
    tree.put(b"c3/x.jpg", EXE_I386, role=EXE)
    tree.symlink(b"c1/next", b"../c2")
    tree.symlink(b"c2/next", b"../c3")
    tree.symlink(b"c3/next", b"../c1")
    tree.put(b"p/x.jpg", DLL_I386, role=DLL)   # two directories linking to each other
    tree.put(b"q/x.jpg", EXE_I386, role=EXE)
    tree.symlink(b"p/toq", b"../q")
    tree.symlink(b"q/top", b"../p")
    tree.symlink(b"e/x", b"y")               # links that lead to each other
    tree.symlink(b"e/y", b"x")
    tree.symlink(b"e/deep/back", b"../../e")
    tree.symlink(b"d/self", b"self")         # a link to itself leads nowhere
    tree.symlink(b"d/me", b"../d")
    tree.put(LOG_NAME)
    table = tree.table()
    check({e.path for e in table if e.kind != NO} >= {tree.path(p) for p in (b"a/one.gif", b"s1/two.gif",
                                                                             b"s2/link/two.gif")},
          f"setup: the model does not list the sibling's files again: {table!r}")
    check(not any(e.path.startswith(tree.path(p)) for e in table for p in (b"a/b/up/", b"self/", b"top/")),
          "setup: the model walks a link back up")
    result = t.run(tree.root, b"n")
    check(len(result.stdout) < 1 << 16, f"{len(result.stdout)} bytes of output")
    expect_run("run", tree, result, table=table)

    if os.geteuid() != 0:
        t.note("not root: no bind mount loop")
        return
    bound = t.tree("bound")
    bound.put(b"top.jpg", EXE_I386, role=EXE)
    bound.put(b"sub/mid.jpg", DLL_I386, role=DLL)
    bound.mkdir(b"sub/again")
    if subprocess.run(["mount", "--bind", bound.root, bound.path(b"sub/again")], stderr=DEVNULL).returncode != 0:
        t.note("cannot bind mount here: no mount loop")
        return
    try:
        expect_run("bind mount of the root inside itself", bound, t.run(bound.root, b"n"))
    finally:
        subprocess.run(["umount", "-l", bound.path(b"sub/again")], check=False)


ODD_NAMES = [
    b"with space.gif",
    b'quo"te.gif',
    b"cr\rlf\nname.gif",
    b"a\r\nEXE: planted",
    b"bad\xff\xfeutf8.gif",
    b"back\\slash.gif",
    b"tab\tand 'single'.gif",
    b"\xe9t\xe9 latin1.gif",
    b"dir \"q\"\n/inner.gif",
    b"\x1b[31mred",
    b"-n",
    b"  lead",
    b"trail ",
    b"Direvive.log.jpg",
    b"..a",
    b".hidden",
    b".../in-dots.gif",
]


@case
def odd_names(t):
    """Names with any bytes are found, shown and logged with exactly those
    bytes but CR and LF, which show as \\x0D and \\x0A; the bare name is
    everything after the last slash, backslashes and quotes included. Every
    byte but "/" and NUL stands alone, inside a name, and as a directory."""

    def fill(tree):
        for name in ODD_NAMES:
            tree.put(b"odd/" + name, DLL_X64 if b"latin1" in name else EXE_I386,
                     role=DLL if b"latin1" in name else EXE)
        values = [b for b in range(1, 256) if b != ord("/")]
        for b in values:
            one = bytes([b])
            kind = DLL if b % 2 else EXE
            tree.put(b"bytes/" + (one if one != b"." else b"...."), pe_image(kind, X64 if b % 3 == 0 else I386),
                     role=kind)
            tree.put(b"bytes/x" + one + b"y", pe_image(kind), role=kind)
            tree.put(b"bytes/dir" + one + b"/" + one + b".scr", EXE_I386, role=EXE)
        tree.put(b"bytes/" + bytes(values), DLL_I386, role=DLL)
        tree.put(b"bytes/not-mz.jpg", innocent(), role=CAND)

    def one(full_paths):
        tree = t.tree("full" if full_paths else "bare")
        fill(tree)
        result = t.run(tree.root, b"n" if full_paths else b"y")
        expect_run("run", tree, result, full_paths)
        if not full_paths:
            for line in (b'\rEXE: quo"te.gif\r\n', b"\rEXE: back\\slash.gif\r\n", b"\rEXE: inner.gif\r\n",
                         b"\rEXE: cr\\x0Dlf\\x0Aname.gif\r\n"):
                check(line in result.stdout, f"no bare line {line!r}")

    t.parallel(lambda: one(True), lambda: one(False))


@case
def special_files(t):
    """FIFOs, a socket, device nodes and links to them or outside, with
    candidate-looking names, are neither waited on, read nor reported."""
    tree = t.tree("tree")
    outside = t.sub("outside")
    with open(os.path.join(outside, b"real.txt"), "wb") as f:
        f.write(EXE_I386)
    tree.put(LOG_NAME)
    tree.put(b"real.gif", EXE_I386, role=EXE)
    tree.mkdir(b"sub")
    for name in (b"pipe.gif", b"sub/pipe.bin", b"movie.avi"):
        os.mkfifo(tree.path(name))
    tree.symlink(b"link.jpg", os.path.join(outside, b"real.txt"))
    tree.symlink(b"zero-link.bin", b"/dev/zero")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.fsdecode(tree.path(b"sock.gif")))
    sock.listen(1)
    skipped = []
    try:
        for name, kind, device in ((b"null.gif", stat.S_IFCHR, os.makedev(1, 3)),
                                   (b"zero.dll.bin", stat.S_IFCHR, os.makedev(1, 5)),
                                   (b"random.pdf", stat.S_IFCHR, os.makedev(1, 8)),
                                   (b"tty.txt", stat.S_IFCHR, os.makedev(5, 0)),
                                   (b"disk.img", stat.S_IFBLK, os.makedev(7, 0))):
            try:
                os.mknod(tree.path(b"sub/" + name), kind | 0o666, device)
            except PermissionError:
                skipped.append(name)
        table = tree.table()
        before = digest_tree(tree.root), digest_tree(outside)
        result = t.run(tree.root, b"n")
    finally:
        sock.close()
    expect_run("run", tree, result, table=table)
    check(before == (digest_tree(tree.root), digest_tree(outside)), "something but the log changed")
    if skipped:
        t.note(f"device nodes not allowed here, not tested: {skipped}")


@case
def unreadable_directory(t):
    """As an unprivileged user, a directory with mode 000 contributes nothing
    and is counted on standard error; everything before and after it is
    found."""
    command = t.unprivileged()
    tree = t.tree("tree")
    tree.put(b"top.gif", EXE_I386, role=EXE)
    tree.put(b"open/one.gif", DLL_I386, role=DLL)
    tree.put(b"locked/hidden.gif", EXE_I386, role=EXE)
    tree.put(b"locked/below/deeper.gif", EXE_X64, role=EXE)
    tree.put(b"zz/after.gif", EXE_X64, role=EXE)
    os.chmod(tree.root, 0o777)
    for d in (b"open", b"locked", b"locked/below", b"zz"):
        os.chmod(tree.path(d), 0o755)
    tree.put(LOG_NAME)
    os.chown(tree.path(LOG_NAME), 65534, 65534)
    table = [e for e in tree.table() if not e.path.startswith(tree.path(b"locked/"))]
    os.chmod(tree.path(b"locked"), 0)
    try:
        result = run(command, tree.root, b"n")
    finally:
        os.chmod(tree.path(b"locked"), 0o755)
    expect_run("run", tree, result, stderr=not_looked_at(1, 0, [(tree.path(b"locked"), b"Permission denied")]),
               table=table)


@case
def terminal(t):
    """On a terminal: the prompt waits, an arrow key does not answer, "n"
    does; an EXE line is bright white on black, every report line and the
    line above the summary clear the rest of their line in the terminal's
    own colours, and the terminal's mode is as before."""
    tree = t.tree("tree")
    tree.put(b"a/first.gif", EXE_I386, role=EXE)
    tree.put(b"a/second.gif", DLL_I386, role=DLL)
    tree.put(b"b/third.gif", EXE_X64, role=EXE)
    tree.put(LOG_NAME)
    table = tree.table()

    with t.terminal(tree.root) as term:
        term.read_until(b"Bare filenames (y/n): ", TIMEOUT.prompt, "prompt")
        # Keys are sent once the terminal is in key mode, so the line
        # discipline neither echoes nor holds them back.
        wait_until(term.in_key_mode, TIMEOUT.prompt, "the terminal leaving canonical mode with echo")
        # Short bounded windows in which nothing may happen.
        check(not term.read_for(0.5) and term.process.alive(), f"answered without a key: {term.out!r}")
        term.send(b"\x1b[A")
        check(not term.read_for(0.5) and term.process.alive(), f"an arrow key answered: {term.out!r}")
        term.send(b"n")
        result = term.process.finish(what="run")
        term.read_until(b"DLLs)\r\r\n", TIMEOUT.reap, "the summary")
        mode_after = term.mode()
    expect_clean_exit("run", result)
    screen(table, full_paths=True, terminal=True).on_terminal().expect("terminal output", term.out)
    check(mode_after == term.mode_before,
          f"terminal mode changed:\n  before {term.mode_before}\n  after  {mode_after}")


@case
def no_colour_and_a_dumb_terminal(t):
    """On a terminal with NO_COLOR set, no colour, but lines are still
    cleared; with TERM=dumb, no escape sequence at all. Names are escaped
    either way."""
    tree = t.tree("tree")
    tree.put(b"a/first.gif", EXE_I386, role=EXE)
    tree.put(b"a/second.gif", DLL_I386, role=DLL)
    tree.put(b"b/es\x1b[31mcape.gif", EXE_X64, role=EXE)
    tree.put(LOG_NAME)
    table = tree.table()
    for environment, colours, erase in (({"NO_COLOR": "1"}, False, True), ({"TERM": "dumb"}, False, False)):
        what = " ".join(f"{k}={v}" for k, v in environment.items())
        with t.terminal(tree.root, environment=environment) as term:
            term.read_until(b"Bare filenames (y/n): ", TIMEOUT.prompt, f"{what}: prompt")
            wait_until(term.in_key_mode, TIMEOUT.prompt, f"{what}: the terminal leaving canonical mode with echo")
            term.send(b"n")
            check(term.drain_until_end(TIMEOUT.run), f"{what}: no end on the terminal")
            result = term.process.finish(what=what)
        expect_clean_exit(what, result)
        screen(table, True, TERMINAL, terminal=True, colours=colours, erase=erase).on_terminal().expect(
            f"{what}: terminal output", term.out)
        check(erase or b"\x1b" not in term.out, f"{what}: an escape sequence on the terminal")


@case
def keys_typed_ahead_never_reach_the_shell(t):
    """On a terminal, "yes" and Enter at the prompt: "y" answers (bare
    names) and the rest is thrown away at once; keys typed in the closing
    pause (which the terminal echoes) are thrown away before the run ends.
    Nothing is left on the terminal for the shell to read."""
    tree = t.tree("tree")
    tree.put(b"a/first.gif", EXE_I386, role=EXE)
    tree.put(LOG_NAME)
    table = tree.table()
    with t.terminal(tree.root) as term:
        term.read_until(b"Bare filenames (y/n): ", TIMEOUT.prompt, "prompt")
        wait_until(term.in_key_mode, TIMEOUT.prompt, "the terminal leaving canonical mode with echo")
        term.send(b"yes\r")
        term.read_until(b"DLLs)\r\r\n", TIMEOUT.run, "the summary")
        left_after_answer = term.pending_input()
        term.send(b"ls\r")
        check(term.process.alive(), "setup: the run ended before the keys typed in its pause")
        result = term.process.finish(what="run")
        term.read_for(0.2, until=b"ls\r\n")  # the terminal's own echo; a short bounded wait for it
        left_at_the_end = term.unread_input()
    expect_clean_exit("run", result)
    check(left_after_answer == 0, f"{left_after_answer} bytes of the line typed at the prompt left for the shell")
    check(left_at_the_end == b"", f"left for the shell: {left_at_the_end!r}")
    check(term.out.endswith(b"ls\r\n"), f"the keys typed in the pause were not echoed: {term.out[-40:]!r}")
    screen(table, full_paths=False, terminal=True).on_terminal().expect("terminal output", term.out[:-len(b"ls\r\n")])


if __name__ == "__main__":
    main()
