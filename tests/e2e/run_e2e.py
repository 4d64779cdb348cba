#!/usr/bin/env python3
"""End-to-end cases for the POSIX build: each runs the real binary in trees
it builds on the spot, with the answer piped in, and checks the screen, the
log and the exit status byte for byte.

    run_e2e.py --binary PATH CASE     run one case (exit 0 pass, 1 fail, 77 skip)
    run_e2e.py --list                 the case names, one a line
"""

import argparse
import concurrent.futures
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import termios
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean of __pycache__
from e2e_support import (CAND, DLL, DLL_I386, DLL_X64, EXE, EXE_I386, EXE_X64, LOG_NAME, NO,
                         HEADER, RUN_TIMEOUT, Crash, Hang, Outcome,
                         Scratch, Skip, WrongResult, check, describe_difference, expect_bytes, expect_clean_exit,
                         expect_ended_by,
                         expect_screen, expected_screen, file_kind, finds, log_records,
                         no_core_dumps, not_kept, not_looked_at, open_dirs, read_file, read_until, report_line, run_tool,
                         signal_name, table_order)

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def parallel(*calls):
    """Runs independent runs side by side (each ends with a 3 s pause) and
    re-raises the first failure."""
    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        futures = [pool.submit(c) for c in calls]
        return [f.result() for f in futures]


def basic_tree(scratch, name):
    """Finds of both kinds and both machines in nested directories, beside
    files that look alike but are no candidates."""
    t = scratch.tree(name)
    t.put(b"notes.txt", b"plain text\n")
    t.put(b"photo.jpg", EXE_I386, role=EXE)
    t.put(b"SETUP.EXE", EXE_I386)                       # excluded extension
    t.put(b"at-limit.dat", b"MZ", size=20012)           # size not above 20012
    t.put(b"over-limit.dat", b"MZ", size=20013, role=EXE)
    t.put(b"lib/codec.bin", DLL_I386, role=DLL)
    t.put(b"lib/readme.md", b"x" * 25000, role=CAND)
    t.put(b"lib/deep/archive.zip", DLL_X64, role=DLL)
    t.put(b"lib/deep/tool.tmp", EXE_X64, role=EXE)
    t.put(b"lib/deep/Video.DLL", DLL_X64)               # excluded, upper case
    t.put(b"lib/deep/largest.iso", b"MZ", size=16777215, role=EXE)
    t.put(b"lib/deep/too-large.iso", b"MZ", size=16777216)
    t.mkdir(b"empty")
    return t


@case
def screen_full_paths(binary, scratch):
    """Answer "n": the whole screen and a new log, byte for byte."""
    t = basic_tree(scratch, "tree")
    outcome = run_tool(binary, t.root, b"n")
    expect_clean_exit("run", outcome)
    table = table_order(t.root)
    check(len(table) == 13, f"walk model lists {len(table)} files, expected 13 (12 files and the log)")
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))


@case
def screen_bare_names(binary, scratch):
    """Answer "y": bare names on screen, full paths in the log, appended after
    earlier content that lacks a line end, and again by a second run."""
    t = basic_tree(scratch, "tree")
    earlier = b"EXE: /elsewhere/left-over.bin"
    t.put(LOG_NAME, earlier)
    table = table_order(t.root)
    records = log_records(finds(t, table))
    screen = expected_screen(t, table, full_paths=False)

    first = run_tool(binary, t.root, b"y", what="first run")
    expect_clean_exit("first run", first)
    expect_screen("first screen", first.stdout, screen)
    expect_bytes("log after the first run", read_file(t.path(LOG_NAME)), earlier + records)

    second = run_tool(binary, t.root, b"y", what="second run")
    expect_clean_exit("second run", second)
    expect_screen("second screen", second.stdout, screen)
    expect_bytes("log after the second run", read_file(t.path(LOG_NAME)), earlier + records + records)


@case
def empty_directory(binary, scratch):
    """The log alone is the table: one file inspected, a new empty log with
    mode 0666 less the umask."""
    t = scratch.tree("empty")
    outcome = run_tool(binary, t.root, b"n", preexec_fn=lambda: os.umask(0o027))
    expect_clean_exit("run", outcome)
    table = table_order(t.root)
    check([p for p, _ in table] == [t.path(LOG_NAME)], f"table {table!r}")
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    st = os.lstat(t.path(LOG_NAME))
    check(stat.S_ISREG(st.st_mode) and st.st_size == 0, f"log: {file_kind(t.path(LOG_NAME))}, {st.st_size} bytes")
    check(stat.S_IMODE(st.st_mode) == 0o640, f"log mode {oct(stat.S_IMODE(st.st_mode))}, expected 0o640")


