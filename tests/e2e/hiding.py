#!/usr/bin/env python3
"""End-to-end cases for tricks that would hide a find, forge one, or keep
the user from knowing what was not looked at: locks and leases on a
payload, names that act on a terminal, a log that is not what it says, the
notices on standard error, access times, and the prompt when the screen is
redirected. POSIX build; byte for byte against the model.
"""

import os
import shutil
import subprocess
import sys
import textwrap

from support.errors import Skip, check
from support.harness import case, main
from support.model import (DLL, EXE, LOG_NAME, NO, TERMINAL, expect_bytes, expect_clean_exit, finds, log_bytes,
                           not_kept, not_looked_at, not_written, screen)
from support.pe import DLL_I386, EXE_I386, EXE_X64
from support.process import PIPE, TIMEOUT, Process, run, wait_until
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


if __name__ == "__main__":
    main()
