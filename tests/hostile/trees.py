"""Hostile trees, end to end on the real binary. Each group builds its trees,
runs the tool in each, and checks that the run ends by itself with status 0,
that the screen and the log show exactly the finds an independent model of
the walk expects (the log in the screen's order, with nothing torn), and
that nothing in the tree but the log changed.

    trees.py <group> <direvive binary>
    groups: loops depth wide names specials logfile
"""

import os
import socket
import stat
import subprocess
import sys
import threading

from hostile_lib import (LOG_NAME, Report, Scratch, binary_from_argv, digest_changes, digest_tree, executable,
                         expected_finds, find_lines, innocent, log_records, raise_fd_limit, read_log, run_tool,
                         write_file)


class Campaign:
    def __init__(self, group, binary):
        self.report = Report(group)
        self.binary = binary
        self.trees = 0
        self.finds = 0
        self.wrong = 0
        self.changed = 0
        self.hangs = 0
        self.crashes = 0

    def scan(self, label, root, watch=(), timeout=300, expect_log=True):
        """One run in `root`. `watch` names paths outside the tree that the
        run must leave as they are."""
        report = self.report
        expected = expected_finds(root)
        before = digest_tree(root)
        outside_before = {p: digest_tree(p) if os.path.isdir(p) else _file_digest(p) for p in watch}
        run = run_tool(self.binary, root, b"n", timeout=timeout)
        self.trees += 1
        self.finds += len(expected)
        if run.hung:
            self.hangs += 1
        elif run.crashed:
            self.crashes += 1
        report.check(run.verdict() == "ok", f"{label}: run ended with {run.verdict()}: {run.stderr[-300:]!r}")

        log = read_log(root)
        # Line breaks in names are shown escaped, so every find is one line.
        shown = [(kind, path.replace(b"\r", b"\\x0D").replace(b"\n", b"\\x0A")) for kind, path in expected]
        wrong = _compare_parsed(sorted(shown), run.stdout, log, expect_log)
        for what in wrong:
            report.check(False, f"{label}: {what}")
        self.wrong += len(wrong)

        changes = digest_changes(before, digest_tree(root))
        for p, digest in outside_before.items():
            if digest != (digest_tree(p) if os.path.isdir(p) else _file_digest(p)):
                changes.append(p)
        self.changed += len(changes)
        report.check(not changes, f"{label}: changed by the run: {[c[:120] for c in changes[:5]]}")
        summary = run.stdout.rstrip(b"\r\n").rsplit(b"\r\n", 2)[-2:]
        report.note(f"{label}: {len(expected)} finds expected, {run.verdict()}, {run.elapsed:.1f} s, "
                    f"{b' /'.join(s.strip() for s in summary).decode(errors='replace')}")
        return run

    def finish(self):
        self.report.finish(f"{self.trees} trees, {self.finds} finds expected, {self.wrong} wrong, "
                           f"{self.changed} files changed, {self.hangs} hangs, {self.crashes} crashes")