@case
def answers(binary, scratch):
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

    def one(index, label, answer, full):
        t = scratch.tree(f"t{index}")
        t.put(b"sub/hidden.png", EXE_I386, role=EXE)
        outcome = run_tool(binary, t.root, answer, stdin=subprocess.DEVNULL, what=label)
        expect_clean_exit(label, outcome)
        table = table_order(t.root)
        expect_screen(f"screen for {label}", outcome.stdout, expected_screen(t, table, full_paths=full))

    parallel(*[lambda i=i, c=c: one(i, *c) for i, c in enumerate(table_of_answers)])


@case
def progress_marks(binary, scratch):
    """Entries up to 1400: a mark after the candidates at 350 and 700 (a find
    and a non-find), none after the non-candidate at 1050, nor after the link
    at 1400, whose own size is no candidate's although its target's is."""
    t = scratch.tree("tree")
    t.put(LOG_NAME)                                     # entry 1
    t.put_many(b"d", [b"f%04d.dat" % i for i in range(1398)], size=20013, role=CAND)
    t.symlink(b"d/e/link.gif", b"../f0000.dat")         # walked after all of d's files: 1400
    table = table_order(t.root)
    check(table[0][0] == t.path(LOG_NAME) and table[1400 - 1][0] == t.path(b"d/e/link.gif"),
          "setup: the log or the link is not where expected in the table")
    t.retag(table[350 - 1], DLL_I386, role=DLL)         # a find at 350
    t.retag(table[351 - 1], EXE_I386, role=EXE)         # right after that mark
    t.retag(table[1049 - 1], DLL_X64, role=DLL)
    t.retag(table[1050 - 1], b"MZ", size=100, role=NO)  # no candidate at 1050
    t.retag(table[1051 - 1], EXE_X64, role=EXE)
    table = table_order(t.root)                         # 700 stays a plain candidate
    path = [None] + [p for p, _ in table]               # 1-based, as the tool counts

    outcome = run_tool(binary, t.root, b"n")
    expect_clean_exit("run", outcome)
    out = outcome.stdout
    walk = out[len(HEADER):]
    check(walk.count(b"...") == 2, f"{walk.count(b'...')} progress marks, expected 2")
    check(report_line(DLL, path[350], True) + b"..." + report_line(EXE, path[351], True) in out,
          "no mark right after the find at 350, or the next report does not follow it")
    check(report_line(DLL, path[1049], True) + report_line(EXE, path[1051], True) in out,
          "a mark was printed for the non-candidate at 1050")
    expect_screen("screen", out, expected_screen(t, table, full_paths=True))


