#!/usr/bin/env python3
"""End-to-end cases for tricks that would hide a find, forge one, or keep
the user from knowing what was not looked at: locks and leases on a
payload, names that act on a terminal, a log that is not what it says, and
the notices on standard error. POSIX build; byte for byte.

    hiding_e2e.py --binary PATH CASE     run one case (exit 0 pass, 1 fail, 77 skip)
    hiding_e2e.py --list                 the case names, one a line
"""

import argparse
import fcntl
import os
import select
import shutil
import subprocess
import sys
import termios
import textwrap
import time
import traceback
import unicodedata

sys.dont_write_bytecode = True

from e2e_support import (DLL, DLL_I386, EXE, EXE_I386, EXE_X64, LOG_NAME, RUN_TIMEOUT, Crash, Hang, Scratch, Skip, WrongResult, check, expect_bytes,
                         expect_clean_exit, expect_screen, expected_screen, finds, log_records, not_kept,
                         not_looked_at, read_file, run_tool, signal_name, table_order)

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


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
def locks_hide_nothing(binary, scratch):
    """A payload under flock(LOCK_EX), under a record lock, held open for
    writing by another process, or under a write lease whose holder lets go
    when it is broken, is found, and nothing is said on standard error."""
    t = scratch.tree("tree")
    names = [b"flocked.gif", b"recorded.gif", b"written.gif", b"leased.gif"]
    for i, name in enumerate(names):
        t.put(b"held/" + name, DLL_I386 if i % 2 else EXE_I386, role=DLL if i % 2 else EXE)
    t.put(b"free.gif", EXE_X64, role=EXE)
    t.put(LOG_NAME)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER] + [t.path(b"held/" + n) for n in names],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ready = holder.stdout.readline()
        if ready != b"ready\n":
            raise Skip(f"cannot hold locks and a lease here: {ready!r}")
        table = table_order(t.root)
        outcome = run_tool(binary, t.root, b"n")
        holder.stdin.close()
        let_go = holder.stdout.read()
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()
    expect_clean_exit("run", outcome)
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))
    check(let_go == b"let go\n", f"the lease was not broken by the run: {let_go!r}")


def printable(character):
    code = ord(character)
    if code < 0x20 or 0x7F <= code <= 0x9F:
        return False
    return unicodedata.category(character) not in ("Cf", "Zl", "Zp")