def _file_digest(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return ("f", f.read())
    return (stat.S_IFMT(st.st_mode),)


def _compare_parsed(expected, stdout, log, expect_log):
    wrong = []
    shown = find_lines(stdout)
    if sorted(shown) != expected:
        missing = sorted(set(expected) - set(shown))
        extra = sorted(set(shown) - set(expected))
        wrong.append(f"screen: {len(shown)} finds, {len(expected)} expected; "
                     f"missing {_short(missing)}, extra {_short(extra)}")
    records, tail = log_records(log)
    if tail:
        wrong.append(f"log ends in a torn record {tail[:80]!r}")
    if expect_log and records != shown:
        wrong.append(f"log holds {len(records)} records, not the {len(shown)} finds shown, in order")
    if not expect_log and records:
        wrong.append(f"log written although it could not be had: {len(records)} records")
    return wrong


def _short(items):
    return [(k, p[-60:]) for k, p in items[:3]] + (["..."] if len(items) > 3 else [])


# --- trees ------------------------------------------------------------------


def loops(c):
    shapes = {
        "link to itself": [("d/self", "self"), ("d/me", "../d")],
        "link to its parent": [("d/up", "..")],
        "link to the root": [("d/top", None)],
        "two directories linking to each other": [("a/tob", "../b"), ("b/toa", "../a")],
        "chain of three": [("c1/next", "../c2"), ("c2/next", "../c3"), ("c3/next", "../c1")],
        "link to a link loop": [("e/x", "y"), ("e/y", "x"), ("e/deep/back", "../../e")],
    }
    for label, links in shapes.items():
        with Scratch("loops") as s:
            root = s.sub("root")
            for link, target in links:
                path = os.path.join(root, link.encode())
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write_file(os.path.join(os.path.dirname(path), b"hidden.jpg"), executable())
                os.symlink(target.encode() if target else root, path)
            write_file(os.path.join(root, b"top.doc"), executable(b"DLL"))
            run = c.scan(label, root, timeout=60)
            c.report.check(len(run.stdout) < 1 << 20, f"{label}: {len(run.stdout)} bytes of output")

    # A bind mount of the root inside itself: a loop no link test can see.
    if os.geteuid() != 0:
        c.report.note("not root: no bind mount loop")
        return
    with Scratch("bind") as s:
        root = s.sub("root")
        write_file(os.path.join(root, b"top.jpg"), executable())
        inner = os.path.join(root, b"sub", b"again")
        os.makedirs(inner)
        write_file(os.path.join(root, b"sub", b"mid.jpg"), executable(b"DLL"))
        if subprocess.run(["mount", "--bind", root, inner], stderr=subprocess.DEVNULL).returncode != 0:
            c.report.note("cannot bind mount here: no mount loop")
            return
        try:
            c.scan("bind mount of the root inside itself", root, timeout=60)
        finally:
            subprocess.run(["umount", "-l", inner], check=False)


def depth(c):
    with Scratch("depth") as s:
        root = s.sub("root")
        levels = 10_000
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for i in range(levels):
            os.mkdir(b"d", dir_fd=fd)
            if i == levels // 2:
                _write_at(fd, b"midway.txt", executable(b"DLL"))
            nxt = os.open(b"d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        _write_at(fd, b"bottom.jpg", executable())
        os.close(fd)
        c.scan(f"{levels} levels deep", root)

    with Scratch("long") as s:
        root = s.sub("root")
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        length = len(root)
        level = 0
        while length <= 64 * 1024 + 1024:
            name = (b"%03d" % level) + b"L" * 252
            os.mkdir(name, dir_fd=fd)
            nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
            length += len(name) + 1
            level += 1
            if level == 20:
                _write_at(fd, b"early.bin", executable())
        _write_at(fd, b"far.png", executable())
        os.close(fd)
        c.report.note(f"longest path {length + len(b'far.png')} bytes")
        c.scan("path over 64 KiB", root)


def wide(c):
    with Scratch("wide") as s:
        root = s.sub("root")
        big = os.path.join(root, b"big")
        os.mkdir(big)
        fd = os.open(big, os.O_RDONLY | os.O_DIRECTORY)
        for i in range(100_000):
            name = b"f%06d.dat" % i
            if i % 9973 == 0:
                _write_at(fd, name, executable(b"DLL" if i % 2 else b"EXE"))
            else:
                flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
                os.close(os.open(name, flags, 0o644, dir_fd=fd))
        os.close(fd)
        c.scan("100,000 files in one directory", root)


def names(c):
    with Scratch("names") as s:
        root = s.sub("root")
        values = [b for b in range(1, 256) if b != ord("/")]
        for b in values:
            one = bytes([b])
            kind = b"DLL" if b % 2 else b"EXE"
            write_file(os.path.join(root, one if one != b"." else b"...."), executable(kind, x64=b % 3 == 0))
            write_file(os.path.join(root, b"x" + one + b"y"), executable(kind))
            folder = os.path.join(root, b"dir" + one)
            os.mkdir(folder)
            write_file(os.path.join(folder, one + b".scr"), executable())
        write_file(os.path.join(root, bytes(values)), executable(b"DLL"))
        # Names that a careless split or quoting would misread.
        for name in [b"-n", b" ", b"  lead", b"trail ", b"a\r\nEXE: planted", b"\"q\"", b"back\\slash",
                     b"Direvive.log.jpg", b"..a", b".hidden", b"\x1b[31mred"]:
            write_file(os.path.join(root, name), executable())
        os.mkdir(os.path.join(root, b"..."))
        write_file(os.path.join(root, b".../in-dots.gif"), executable())
        write_file(os.path.join(root, b"not-mz.jpg"), innocent())
        c.scan("every byte in names", root)


def specials(c):
    with Scratch("specials") as s:
        root = s.sub("root")
        outside = s.sub("outside")
        write_file(os.path.join(outside, b"real.txt"), executable())
        write_file(os.path.join(root, b"genuine.jpg"), executable())
        os.mkfifo(os.path.join(root, b"setup.scr"))
        os.mkfifo(os.path.join(root, b"movie.avi"))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(root, b"a.doc"))
        sock.close()
        os.symlink(os.path.join(outside, b"real.txt"), os.path.join(root, b"link.jpg"))
        os.symlink(b"/dev/zero", os.path.join(root, b"zero-link.bin"))
        os.symlink(b"nowhere", os.path.join(root, b"dangling.pdf"))
        made_devices = 0
        if os.geteuid() == 0:
            for name, kind, major, minor in [(b"null.dat", stat.S_IFCHR, 1, 3), (b"zero.bin", stat.S_IFCHR, 1, 5),
                                             (b"random.pdf", stat.S_IFCHR, 1, 8), (b"tty.txt", stat.S_IFCHR, 5, 0),
                                             (b"loop.img", stat.S_IFBLK, 7, 0)]:
                try:
                    os.mknod(os.path.join(root, name), 0o666 | kind, os.makedev(major, minor))
                    made_devices += 1
                except OSError as e:
                    c.report.note(f"no device node {name!r}: {e}")
        else:
            c.report.note("not root: no device nodes")
        c.report.note(f"{made_devices} device nodes")
        c.scan("FIFOs, a socket, devices and links", root, watch=[os.path.join(outside, b"real.txt")], timeout=60)


def logfile(c):
    with Scratch("log-link") as s:
        root = s.sub("root")
        outside = s.sub("outside")
        victim = os.path.join(outside, b"victim.txt")
        write_file(victim, b"precious, not a log\n")
        os.symlink(victim, os.path.join(root, LOG_NAME))
        write_file(os.path.join(root, b"x.jpg"), executable())
        c.scan("log a link to a file outside", root, watch=[victim], expect_log=False, timeout=60)

    with Scratch("log-dangling") as s:
        root = s.sub("root")
        outside = s.sub("outside")
        os.symlink(os.path.join(outside, b"created.txt"), os.path.join(root, LOG_NAME))
        write_file(os.path.join(root, b"x.jpg"), executable())
        c.scan("log a link to a missing file", root, expect_log=False, timeout=60)
        c.report.check(not os.path.lexists(os.path.join(outside, b"created.txt")),
                       "log link: the missing target was created")

    with Scratch("log-dir") as s:
        root = s.sub("root")
        os.mkdir(os.path.join(root, LOG_NAME))
        write_file(os.path.join(root, LOG_NAME, b"inside.jpg"), executable())
        c.scan("log a directory", root, expect_log=False, timeout=60)

    with Scratch("log-fifo") as s:
        root = s.sub("root")
        fifo = os.path.join(root, LOG_NAME)
        os.mkfifo(fifo)
        write_file(os.path.join(root, b"x.jpg"), executable())
        # Whoever reads the FIFO learns when a writer opens it. Opening what
        # is planted there for writing, even only to close it again, is a
        # side effect: a device node in its place could act on the open.
        opened = threading.Event()

        def reader():
            fd = os.open(fifo, os.O_RDONLY)
            opened.set()
            os.close(fd)

        waiting = threading.Thread(target=reader, daemon=True)
        waiting.start()
        c.scan("log a FIFO", root, expect_log=False, timeout=60)
        c.report.check(not opened.is_set(), "log a FIFO: the run opened the planted FIFO for writing")
        if not opened.is_set():
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # lets the reader go
        waiting.join(5)


def _write_at(dir_fd, name, data):
    f = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=dir_fd)
    try:
        os.write(f, data)
    finally:
        os.close(f)


GROUPS = {"loops": loops, "depth": depth, "wide": wide, "names": names, "specials": specials, "logfile": logfile}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in GROUPS:
        sys.exit(f"usage: {sys.argv[0]} <{'|'.join(GROUPS)}> <direvive binary>")
    group = sys.argv[1]
    sys.argv = [sys.argv[0], sys.argv[2]]
    raise_fd_limit()
    c = Campaign(f"trees/{group}", binary_from_argv())
    GROUPS[group](c)
    c.finish()


if __name__ == "__main__":
    main()