@case
def second_copy(binary, scratch):
    """A second copy while the first holds the log runs without one and
    leaves it alone; the first then completes its log."""
    t = scratch.tree("tree")
    t.put_many(b"pad", [b"p%05d.dat" % i for i in range(6000)], size=20013, role=CAND)
    t.put_many(b"finds", [b"x%02d.png" % i for i in range(20)], EXE_I386, role=EXE)

    first = subprocess.Popen([binary], cwd=t.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    first_out = b""
    try:
        first.stdin.write(b"n")
        first.stdin.close()
        first.stdin = None
        deadline = time.monotonic() + RUN_TIMEOUT
        while b"Loading file table... " not in first_out:
            ready, _, _ = select.select([first.stdout], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(first.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                raise Hang(f"first copy: no 'Loading file table... ' (output {first_out!r})")
            first_out += chunk
        os.kill(first.pid, signal.SIGSTOP)
        held = [os.readlink(f"/proc/{first.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{first.pid}/fd")]
        if os.fsdecode(t.path(LOG_NAME)) not in held:
            raise WrongResult("setup: the first copy was stopped without the log open "
                              f"(too fast or never opened); its descriptors: {held}")
        log_while_held = read_file(t.path(LOG_NAME))

        table = table_order(t.root)
        found = finds(t, table)
        screen = expected_screen(t, table, full_paths=True)

        second = run_tool(binary, t.root, b"n", what="second copy")
        expect_clean_exit("second copy", second, not_kept(b"held by another run"))
        expect_screen("second copy's screen", second.stdout, screen)
        expect_bytes("log after the second copy", read_file(t.path(LOG_NAME)), log_while_held)
    except BaseException:
        first.kill()
        first.wait()
        raise
    os.kill(first.pid, signal.SIGCONT)
    try:
        rest, err = first.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        first.kill()
        first.communicate()
        raise Hang("first copy: no end after SIGCONT")
    if first.returncode < 0:
        raise Crash(f"first copy: ended by {signal_name(-first.returncode)}")
    expect_clean_exit("first copy", Outcome(rest, err, first.returncode))
    expect_screen("first copy's screen", first_out + rest, screen)
    expect_bytes("log of the first copy", read_file(t.path(LOG_NAME)), log_records(found))


@case
def log_not_a_file(binary, scratch):
    """Direvive.log as a directory, a symbolic link or a FIFO: the run goes on
    without a log, exits 0, and leaves the thing (and a link's target) alone."""
    outside = os.path.join(scratch.dir, "outside.txt").encode()
    with open(outside, "wb") as f:
        f.write(b"not the tool's: keep me\n")

    def prepare(kind):
        t = scratch.tree(kind)
        t.put(b"a/movie.avi", EXE_I386, role=EXE)
        if kind == "directory":
            t.put(LOG_NAME + b"/inner.bin", DLL_I386, role=DLL)
        elif kind == "link":
            t.symlink(LOG_NAME, outside)
        else:
            os.mkfifo(t.path(LOG_NAME))
        return t

    def one(kind):
        t = prepare(kind)
        table = table_order(t.root)
        outcome = run_tool(binary, t.root, b"n", what=f"log as {kind}")
        reason = b"not a regular file" if kind != "link" else b"a symbolic link"
        expect_clean_exit(f"log as {kind}", outcome, not_kept(reason))
        expect_screen(f"screen with the log as {kind}", outcome.stdout,
                      expected_screen(t, table, full_paths=True))
        check(file_kind(t.path(LOG_NAME)) == kind,
              f"Direvive.log was a {kind}, is now a {file_kind(t.path(LOG_NAME))}")
        if kind == "directory":
            check(sorted(os.listdir(t.path(LOG_NAME))) == [b"inner.bin"], "the log directory changed")
        if kind == "link":
            check(os.readlink(t.path(LOG_NAME)) == outside, "the link was changed")

    parallel(*[lambda k=k: one(k) for k in ("directory", "link", "fifo")])
    expect_bytes("the link's target", read_file(outside), b"not the tool's: keep me\n")


def signal_tree(scratch):
    """Few finds (their records stay well under the log's 4096-byte buffer)
    spread through enough padding that the scan is still going when the
    signal comes."""
    t = scratch.tree("tree")
    t.put_many(b"pad", [b"p%05d.dat" % i for i in range(20000)], size=20013, role=CAND)
    t.put_many(b"pad", [b"find%02d.gif" % i for i in range(30)], EXE_I386, role=EXE)
    return t


def parse_report_lines(out):
    """(kind, path) of every report line on a full-path screen."""
    return [(m.group(1).decode(), m.group(2))
            for m in re.finditer(rb"\r(EXE|DLL): (/[^\r]*)\r\n", out)]


@case
def control_signals(binary, scratch):
    """SIGHUP, SIGINT, SIGQUIT and SIGTERM during the scan, a few finds in:
    the process ends by that signal and the log holds exactly the finds
    that reached the screen."""
    t = signal_tree(scratch)
    log_path = t.path(LOG_NAME)
    failures = []
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
        name = signal_name(sig)
        before = read_file(log_path) if os.path.exists(log_path) else b""
        process = subprocess.Popen([binary], cwd=t.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, preexec_fn=no_core_dumps)
        try:
            process.stdin.write(b"n")
            process.stdin.close()
            out = read_until(process, b"", lambda o: len(parse_report_lines(o)) >= 3, name)
            # Stopped while the signal is put in place, so it lands in the
            # middle of the scan and not after it.
            os.kill(process.pid, signal.SIGSTOP)
            os.kill(process.pid, sig)
            os.kill(process.pid, signal.SIGCONT)
            out = read_until(process, out, lambda o: False, name)
            process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise Hang(f"{name}: the process did not end after the signal")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        expect_ended_by(name, process.returncode, sig)
        if b"files inspected" in out:
            failures.append(f"{name}: setup: the scan had finished before the signal")
            continue
        shown = parse_report_lines(out)
        logged = read_file(log_path)[len(before):]
        if logged != log_records(shown):
            records = logged.count(b"\n")
            failures.append(f"{name}: {len(shown)} finds shown, log holds {records} records:\n"
                            f"  shown  {log_records(shown)[:400]!r}\n  logged {logged[:400]!r}")
    check(not failures, "\n".join(failures))


@case
def signal_with_output_blocked(binary, scratch):
    """SIGTERM while the screen output is blocked (a pipe nobody reads): the
    process still ends by the signal, and the log holds every find shown."""
    t = scratch.tree("tree")
    t.put_many(b"d", [b"find%04d.gif" % i for i in range(400)], EXE_I386, role=EXE)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: fills after ~60 finds
    process = subprocess.Popen([binary], cwd=t.root, stdin=subprocess.PIPE, stdout=write_end,
                               stderr=subprocess.DEVNULL)
    os.close(write_end)
    out = b""
    try:
        process.stdin.write(b"n")
        process.stdin.close()
        # Wait until the process blocks in a write to the full pipe.
        deadline = time.monotonic() + 20
        while True:
            with open(f"/proc/{process.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{process.pid}/wchan") as f:
                wchan = f.read()
            if state == "S" and "pipe" in wchan:
                break
            if time.monotonic() > deadline:
                raise WrongResult(f"setup: the process never blocked on its output (state {state}, {wchan})")
            time.sleep(0.05)
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
            ended_while_blocked = True
        except subprocess.TimeoutExpired:
            ended_while_blocked = False
        # Let it go on either way, to see what the log holds in the end.
        fl = fcntl.fcntl(read_end, fcntl.F_GETFL)
        fcntl.fcntl(read_end, fcntl.F_SETFL, fl | os.O_NONBLOCK)
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 1)
            if ready:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    break
                out += chunk
        process.wait(timeout=RUN_TIMEOUT)
    finally:
        os.close(read_end)
        if process.poll() is None:
            process.kill()
            process.wait()
    expect_ended_by("run", process.returncode, signal.SIGTERM)
    shown = parse_report_lines(out)
    problems = []
    if not ended_while_blocked:
        problems.append("the process ignored SIGTERM for 10 s while its standard output was blocked; it "
                        f"ended only once the pipe was read again ({len(shown)} of 400 finds shown by then)")
    logged = read_file(t.path(LOG_NAME))
    if logged != log_records(shown):
        problems.append(describe_difference("log against the finds shown", logged, log_records(shown)))
    if problems and not ended_while_blocked:
        raise Hang("\n".join(problems))
    check(not problems, "\n".join(problems))


@case
def signal_amid_finds(binary, scratch):
    """A signal while finds are being shown, repeated, since the clean-up
    runs beside the scan: no report line may appear without its record,
    also in the moment between the log's close and the end of the process."""
    t = scratch.tree("tree")
    t.put_many(b"d", [b"find%04d.gif" % i for i in range(3000)], EXE_I386, role=EXE)
    log_path = t.path(LOG_NAME)
    signals = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)
    failures = []
    for run in range(100):
        sig = signals[run % len(signals)]
        if os.path.exists(log_path):
            os.unlink(log_path)
        process = subprocess.Popen([binary], cwd=t.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, preexec_fn=no_core_dumps)
        try:
            process.stdin.write(b"n")
            process.stdin.close()
            out = read_until(process, b"", lambda o: o.count(b"\rEXE: ") >= 100, signal_name(sig))
            os.kill(process.pid, sig)
            out = read_until(process, out, lambda o: False, signal_name(sig))
            process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Hang(f"run {run}: no end after {signal_name(sig)}")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        expect_ended_by(f"run {run}", process.returncode, sig)
        shown = parse_report_lines(out)
        logged = read_file(log_path)
        expected = log_records(shown)
        if logged != expected:
            missing = len(shown) - logged.count(b"EXE: ")
            how = (f"the last {missing} report lines have no record" if expected.startswith(logged)
                   else describe_difference("log", logged, expected))
            failures.append(f"run {run} ({signal_name(sig)}): {len(shown)} finds shown; {how}")
    check(not failures, f"{len(failures)} of 100 runs:\n" + "\n".join(failures))


@case
def closed_pipe(binary, scratch):
    """The reader of the screen goes away after a few bytes: the scan still
    finishes with status 0 and the log is complete."""
    t = scratch.tree("tree")
    t.put_many(b"d", [b"find%02d.gif" % i for i in range(25)], EXE_I386, role=EXE)
    t.put_many(b"d", [b"dll%02d.txt" % i for i in range(5)], DLL_X64, role=DLL)
    read_end, write_end = os.pipe()
    process = subprocess.Popen([binary], cwd=t.root, stdin=subprocess.PIPE, stdout=write_end,
                               stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        process.stdin.write(b"n")
        process.stdin.close()
        process.stdin = None
        first = os.read(read_end, 10)
        os.close(read_end)
        read_end = -1
        _, err = process.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise Hang("no end after the screen's reader closed")
    finally:
        if read_end >= 0:
            os.close(read_end)
    if process.returncode < 0:
        raise Crash(f"ended by {signal_name(-process.returncode)} after the reader closed")
    check(first == b"\r\nDirevive"[:len(first)], f"first bytes {first!r}")
    check(process.returncode == 0, f"exit status {process.returncode}")
    check(err == b"", f"standard error {err!r}")
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table_order(t.root))))


