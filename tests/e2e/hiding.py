#!/usr/bin/env python3
"""End-to-end cases for tricks that would hide a find, forge one, or keep
the user from knowing what was not looked at: locks and leases on a
payload, names that act on a terminal, a log that is not what it says, the
notices on standard error and the places they name, access times (and
files whose access time root may not keep), the prompt when the screen is
redirected, and a start whose path leads elsewhere from here. POSIX build; byte for byte against the model.
"""

import contextlib
import fcntl
import os
import re
import resource
import shutil
import subprocess
import sys
import textwrap

from support.errors import Skip, check
from support.harness import case, main
from support.model import (CAND, DLL, EXE, LOG_NAME, NO, TERMINAL, TIME_PATTERN, expect_bytes, expect_clean_exit,
                           finds, log_bytes, not_kept, not_looked_at, not_written, screen)
from support.pe import DLL_I386, DLL_X64, EXE_I386, EXE_X64
from support.process import (PIPE, TIMEOUT, Process, descriptor_limit, private_mount_namespace, run, sanitizer,
                             wait_until)
from support.scratch import read_file


def expect_run(what, tree, result, table, stderr=b""):
    expect_clean_exit(what, result, stderr)
    screen(table, full_paths=True).expect(f"{what}: screen", result.stdout)
    expect_bytes(f"{what}: log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))


# A process that holds its files the way another program could: an flock,
# a POSIX record lock, an open for writing, and a write lease it gives up
# when the kernel says that someone wants the file.
HOLDER = textwrap.dedent("""
    import fcntl, os, signal, sys
    F_SETLEASE, F_UNLCK, F_WRLCK = 1024, 2, 1
    flocked, recorded, written, leased = sys.argv[1:5]
    a = os.open(flocked, os.O_RDONLY)
    fcntl.flock(a, fcntl.LOCK_EX)
    b = os.open(recorded, os.O_RDWR)
    fcntl.lockf(b, fcntl.LOCK_EX)
    c = os.open(written, os.O_WRONLY)
    d = os.open(leased, os.O_RDONLY)
    def let_go(*_):
        fcntl.fcntl(d, F_SETLEASE, F_UNLCK)
        os.write(1, b"let go\\n")
    signal.signal(signal.SIGIO, let_go)
    fcntl.fcntl(d, F_SETLEASE, F_WRLCK)
    os.write(1, b"ready\\n")
    sys.stdin.read()
""")


@case
def locks_hide_nothing(t):
    """A payload under flock(LOCK_EX), under a record lock, held open for
    writing by another process, or under a write lease whose holder lets go
    when it is broken, is found, and nothing is said on standard error."""
    tree = t.tree("tree")
    names = [b"flocked.gif", b"recorded.gif", b"written.gif", b"leased.gif"]
    for i, name in enumerate(names):
        tree.put(b"held/" + name, DLL_I386 if i % 2 else EXE_I386, role=DLL if i % 2 else EXE)
    tree.put(b"free.gif", EXE_X64, role=EXE)
    tree.put(LOG_NAME)
    table = tree.table()
    with Process([sys.executable, "-c", HOLDER] + [tree.path(b"held/" + n) for n in names], tree.root) as holder:
        ready = holder.read_until(lambda out: b"\n" in out, TIMEOUT.prompt, "the holder")
        if ready != b"ready\n":
            raise Skip(f"cannot hold locks and a lease here: {ready!r}")
        result = t.run(tree.root, b"n")
        holder.answer(b"")
        holder.finish(what="the holder")
        let_go = holder.out.data()
    expect_run("run", tree, result, table)
    check(let_go == b"ready\nlet go\n", f"the lease was not broken by the run: {let_go!r}")


# Each of these would rewrite the screen if shown as it is.
TERMINAL_NAMES = [
    b"up\x1b[2Aerase\x1b[2K.gif",            # cursor up, line erase
    b"hide\x1b[8mme.gif",                    # conceal
    b"title\x1b]0;pwned\x07.gif",            # window title
    b"cr\rover.gif",                         # carriage return
    b"back\x08\x08\x08.gif",                 # backspaces
    b"lf\nEXE: forged.gif",                  # a second report line
    b"c1\xc2\x9b31m.gif",                    # C1 control sequence introducer
    b"bidi\xe2\x80\xaefig.jpg",              # right-to-left override
    b"bad\xff\xfe.gif",                      # not UTF-8
    "Привет мир.gif".encode(),               # shown as it is
    "été 日本.gif".encode(),
]


@case
def names_on_a_terminal(t):
    """On a terminal every find is exactly one visible report line: bytes of
    a name that could move the cursor, erase, recolour, set the title or
    start a line show as \\xHH, also in a directory's name; other UTF-8
    shows as it is. Redirected, the same names keep their bytes but CR and
    LF, in the screen and the log."""
    tree = t.tree("tree")
    for i, name in enumerate(TERMINAL_NAMES):
        tree.put(b"d\x1b[31m/" + name, EXE_I386 if i % 3 else DLL_I386, role=EXE if i % 3 else DLL)
    tree.put(LOG_NAME)
    table = tree.table()
    with t.terminal(tree.root) as term:
        term.read_until(b"Bare filenames (y/n): ", TIMEOUT.prompt, "prompt")
        wait_until(term.in_key_mode, TIMEOUT.prompt, "the terminal leaving canonical mode with echo")
        term.send(b"n")
        check(term.drain_until_end(TIMEOUT.run), "no end on the terminal")
        result = term.process.finish()
    expect_clean_exit("run on the terminal", result)
    screen(table, True, TERMINAL, terminal=True).on_terminal().expect("terminal output", term.out)
    expect_bytes("log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))

    os.truncate(tree.path(LOG_NAME), 0)
    expect_run("redirected run", tree, t.run(tree.root, b"n"), table)


@case
def log_that_is_not_a_log(t):
    """A Direvive.log with a second hard link elsewhere is refused, so no
    record reaches the file it shares; one that begins with MZ is an
    executable under the log's name: nothing is appended and it is reported
    like any file. Standard error says why the log was not kept."""
    linked = t.tree("linked")
    outside = os.path.join(t.sub("outside"), b"elsewhere.txt")
    with open(outside, "wb") as f:
        f.write(b"somebody's file\n")
    os.link(outside, linked.path(LOG_NAME))
    linked.put(b"a.gif", EXE_I386, role=EXE)
    table = linked.table()
    result = t.run(linked.root, b"n", what="run with a linked log")
    expect_clean_exit("run with a linked log", result, not_kept(b"has other hard links"))
    screen(table, full_paths=True).expect("screen with a linked log", result.stdout)
    expect_bytes("the linked file", read_file(outside), b"somebody's file\n")

    payload = t.tree("payload")
    payload.put(LOG_NAME, DLL_I386, role=DLL)
    payload.put(b"a.gif", EXE_I386, role=EXE)
    table = payload.table()
    result = t.run(payload.root, b"n", what="run with an executable log")
    expect_clean_exit("run with an executable log", result, not_kept(b"begins like an executable"))
    screen(table, full_paths=True).expect("screen with an executable log", result.stdout)
    expect_bytes("the executable log", read_file(payload.path(LOG_NAME)), DLL_I386)


@case
def no_log_and_an_unreadable_file_are_said(t):
    """As an unprivileged user in a directory where no log can be created,
    beside a file that cannot be opened: standard output is the summary as
    ever; standard error says the log was not kept and one file could not
    be read."""
    command = t.unprivileged()
    tree = t.tree("tree")
    tree.put(b"top.gif", EXE_I386, role=EXE)
    tree.put(b"closed.gif", DLL_I386, role=DLL)
    tree.put(b"open/one.gif", DLL_I386, role=DLL)
    os.chmod(tree.root, 0o755)
    os.chmod(tree.path(b"open"), 0o755)
    os.chmod(tree.path(b"closed.gif"), 0)
    # The user cannot open it, so it is no find of theirs.
    table = [e._replace(kind=NO) if e.path.endswith(b"/closed.gif") else e for e in tree.table()]
    result = run(command, tree.root, b"n")
    expect_clean_exit("run", result, not_kept(b"Permission denied") +
                      not_looked_at(0, 1, [(tree.path(b"closed.gif"), b"Permission denied")]))
    screen(table, full_paths=True).expect("screen", result.stdout)
    check(not os.path.exists(tree.path(LOG_NAME)), "a log was created where the user may not write")


@case
def full_disk_is_said(t):
    """A disk that is full from the start: the log is created but takes no
    record; every find is shown, and standard error says how many records
    were not written and why."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        raise Skip("needs root to mount a small file system")
    mount_point = t.sub("small")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount_point],
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Skip("cannot mount a tmpfs here")
    try:
        tree = t.tree(os.path.join(b"small", b"tree"))
        tree.put(b"a.gif", b"MZ", size=30000, role=EXE)   # holes: the disk holds the tree
        tree.put(b"b/c.gif", DLL_I386[:400], size=30000, role=DLL)
        tree.put(b"d.gif", b"MZ", size=30000, role=EXE)
        tree.put(LOG_NAME)
        filler = os.open(os.path.join(mount_point, b"filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        table = tree.table()
        result = t.run(tree.root, b"n")
        expect_clean_exit("run", result, not_written(3, b"No space left on device"))
        screen(table, full_paths=True).expect("screen", result.stdout)
        expect_bytes("log", read_file(tree.path(LOG_NAME)), b"")
        tree.close()
    finally:
        subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL)


@case
def access_times_stay(t):
    """The scan leaves the access times of the candidates it reads and the
    directories it lists as they were (each older than its modification
    time, so a relatime mount would move it on any read): as root, and as a
    user who owns them."""
    as_owner = t.unprivileged()
    for user, command in (("root", [t.binary]), ("owner", as_owner)):
        tree = t.tree(user)
        tree.put(b"a.gif", EXE_I386, role=EXE)
        tree.put(b"sub/b.gif", DLL_I386, role=DLL)
        tree.put(b"sub/c.txt", b"x" * 30000)
        tree.put(LOG_NAME)
        rels = [b"a.gif", b"sub/b.gif", b"sub/c.txt", b"sub", b""]
        if user == "owner":
            for rel in rels + [LOG_NAME]:
                os.chown(tree.path(rel), 65534, 65534)
        for rel in rels:
            st = os.lstat(tree.path(rel))
            os.utime(tree.path(rel), ns=(st.st_mtime_ns - 3600 * 10**9, st.st_mtime_ns), follow_symlinks=False)
        before = {rel: os.lstat(tree.path(rel)).st_atime_ns for rel in rels}
        result = run(command, tree.root, b"n")
        expect_clean_exit(f"run as {user}", result)
        moved = [rel for rel in rels if os.lstat(tree.path(rel)).st_atime_ns != before[rel]]
        check(not moved, f"as {user}, access times changed: {moved}")
        check(read_file(tree.path(LOG_NAME)) != b"", f"as {user}: nothing found")


@case
def prompt_on_the_terminal_when_output_is_redirected(t):
    """`direvive > out.txt` at a terminal: the question also appears on the
    terminal, with a line end once it is answered; the file holds exactly
    the screen a redirected run writes."""
    tree = t.tree("tree")
    tree.put(b"a.gif", EXE_I386, role=EXE)
    tree.put(LOG_NAME)
    table = tree.table()
    out_path = os.path.join(t.scratch.dir, b"out.txt")
    with open(out_path, "wb") as out_file, t.terminal(tree.root, controlling=True, stdout=out_file) as term:
        term.read_until(b"Bare filenames (y/n): ", TIMEOUT.prompt, "the prompt on the terminal")
        wait_until(term.in_key_mode, TIMEOUT.prompt, "the terminal leaving canonical mode with echo")
        term.send(b"n")
        check(term.drain_until_end(TIMEOUT.run), "no end after the answer")
        result = term.process.finish()
    check(result.status == 0, f"exit status {result.status}")
    # Output processing turns the line feed into CR LF.
    expect_bytes("terminal", term.out, b"Bare filenames (y/n): \r\r\n")
    screen(table, full_paths=True).expect("redirected output", read_file(out_path))


@case
def root_in_a_user_namespace_reads_another_users_files(t):
    """Root in a user namespace of its own (unshare -r) over directories
    and files of a user the namespace does not map, which it may read but
    whose access times it may not keep (O_NOATIME is refused): every find
    is found all the same."""
    if os.geteuid() != 0:
        raise Skip("needs root to give the files to another user")
    unshare = shutil.which("unshare")
    if not unshare:
        raise Skip("unshare is not installed")
    namespace = [unshare, "--user", "--map-root-user"]
    refused = subprocess.run(namespace + ["true"], capture_output=True)
    if refused.returncode != 0:
        raise Skip(f"no user namespace here: {refused.stderr.decode(errors='replace').strip()}")
    tree = t.tree("tree")
    files = {b"a.gif": (EXE_I386, EXE), b"sub/b.gif": (DLL_I386, DLL), b"sub/deeper/c.txt": (EXE_X64, EXE),
             b"sub/deeper/plain.txt": (b"x" * 25000, CAND)}
    for rel, (data, role) in files.items():
        tree.put(rel, data, role=role)
    # The log stays root's, whom the namespace maps, so the run may write it.
    tree.put(LOG_NAME)
    for rel, mode in [(b"", 0o755), (b"sub", 0o755), (b"sub/deeper", 0o755)] + [(rel, 0o644) for rel in files]:
        os.chown(tree.path(rel), 65534, 65534)
        os.chmod(tree.path(rel), mode)
    table = tree.table()
    expect_run("run", tree, run(namespace + [t.binary], tree.root, b"n"), table)


# A process that holds write leases on the files it is given, from the
# moment it says "ready" until its input ends, and then says how many are
# still write leases. "lets-go": it lets go once told that someone wants a
# file, a little slowly; "holds": never, and one break time after an open
# for reading asked, the kernel turns the lease into a read lease.
LEASE_HOLDER = textwrap.dedent("""
    import fcntl, os, signal, sys, time
    F_SETLEASE, F_GETLEASE, F_UNLCK, F_WRLCK = 1024, 1025, 2, 1
    lets_go, paths = sys.argv[1] == "lets-go", sys.argv[2:]
    held = [os.open(path, os.O_RDONLY) for path in paths]
    # The kernel tells of a break with SIGIO, which would end this process.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})
    for fd in held:
        fcntl.fcntl(fd, F_SETLEASE, F_WRLCK)
    os.write(1, b"ready\\n")
    if lets_go:
        signal.sigwait({signal.SIGIO})
        # Slow to let go, so the run's second try still meets the lease
        # and has to wait for it.
        time.sleep(0.3)
        for fd in held:
            fcntl.fcntl(fd, F_SETLEASE, F_UNLCK)
        os.write(1, b"let go\\n")
    sys.stdin.read()
    left = sum(fcntl.fcntl(fd, F_GETLEASE) == F_WRLCK for fd in held)
    os.write(1, b"%d write leases left\\n" % left)
""")


def under_leases(paths, action, lets_go=False):
    """What action() returns while another process holds write leases on
    `paths`, and everything that process said; Skip where no lease can be
    taken."""
    command = [sys.executable, "-c", LEASE_HOLDER, "lets-go" if lets_go else "holds"] + list(paths)
    with Process(command, None) as holder:
        if not holder.out.wait_for(lambda out: b"\n" in out, TIMEOUT.prompt) or holder.out.data() != b"ready\n":
            holder.kill()
            raise Skip(f"cannot take write leases here: {holder.err.data()[-300:]!r}")
        result = action()
        holder.answer(b"")
        holder.finish(what="the lease holder")
        return result, holder.out.data()


# Seconds: short, so a case waits little, and long enough that waiting for
# eight leased files one after another stands out from waiting once.
BREAK_TIME = 2


@contextlib.contextmanager
def lease_break_time(seconds):
    """The kernel's lease-break time set to `seconds` for the block and put
    back after it; Skip where it cannot be written. The cases that change
    it take turns (a lock on a file), so none puts another's value back as
    the machine's own."""
    setting = "/proc/sys/fs/lease-break-time"
    lock = os.open("/tmp/direvive-lease-break-time.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            before = read_file(setting)
            with open(setting, "wb") as f:
                f.write(b"%d\n" % seconds)
        except OSError as e:
            raise Skip(f"cannot set the lease-break time: {e.strerror}")
        try:
            yield
        finally:
            with open(setting, "wb") as f:
                f.write(before)
    finally:
        os.close(lock)


def scan_seconds(result):
    return float(TIME_PATTERN.search(result.stdout).group(1))


@case
def leased_finds_wait_together(t):
    """Eight finds under write leases whose holder never lets go, the
    lease-break time lowered to 2 s. Adjacent, in one batch of 32: every
    find is found and the scan takes about one break time, not one per
    file. Spread over eight batches (39 other files between any two):
    every find is found. The figures: both scan times."""
    with lease_break_time(BREAK_TIME):
        adjacent = t.tree("adjacent")
        adjacent.put(b"free.gif", EXE_X64, role=EXE)
        adjacent.put_many(b"leased", [b"held%d.gif" % n for n in range(8)], EXE_I386, role=EXE)
        adjacent.put(LOG_NAME)
        table = adjacent.table()
        leased = [e.path for e in table if b"/leased/" in e.path]
        result, said = under_leases(leased, lambda: t.run(adjacent.root, b"n", what="adjacent"))
        one_batch = scan_seconds(result)
        t.figures(f"lease-break time {BREAK_TIME} s; 8 leased finds scanned in {one_batch:.2f} s in one batch")
        expect_run("adjacent", adjacent, result, table)
        check(said == b"ready\n0 write leases left\n", f"setup: the run did not break every lease: {said!r}")
        # Waiting for each in turn takes at least eight break times, as the
        # kernel holds each break that long; a bound just under that only
        # catches it, and leaves a loaded machine six break times more.
        check(one_batch < 7 * BREAK_TIME, f"8 leased finds in one batch took {one_batch:.2f} s to scan, "
                                          f"with a lease-break time of {BREAK_TIME} s")

        spread = t.tree("spread")
        spread.put_many(b"d", [b"f%03d.dat" % n for n in range(8 * 40)])
        spread.put(LOG_NAME)
        for entry in spread.table()[20::40]:
            spread.retag(entry, EXE_I386, role=EXE)
        table = spread.table()
        positions = [i for i, e in enumerate(table) if e.kind == EXE]
        check(len(positions) == 8 and all(b - a > 32 for a, b in zip(positions, positions[1:])),
              f"setup: the leased finds lie at {positions}")
        result, said = under_leases([table[i].path for i in positions],
                                    lambda: t.run(spread.root, b"n", what="spread"))
        t.figures(f"lease-break time {BREAK_TIME} s; 8 leased finds scanned in {one_batch:.2f} s in one batch, "
                  f"in {scan_seconds(result):.2f} s in eight batches")
        expect_run("spread", spread, result, table)
        check(said == b"ready\n0 write leases left\n", f"setup: the run did not break every lease: {said!r}")


@case
def lease_let_go_without_proc(t):
    """A find under a write lease whose holder lets go once told (a little
    slowly), with /proc taken away in the run's own mount namespace, so
    the run cannot wait through /proc/self/fd and tries again until the
    lease is gone: the find is read and shown, nothing is said, with
    helper threads and in the serial run (`ulimit -n 12`)."""
    namespace = private_mount_namespace()
    # 77: this machine refuses to take /proc away.
    script = '{ umount -l /proc || mount -t tmpfs tmpfs /proc; } 2>/dev/null; [ -e /proc/self ] && exit 77; exec "$0"'

    def one(label, limit):
        tree = t.tree(label)
        tree.put(b"free.gif", EXE_X64, role=EXE)
        tree.put(b"leased/held.gif", EXE_I386, role=EXE)
        tree.put(LOG_NAME)
        table = tree.table()
        result, said = under_leases(
            [tree.path(b"leased/held.gif")],
            lambda: run(namespace + ["sh", "-c", script, t.binary], tree.root, b"n", what=label, preexec_fn=limit),
            lets_go=True)
        if result.status == 77:
            raise Skip("cannot take /proc away in a private mount namespace here")
        if sanitizer(t.binary):
            # Its runtime warns that it cannot name the executable without /proc.
            result.stderr = re.sub(rb"==\d+==WARNING: [^\n]*\n", b"", result.stderr)
        expect_run(label, tree, result, table)
        check(said == b"ready\nlet go\n0 write leases left\n", f"{label}: the holder said {said!r}")

    t.parallel(lambda: one("threads", None), lambda: one("serial", descriptor_limit(12)))


@case
def places_not_looked_at_are_named_alike(t):
    """As an unprivileged user, over six directories and nine candidates of
    mode 000 at several depths: standard error counts them, names the
    first ten (the directories in the walk's order, then the files in the
    scan's order) and says "and 5 more"; the same bytes with helper
    threads and in the serial run (`ulimit -n 12`)."""
    command = t.unprivileged()
    locked = [b"locked-top", b"b0/locked", b"b1/x/locked", b"b2/x/y/locked", b"b3/locked", b"b4/x/y/z/locked"]
    closed = [b"closed-top.gif", b"b0/closed.gif", b"b1/closed.gif", b"b1/x/closed.gif", b"b2/x/y/closed.gif",
              b"b3/closed.gif", b"b3/deep/er/closed.gif", b"b4/x/closed.gif", b"b4/x/y/z/closed.gif"]

    def one(label, limit):
        tree = t.tree(label)
        for n in range(5):
            tree.put(b"b%d/x/open.gif" % n, EXE_I386, role=EXE)
            tree.put(b"b%d/x/y/open.txt" % n, DLL_I386, role=DLL)
        for rel in locked:
            tree.put(rel + b"/hidden.gif", EXE_I386, role=EXE)
            tree.put(rel + b"/below/deeper.gif", DLL_I386, role=DLL)
        for rel in closed:
            tree.put(rel, DLL_X64, role=DLL)
        tree.put(LOG_NAME)
        os.chown(tree.path(LOG_NAME), 65534, 65534)
        for directory, _, _ in os.walk(tree.root):
            os.chmod(directory, 0o755)
        whole = tree.table()

        def below(path, rel):
            return path.startswith(tree.path(rel) + b"/")

        closed_paths = {tree.path(rel) for rel in closed}
        # Sized but not read: candidates that are no find of this user's.
        table = [e._replace(kind=CAND) if e.path in closed_paths else e for e in whole
                 if not any(below(e.path, rel) for rel in locked)]
        # The walk meets a locked directory where its files would begin.
        met = {rel: min(i for i, e in enumerate(whole) if below(e.path, rel)) for rel in locked}
        places = [(tree.path(rel), b"Permission denied") for rel in sorted(locked, key=met.get)]
        places += [(e.path, b"Permission denied") for e in table if e.path in closed_paths]
        for rel in locked + closed:
            os.chmod(tree.path(rel), 0)
        result = run(command, tree.root, b"n", what=label, preexec_fn=limit)
        expect_run(label, tree, result, table, not_looked_at(len(locked), len(closed), places))

    t.parallel(lambda: one("threads", None), lambda: one("serial", descriptor_limit(12)))


NO_PATH_NOTICE = b"direvive: the start directory has no path from here; finds are named relative to it\n"


@case
def start_named_as_this_process_reaches_it(t):
    """A start reached in another mount namespace: a child has a tmpfs of
    its own over a directory of the tree, holding a find, and the run
    reaches it through /proc/PID/cwd or /proc/PID/root. The system names it
    by the path the child sees, which here leads to the directory
    underneath; the find is named by the argument as typed, made absolute.
    With no argument, or a relative one from a directory that has no path
    either, it is named relative to the start, and standard error says so
    first."""
    if os.geteuid() != 0:
        raise Skip("needs root to mount a tmpfs in a mount namespace")
    namespace = private_mount_namespace()
    tree = t.tree("tree")
    tree.put(b"covered/usr/lib/payload.jpg", b"what lies underneath")
    covered = tree.path(b"covered")
    # 77: this machine refuses the mount.
    script = ('mount -t tmpfs tmpfs "$1" 2>/dev/null || exit 77; mkdir -p "$1/usr/lib" && '
              'cat > "$1/usr/lib/payload.jpg" && cd "$1" && echo ready && exec sleep 600')
    child = subprocess.Popen(namespace + ["sh", "-c", script, "sh", covered], stdin=PIPE, stdout=PIPE)
    try:
        child.stdin.write(EXE_I386)
        child.stdin.close()
        if child.stdout.readline() != b"ready\n":
            raise Skip("cannot mount a tmpfs in a private mount namespace here")
        proc = b"/proc/%d" % child.pid
        payload = b"usr/lib/payload.jpg"
        # Where the run starts, its arguments, and the path the find is named by.
        cases = (
            (b"/", [proc + b"/cwd"], proc + b"/cwd/" + payload),
            (b"/", [proc + b"/root" + covered + b"/"], proc + b"/root" + covered + b"/" + payload),
            (proc, [b"cwd"], proc + b"/cwd/" + payload),
            (proc + b"/cwd", [], b"./" + payload),
            (proc + b"/cwd", [b"usr"], b"./lib/payload.jpg"),
        )
        for cwd, arguments, named in cases:
            what = f"in {cwd!r} with {arguments!r}"
            result = t.run(cwd, b"n", arguments)
            check(result.status == 0, f"{what}: {result.verdict()}")
            relative = named.startswith(b"./")
            stderr = result.stderr.replace(b"\r\n", b"\n")
            check(stderr == (NO_PATH_NOTICE if relative else b""), f"{what}: standard error {result.stderr!r}")
            check(re.findall(rb"EXE: ([^\r\n]*)", result.stdout) == [named], f"{what}: {result.stdout!r}")
            log = os.path.join(proc + b"/cwd", b"usr" if arguments == [b"usr"] else b"", LOG_NAME)
            check(read_file(log) == b"EXE: " + named + b"\r\n", f"{what}: log {read_file(log)!r}")
            os.unlink(log)
    finally:
        child.kill()
        child.wait()


def pids_hierarchy():
    """Where the pids cgroups are mounted (v1, else v2), or None."""
    v2 = None
    with open("/proc/self/mountinfo", "rb") as info:
        for line in info:
            left, _, right = line.partition(b" - ")
            fields, after = left.split(), right.split()
            if len(fields) < 5 or len(after) < 3:
                continue
            if after[0] == b"cgroup" and b"pids" in after[2].split(b","):
                return fields[4]
            if after[0] == b"cgroup2" and v2 is None:
                v2 = fields[4]
    return v2


@contextlib.contextmanager
def pids_cgroup(name, most):
    """A pids cgroup of its own allowing `most` tasks, and the preexec_fn
    that puts a run in it; Skip where none can be made here."""
    hierarchy = pids_hierarchy()
    if hierarchy is None:
        raise Skip("no pids cgroup hierarchy mounted")
    group = os.path.join(hierarchy, b"direvive-%d-%s" % (os.getpid(), name.encode()))
    try:
        os.mkdir(group)
    except OSError as error:
        raise Skip(f"pids cgroups are not writable here: {error}")
    try:
        try:
            with open(os.path.join(group, b"pids.max"), "w") as limit:
                limit.write(str(most))
        except OSError as error:
            raise Skip(f"a pids cgroup's limit cannot be set here: {error}")

        def enter():
            with open(os.path.join(group, b"cgroup.procs"), "w") as procs:
                procs.write(str(os.getpid()))
        yield enter
    finally:
        wait_until(lambda: not open(os.path.join(group, b"cgroup.procs"), "rb").read().strip(), 10, "the cgroup emptied")
        os.rmdir(group)


@case
def few_tasks_lose_nothing(t):
    """A run that may start few threads (RLIMIT_NPROC 8 as another user, a
    pids cgroup allowing 8 tasks) finds every find and says nothing
    readable is unreadable: the kernel's workers it could not start cost it
    time only."""
    # A user of its own: the limit counts every process of the user.
    user = 64102
    as_user = t.unprivileged(uid=user)

    def one(label, command, limit):
        tree = t.tree(label)
        for d in range(40):
            for f in range(40):
                rel = b"d%d/f%d" % (d, f)
                if f % 8 == 0:
                    tree.put(rel + b".gif", EXE_I386 if d % 2 else DLL_X64, role=EXE if d % 2 else DLL)
                else:
                    tree.put(rel + b".dat", b"x" * 30000, role=CAND)
        tree.put(LOG_NAME)
        os.chown(tree.path(LOG_NAME), user, user)
        result = run(command, tree.root, b"n", what=label, preexec_fn=limit)
        expect_run(label, tree, result, tree.table())

    def nproc():
        resource.setrlimit(resource.RLIMIT_NPROC, (8, 8))

    def in_cgroup():
        with pids_cgroup("few", 8) as enter:
            one("pids", [t.binary], enter)

    t.parallel(lambda: one("nproc", as_user, nproc), in_cgroup)


if __name__ == "__main__":
    main()