def terminal_shown(name):
    """A name as a terminal must show it: whatever is not a printable UTF-8
    character as \\xHH, byte by byte."""
    out = bytearray()
    i = 0
    while i < len(name):
        lead = name[i]
        length = (1 if lead < 0x80 else 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF
                  else 4 if 0xF0 <= lead <= 0xF4 else 0)
        character = None
        if length:
            try:
                character = name[i:i + length].decode("utf-8")
            except UnicodeDecodeError:
                character = None
        if character is not None and len(character) == 1 and printable(character):
            out += name[i:i + length]
        else:
            length = length if character is not None else 1
            out += b"".join(b"\\x%02X" % byte for byte in name[i:i + length])
        i += length
    return bytes(out)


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
def names_on_a_terminal(binary, scratch):
    """On a terminal every find is exactly one visible report line: bytes of
    a name that could move the cursor, erase, recolour, set the title or
    start a line show as \\xHH, also in a directory's name; other UTF-8
    shows as it is. The same names redirected keep their bytes but CR LF."""
    t = scratch.tree("tree")
    for i, name in enumerate(TERMINAL_NAMES):
        t.put(b"d\x1b[31m/" + name, EXE_I386 if i % 3 else DLL_I386, role=EXE if i % 3 else DLL)
    t.put(LOG_NAME)
    table = table_order(t.root)

    master, slave = os.openpty()
    process = subprocess.Popen([binary], cwd=t.root, stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True)
    out = b""
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        # The answer goes once the terminal is in key mode, so it is not echoed.
        while termios.tcgetattr(slave)[3] & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline or process.poll() is not None:
                raise Hang("the terminal never left canonical mode with echo for the prompt")
            time.sleep(0.01)  # polls the terminal's mode until the deadline
        os.write(master, b"n")
        while process.poll() is None or select.select([master], [], [], 0)[0]:
            if time.monotonic() > deadline:
                raise Hang(f"no end on the terminal; output {out[-300:]!r}")
            if select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        os.close(slave)
        os.close(master)
    if process.returncode < 0:
        raise Crash(f"ended by {signal_name(-process.returncode)}")
    check(process.returncode == 0, f"exit status {process.returncode}")

    screen = expected_screen(t, table, full_paths=True, terminal=True, shown_name=terminal_shown)
    # The terminal's output processing turns every line feed into CR LF.
    screen.before_time = screen.before_time.replace(b"\n", b"\r\n")
    screen.after_time = screen.after_time.replace(b"\n", b"\r\n")
    expect_screen("terminal output", out, screen)
    expect_bytes("log", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))

    os.truncate(t.path(LOG_NAME), 0)
    redirected = run_tool(binary, t.root, b"n")
    expect_clean_exit("redirected run", redirected)
    expect_screen("redirected output", redirected.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("log of the redirected run", read_file(t.path(LOG_NAME)), log_records(finds(t, table)))


@case
def log_that_is_not_a_log(binary, scratch):
    """A Direvive.log with a second hard link elsewhere is refused, so no
    record reaches the file it shares; one that begins with MZ is an
    executable under the log's name: nothing is appended and it is
    reported. Standard error says why the log was not kept."""
    t = scratch.tree("linked")
    outside = os.path.join(scratch.dir, "elsewhere.txt")
    with open(outside, "wb") as f:
        f.write(b"somebody's file\n")
    os.link(outside, t.path(LOG_NAME))
    t.put(b"a.gif", EXE_I386, role=EXE)
    table = table_order(t.root)
    outcome = run_tool(binary, t.root, b"n")
    expect_clean_exit("run with a linked log", outcome, not_kept(b"has other hard links"))
    expect_screen("screen with a linked log", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("the linked file", read_file(outside), b"somebody's file\n")

    t = scratch.tree("payload")
    t.put(LOG_NAME, DLL_I386, role=DLL)
    t.put(b"a.gif", EXE_I386, role=EXE)
    table = table_order(t.root)
    outcome = run_tool(binary, t.root, b"n")
    expect_clean_exit("run with an executable log", outcome, not_kept(b"begins like an executable"))
    expect_screen("screen with an executable log", outcome.stdout, expected_screen(t, table, full_paths=True))
    expect_bytes("the executable log", read_file(t.path(LOG_NAME)), DLL_I386)


def drop_privileges(scratch, binary):
    """The binary copied where user 65534 may run it, and the prefix that
    runs it as that user."""
    if os.geteuid() != 0:
        raise Skip("needs root to drop privileges")
    setpriv = shutil.which("setpriv")
    if not setpriv:
        raise Skip("setpriv not installed")
    os.chmod(scratch.dir, 0o755)
    own = os.path.join(scratch.dir, "direvive")
    shutil.copy(binary, own)
    os.chmod(own, 0o755)
    return own, (setpriv, "--reuid=65534", "--regid=65534", "--clear-groups")


@case
def what_could_not_be_looked_at_is_said(binary, scratch):
    """As an unprivileged user: a directory where no log can be created, and
    an unreadable directory and file below it. Standard output is the
    summary as ever; standard error says the log was not kept and how many
    directories and files could not be read."""
    own, prefix = drop_privileges(scratch, binary)
    t = scratch.tree("tree")
    t.put(b"top.gif", EXE_I386, role=EXE)
    t.put(b"locked/hidden.gif", EXE_I386)
    t.put(b"closed.gif", DLL_I386)
    t.put(b"open/one.gif", DLL_I386, role=DLL)
    for d in (b"", b"open", b"locked"):
        os.chmod(t.path(d), 0o755)
    os.chmod(t.path(b"locked"), 0)
    os.chmod(t.path(b"closed.gif"), 0)
    try:
        table = [e for e in table_order(t.root) if not e[0].startswith(t.path(b"locked/"))]
        outcome = run_tool(own, t.root, b"n", prefix=prefix)
    finally:
        os.chmod(t.path(b"locked"), 0o755)
    expect_clean_exit("run", outcome, not_kept(b"Permission denied") + not_looked_at(1, 1))
    expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
    check(not os.path.exists(t.path(LOG_NAME)), "a log was created where the user may not write")


@case
def full_disk_is_said(binary, scratch):
    """A disk that is full from the start: the log is created but takes no
    record; every find is shown, and standard error says how many records
    were not written and why."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        raise Skip("needs root to mount a small file system")
    mount_point = os.path.join(scratch.dir, "small")
    os.mkdir(mount_point)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount_point],
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Skip("cannot mount a tmpfs here")
    try:
        t = scratch.tree("small/tree")
        t.put(b"a.gif", b"MZ", size=30000, role=EXE)   # holes: the disk holds the tree
        t.put(b"b/c.gif", DLL_I386[:400], size=30000, role=DLL)
        t.put(b"d.gif", b"MZ", size=30000, role=EXE)
        t.put(LOG_NAME)
        filler = os.open(os.path.join(mount_point, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        table = table_order(t.root)
        outcome = run_tool(binary, t.root, b"n")
        expect_clean_exit("run", outcome,
                          b"direvive: Direvive.log: 3 records not written (No space left on device)\r\n")
        expect_screen("screen", outcome.stdout, expected_screen(t, table, full_paths=True))
        expect_bytes("log", read_file(t.path(LOG_NAME)), b"")
        t.close()
    finally:
        subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL)


def with_old_access_times(t, rels):
    """Access times older than the modification times: on a relatime mount
    any read then moves them."""
    for rel in rels:
        st = os.lstat(t.path(rel))
        os.utime(t.path(rel), ns=(st.st_mtime_ns - 3600 * 10**9, st.st_mtime_ns), follow_symlinks=False)
    return {rel: os.lstat(t.path(rel)).st_atime_ns for rel in rels}


@case
def access_times_stay(binary, scratch):
    """The scan leaves the access times of the candidates it reads and the
    directories it lists as they were: as root, and as a user who owns
    them."""
    own, prefix = drop_privileges(scratch, binary)
    for user, run_prefix in (("root", ()), ("owner", prefix)):
        t = scratch.tree(user)
        t.put(b"a.gif", EXE_I386, role=EXE)
        t.put(b"sub/b.gif", DLL_I386, role=DLL)
        t.put(b"sub/c.txt", b"x" * 30000)
        t.put(LOG_NAME)
        rels = [b"a.gif", b"sub/b.gif", b"sub/c.txt", b"sub", b""]
        if user == "owner":
            for rel in rels + [LOG_NAME]:
                os.chown(t.path(rel), 65534, 65534)
        before = with_old_access_times(t, rels)
        outcome = run_tool(own, t.root, b"n", prefix=run_prefix)
        expect_clean_exit(f"run as {user}", outcome)
        after = {rel: os.lstat(t.path(rel)).st_atime_ns for rel in rels}
        moved = [rel for rel in rels if after[rel] != before[rel]]
        check(not moved, f"as {user}, access times changed: {moved}")
        check(read_file(t.path(LOG_NAME)) != b"", f"as {user}: nothing found")


@case
def prompt_on_the_terminal_when_output_is_redirected(binary, scratch):
    """`direvive > out.txt` at a terminal: the question also appears on the
    terminal, with a line end once it is answered; the file holds exactly
    the screen a redirected run writes."""
    t = scratch.tree("tree")
    t.put(b"a.gif", EXE_I386, role=EXE)
    t.put(LOG_NAME)
    table = table_order(t.root)
    master, slave = os.openpty()

    def controlling_terminal():
        # The user's terminal is the session's: /dev/tty opens it.
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    with open(os.path.join(scratch.dir, "out.txt"), "wb") as out_file:
        process = subprocess.Popen([binary], cwd=t.root, stdin=slave, stdout=out_file, stderr=slave,
                                   preexec_fn=controlling_terminal)
    seen = b""
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        while b"Bare filenames (y/n): " not in seen:
            if time.monotonic() > deadline or process.poll() is not None:
                raise Hang(f"no prompt on the terminal; it shows {seen!r}")
            if select.select([master], [], [], 0.1)[0]:
                seen += os.read(master, 4096)
        while termios.tcgetattr(slave)[3] & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline:
                raise Hang("the terminal never left canonical mode with echo for the prompt")
            time.sleep(0.01)  # polls the terminal's mode until the deadline
        os.write(master, b"n")
        process.wait(timeout=RUN_TIMEOUT)
        while select.select([master], [], [], 0.2)[0]:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            seen += chunk
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(slave)
        os.close(master)
    check(process.returncode == 0, f"exit status {process.returncode}")
    # Output processing turns the line feed into CR LF.
    expect_bytes("terminal", seen, b"Bare filenames (y/n): \r\r\n")
    expect_screen("redirected output", read_file(os.path.join(scratch.dir, "out.txt")),
                  expected_screen(t, table, full_paths=True))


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
    except (Crash, Hang) as e:
        print(f"FAIL {args.case}: {type(e).__name__.upper()}\n{e}")
        return 1
    except Exception:
        print(f"FAIL {args.case}: error in the test itself")
        traceback.print_exc(file=sys.stdout)
        return 1
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