def deep_tree(scratch, name, levels=30, width=200):
    """A chain of `levels` directories with names of `width` bytes, so the
    deepest paths are about levels * (width + 1) bytes long; a find every
    fifth level, and at the bottom finds and a pair around the size bound."""
    t = scratch.tree(name)
    rel = b""
    for level in range(1, levels + 1):
        rel += (b"%02d" % level).ljust(width, b"d") + b"/"
        if level % 5 == 0:
            t.put(rel + b"level.gif", EXE_I386, role=EXE)
    t.put(rel + b"bottom.jpg", EXE_I386, role=EXE)
    t.put(rel + b"bottom.txt", DLL_X64, role=DLL)
    t.put(rel + b"at-limit.bin", b"MZ", size=20012)
    t.put(rel + b"over-limit.bin", b"MZ", size=20013, role=EXE)
    return t, rel


@case
def long_paths(binary, scratch):
    """Paths beyond PATH_MAX are walked, sized, probed and logged; a current
    directory longer than PATH_MAX works too."""
    from_root, _ = deep_tree(scratch, "root")
    longest = max(len(p) for p, _ in table_order(from_root.root))
    check(longest > 6000, f"setup: longest path only {longest} bytes")

    def run_from_root():
        outcome = run_tool(binary, from_root.root, b"n", what="run from the root")
        expect_clean_exit("run from the root", outcome)
        table = table_order(from_root.root)
        expect_screen("screen", outcome.stdout, expected_screen(from_root, table, full_paths=True))
        expect_bytes("log", read_file(from_root.path(LOG_NAME)), log_records(finds(from_root, table)))

    deep, chain = deep_tree(scratch, "cwd")
    start = b"/".join(chain.split(b"/")[:22])  # about 4400 bytes below the root
    start_fd = open_dirs(deep.fd, start, create=False)
    cwd_path = deep.root + b"/" + start

    def run_from_deep():
        # chdir() refuses a path this long, so the child enters it by descriptor.
        outcome = run_tool(binary, None, b"n", preexec_fn=lambda: os.fchdir(start_fd), pass_fds=(start_fd,),
                           what="run from a deep directory")
        expect_clean_exit("run from a deep directory", outcome)
        sub = table_order(None, fd=start_fd, prefix=cwd_path + b"/")
        expect_screen("screen from the deep directory", outcome.stdout,
                      expected_screen(deep, sub, full_paths=True))
        log_fd = os.open(LOG_NAME, os.O_RDONLY, dir_fd=start_fd)
        with os.fdopen(log_fd, "rb") as f:
            expect_bytes("log in the deep directory", f.read(), log_records(finds(deep, sub)))

    try:
        parallel(run_from_root, run_from_deep)
    finally:
        os.close(start_fd)


@case
def symbolic_links(binary, scratch):
    """Links back up end the walk there; a link to a sibling lists its files
    again under the link's path; a link to a file is sized as a link."""
    t = scratch.tree("tree")
    t.put(b"a/one.gif", EXE_I386, role=EXE)
    t.symlink(b"a/b/up", b"../..")        # the root
    t.symlink(b"a/b/back", b"..")         # a
    t.symlink(b"self", b".")              # the root again
    t.put(b"s1/two.gif", DLL_I386, role=DLL)
    t.mkdir(b"s2")
    t.symlink(b"s2/link", b"../s1")       # a sibling: walked again
    t.symlink(b"file-link.gif", b"a/one.gif")
    t.symlink(b"dangling.gif", b"nowhere")
    t.put(LOG_NAME)
    table = table_order(t.root)
    expected_paths = sorted(t.path(p) for p in (LOG_NAME, b"a/one.gif", b"s1/two.gif", b"s2/link/two.gif",
                                                 b"file-link.gif", b"dangling.gif"))
    check(sorted(p for p, _ in table) == expected_paths, f"setup: walk model gives {table!r}")

    outcome = run_tool(binary, t.root, b"n")
    expect_clean_exit("run", outcome)
    check(sorted(parse_report_lines(outcome.stdout)) ==
          sorted([(EXE, t.path(b"a/one.gif")), (DLL, t.path(b"s1/two.gif")),
                  (DLL, t.path(b"s2/link/two.gif"))]),
          f"report lines {parse_report_lines(outcome.stdout)!r}")
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))


@case
def unreadable_directory(binary, scratch):
    """As an unprivileged user, a directory with mode 000 contributes nothing;
    everything before and after it is found."""
    if os.geteuid() != 0:
        raise Skip("needs root to drop privileges")
    setpriv = shutil.which("setpriv")
    if not setpriv:
        raise Skip("setpriv not installed")
    os.chmod(scratch.dir, 0o755)
    own_binary = os.path.join(scratch.dir, "direvive")
    shutil.copy(binary, own_binary)
    os.chmod(own_binary, 0o755)
    t = scratch.tree("tree")
    t.put(b"top.gif", EXE_I386, role=EXE)
    t.put(b"open/one.gif", DLL_I386, role=DLL)
    t.put(b"locked/hidden.gif", EXE_I386, role=EXE)
    t.put(b"locked/below/deeper.gif", EXE_X64, role=EXE)
    t.put(b"zz/after.gif", EXE_X64, role=EXE)
    os.chmod(t.root, 0o777)
    for d in (b"open", b"locked", b"locked/below", b"zz"):
        os.chmod(t.path(d), 0o755)
    t.put(LOG_NAME)
    os.chown(t.path(LOG_NAME), 65534, 65534)
    os.chmod(t.path(b"locked"), 0)
    try:
        table = [e for e in table_order(t.root) if not e[0].startswith(t.path(b"locked/"))]
        outcome = run_tool(own_binary, t.root, b"n",
                           prefix=(setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"))
    finally:
        os.chmod(t.path(b"locked"), 0o755)
    expect_clean_exit("run", outcome, not_looked_at(1, 0))
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))


ODD_NAMES = [
    b"with space.gif",
    b'quo"te.gif',
    b"cr\rlf\nname.gif",
    b"bad\xff\xfeutf8.gif",
    b"back\\slash.gif",
    b"tab\tand 'single'.gif",
    b"\xe9t\xe9 latin1.gif",
    b"dir \"q\"\n/inner.gif",
]


@case
def odd_names(binary, scratch):
    """Names with any bytes are found, shown and logged with exactly those
    bytes but CR and LF, which show as \\x0D and \\x0A; the bare name is
    everything after the last slash, backslashes and quotes included."""

    def one(full):
        t = scratch.tree("full" if full else "bare")
        for name in ODD_NAMES:
            t.put(b"odd/" + name, DLL_X64 if b"latin1" in name else EXE_I386,
                  role=DLL if b"latin1" in name else EXE)
        outcome = run_tool(binary, t.root, b"n" if full else b"y")
        expect_clean_exit("run", outcome)
        table = table_order(t.root)
        expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=full))
        expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))
        if not full:
            for shown in (b'\rEXE: quo"te.gif\r\n', b"\rEXE: back\\slash.gif\r\n", b"\rEXE: inner.gif\r\n",
                          b"\rEXE: cr\\x0Dlf\\x0Aname.gif\r\n"):
                check(shown in outcome.stdout, f"no bare line {shown!r}")

    parallel(lambda: one(True), lambda: one(False))


@case
def special_files(binary, scratch):
    """FIFOs, a socket and device nodes with candidate-looking names are
    neither waited on nor reported."""
    t = scratch.tree("tree")
    t.put(LOG_NAME)
    t.put(b"real.gif", EXE_I386, role=EXE)
    t.mkdir(b"sub")
    os.mkfifo(t.path(b"pipe.gif"))
    os.mkfifo(t.path(b"sub/pipe.bin"))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.fsdecode(t.path(b"sock.gif")))
    sock.listen(1)
    skipped = []
    try:
        for name, kind, device in ((b"null.gif", stat.S_IFCHR, os.makedev(1, 3)),
                                   (b"zero.dll.bin", stat.S_IFCHR, os.makedev(1, 5)),
                                   (b"disk.img", stat.S_IFBLK, os.makedev(7, 0))):
            try:
                os.mknod(t.path(b"sub/" + name), kind | 0o666, device)
            except PermissionError:
                skipped.append(name)
        table = table_order(t.root)
        outcome = run_tool(binary, t.root, b"n", timeout=30)
    finally:
        sock.close()
    expect_clean_exit("run", outcome)
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))
    if skipped:
        print(f"note: device nodes not allowed here, not tested: {skipped}")


@case
def terminal(binary, scratch):
    """On a terminal: the prompt waits, an arrow key does not answer, "n"
    does; an EXE line is bright white on black, every find is followed by
    light grey on black, the end resets the colours, and the terminal's mode
    is as before."""
    t = scratch.tree("tree")
    t.put(b"a/first.gif", EXE_I386, role=EXE)
    t.put(b"a/second.gif", DLL_I386, role=DLL)
    t.put(b"b/third.gif", EXE_X64, role=EXE)
    t.put(LOG_NAME)
    table = table_order(t.root)

    master, slave = os.openpty()
    mode_before = termios.tcgetattr(slave)
    process = subprocess.Popen([binary], cwd=t.root, stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True)
    out = b""

    def drain(wait):
        nonlocal out
        end = time.monotonic() + wait
        while True:
            ready, _, _ = select.select([master], [], [], max(0, end - time.monotonic()))
            if not ready:
                return
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            out += chunk

    try:
        deadline = time.monotonic() + 20
        while b"Bare filenames (y/n): " not in out:
            if time.monotonic() > deadline:
                raise Hang(f"no prompt on the terminal; got {out!r}")
            drain(0.1)
        # Keys are sent once the terminal is in key mode, so the line
        # discipline neither echoes nor holds them back.
        while termios.tcgetattr(slave)[3] & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline:
                raise WrongResult("the terminal never left canonical mode with echo for the prompt")
            time.sleep(0.01)
        shown = len(out)
        drain(0.5)
        check(len(out) == shown and process.poll() is None, f"answered without a key: {out[shown:]!r}")
        os.write(master, b"\x1b[A")
        drain(0.5)
        check(len(out) == shown and process.poll() is None, f"an arrow key answered: {out[shown:]!r}")
        os.write(master, b"n")
        try:
            process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Hang(f"no end after the answer; output {out[-300:]!r}")
        drain(0.3)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        mode_after = termios.tcgetattr(slave)
        os.close(slave)
        os.close(master)
    if process.returncode < 0:
        raise Crash(f"ended by {signal_name(-process.returncode)}")
    check(process.returncode == 0, f"exit status {process.returncode}")
    screen = expected_screen(t, table, full_paths=True, terminal=True)
    # The terminal's output processing turns every line feed into CR LF.
    screen.before_time = screen.before_time.replace(b"\n", b"\r\n")
    screen.after_time = screen.after_time.replace(b"\n", b"\r\n")
    expect_screen("terminal output", out, screen)
    check(mode_after == mode_before, f"terminal mode changed:\n  before {mode_before}\n  after  {mode_after}")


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
    except WrongResult as e:
        print(f"FAIL {args.case}: wrong result\n{e}")
        return 1
    except Crash as e:
        print(f"FAIL {args.case}: CRASH\n{e}")
        return 1
    except Hang as e:
        print(f"FAIL {args.case}: HANG\n{e}")
        return 1
    except Exception:
        print(f"FAIL {args.case}: error in the test itself")
        traceback.print_exc(file=sys.stdout)
        return 1
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
