"""Helpers for the end-to-end cases: building trees, running the binary and
the screen and log a run must produce.

Trees are built through directory descriptors, so a path may be longer than
PATH_MAX. Every file the tree writes is tagged with the role it plays in a
scan (a find, a candidate that is no find, or neither); the tag is kept per
inode, so a file reached again through a directory link keeps its role and a
symbolic link to it does not take it over.
"""

import os
import re
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time

RUN_TIMEOUT = 60  # the run itself ends with a 3.135 s pause

LOG_NAME = b"Direvive.log"

HEADER = (b"\r\n"
          b"Direvive v1.11\r\n"
          b"Disguised executable finder  -  scans every file below the current directory\r\n"
          b"\r\n"
          b"Bare filenames (y/n): "
          b"\r\n\r\n"
          b"Loading file table... OK\r\n"
          b"\r\n")
SGR_FIND_EXE = b"\x1b[97;40m"
SGR_RESET = b"\x1b[0m"      # the terminal's own colours
CLEAR_REST = b"\x1b[K"      # the rest of the line

TIME_PATTERN = re.compile(rb" files inspected in (\d+\.\d\d) sec\.")

# Roles of a file in a scan.
NO = "no"        # never a candidate (size or extension)
CAND = "cand"    # candidate whose header is no find
EXE = "EXE"
DLL = "DLL"

I386 = 0x014C
X64 = 0x8664


class WrongResult(Exception):
    """The run finished but produced something else than required."""


class Crash(Exception):
    """The process was ended by a signal nobody sent."""


class Hang(Exception):
    """The process did not finish in time."""


class Skip(Exception):
    """The case cannot run here (reason in the message)."""


def check(condition, message):
    if not condition:
        raise WrongResult(message)


# ---------------------------------------------------------------- images

def pe_image(machine, characteristics, size=30000):
    """A small PE header: MZ, e_lfanew 0x80, PE signature, COFF header with
    the Machine at 0x84 and the Characteristics at 0x96 (low) / 0x97 (high),
    zero-padded to `size` bytes."""
    image = bytearray(size)
    image[0:2] = b"MZ"
    image[0x3C:0x40] = (0x80).to_bytes(4, "little")
    image[0x80:0x84] = b"PE\0\0"
    image[0x84:0x86] = machine.to_bytes(2, "little")
    image[0x86:0x88] = (1).to_bytes(2, "little")  # one section
    image[0x94:0x96] = (0xE0 if machine == I386 else 0xF0).to_bytes(2, "little")
    image[0x96:0x98] = characteristics.to_bytes(2, "little")
    image[0x98:0x9A] = (0x10B if machine == I386 else 0x20B).to_bytes(2, "little")
    return bytes(image)


# Real-looking flag sets. The x64 EXE has LARGE_ADDRESS_AWARE (0x20) in the
# low byte of Characteristics: a probe that tests the low byte instead of the
# high one calls it a DLL.
EXE_I386 = pe_image(I386, 0x0102)
DLL_I386 = pe_image(I386, 0x2102)
EXE_X64 = pe_image(X64, 0x0022)
DLL_X64 = pe_image(X64, 0x2022)


# ---------------------------------------------------------------- trees

def identity(st):
    return (st.st_dev, st.st_ino)


def open_dirs(base_fd, rel_dir, create=True):
    """A descriptor for rel_dir below base_fd, made component by component."""
    fd = os.dup(base_fd)
    for part in [p for p in rel_dir.split(b"/") if p]:
        if create:
            try:
                os.mkdir(part, dir_fd=fd)
            except FileExistsError:
                pass
        try:
            nxt = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        finally:
            os.close(fd)
        fd = nxt
    return fd


class Tree:
    """A scratch directory tree, its files tagged with their roles."""

    def __init__(self, parent, name):
        os.mkdir(os.path.join(parent, name))
        self.root = os.fsencode(os.path.realpath(os.path.join(parent, name)))
        self.roles = {}
        self.fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)

    def path(self, rel=b""):
        return self.root + b"/" + rel

    def mkdir(self, rel):
        os.close(open_dirs(self.fd, rel))

    def put(self, rel, data=b"", size=None, role=NO):
        head, _, name = rel.rpartition(b"/")
        dfd = open_dirs(self.fd, head)
        try:
            self._write(dfd, name, data, size, role)
        finally:
            os.close(dfd)

    def put_many(self, rel_dir, names, data=b"", size=None, role=NO):
        dfd = open_dirs(self.fd, rel_dir)
        try:
            for name in names:
                self._write(dfd, name, data, size, role)
        finally:
            os.close(dfd)

    def _write(self, dfd, name, data, size, role):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dfd)
        try:
            if data:
                os.write(fd, data)
            if size is not None:
                os.ftruncate(fd, size)  # sparse: cheap even at 16 MiB
            self.roles[identity(os.fstat(fd))] = role
        finally:
            os.close(fd)

    def retag(self, full_path_and_id, data=b"", size=None, role=NO):
        """Rewrites a file already in the tree in place (its directory
        position stays the same) and gives it a new role."""
        path, ident = full_path_and_id
        rel = path[len(self.root) + 1:]
        head, _, name = rel.rpartition(b"/")
        dfd = open_dirs(self.fd, head, create=False)
        try:
            del self.roles[ident]
            self._write(dfd, name, data, size, role)
        finally:
            os.close(dfd)

    def symlink(self, rel, target):
        head, _, name = rel.rpartition(b"/")
        dfd = open_dirs(self.fd, head)
        try:
            os.symlink(target, name, dir_fd=dfd)
        finally:
            os.close(dfd)

    def role(self, ident):
        return self.roles.get(ident, NO)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def table_order(root, *, fd=None, prefix=None):
    """Every file below root as (full path, identity), in the order of the
    tool's walk: a directory's own files in readdir order (what os.scandir
    yields), then each subdirectory's walk in turn; a link to a directory is
    walked unless it leads to a directory already on the chain from the root.
    Works through descriptors, so any path length is fine; a root known only
    by a descriptor is given as `fd`, with the path its entries start with."""
    table = []

    def level(dfd, path, chain):
        subdirs = []
        with os.scandir(dfd) as entries:
            for entry in entries:
                name = os.fsencode(entry.name)
                try:
                    is_dir = entry.is_dir()
                except OSError:
                    is_dir = False
                if is_dir:
                    subdirs.append(name)
                else:
                    try:
                        ident = identity(os.lstat(name, dir_fd=dfd))
                    except OSError:
                        ident = None
                    table.append((path + name, ident))
        for name in subdirs:
            try:
                sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dfd)
            except OSError:
                continue
            try:
                ident = identity(os.fstat(sub))
                if ident not in chain:
                    level(sub, path + name + b"/", chain + [ident])
            finally:
                os.close(sub)

    # A fresh open of the directory: a descriptor's read position is shared
    # with its duplicates, and scandir would start where another left off.
    own = os.open(root if fd is None else ".", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    try:
        level(own, prefix if prefix is not None else root + b"/", [identity(os.fstat(own))])
    finally:
        os.close(own)
    return table


# ---------------------------------------------------------------- expectations

def bare_name(path):
    """Everything after the last "/": a backslash or a quote is part of a name."""
    return path[path.rfind(b"/") + 1:]


def shown(name):
    """A name as redirected output and the log show it: CR and LF escaped."""
    return name.replace(b"\r", b"\\x0D").replace(b"\n", b"\\x0A")


def not_kept(reason):
    return b"direvive: Direvive.log not kept (" + reason + b"); finds are shown but not logged\r\n"


def not_looked_at(directories, files):
    return (b"direvive: %d directories could not be listed and %d files could not be read; "
            b"finds among them are not reported\r\n" % (directories, files))


def finds(tree, table):
    """(kind, full path) for every find, in table order."""
    return [(tree.role(ident), path) for path, ident in table if tree.role(ident) in (EXE, DLL)]


def log_records(found):
    return b"".join(kind.encode() + b": " + shown(path) + b"\r\n" for kind, path in found)


def report_line(kind, path, full_paths, terminal=False, shown_name=None):
    """A report line; on a terminal it clears the rest of its line, in the
    terminal's own colours, and an EXE line is coloured before it."""
    name = (shown_name or shown)(path if full_paths else bare_name(path))
    if not terminal:
        return b"\r" + kind.encode() + b": " + name + b"\r\n"
    if kind == EXE:
        return SGR_FIND_EXE + b"\r" + kind.encode() + b": " + name + SGR_RESET + CLEAR_REST + b"\r\n"
    return b"\r" + kind.encode() + b": " + name + CLEAR_REST + b"\r\n"


class Screen:
    """What a run prints, with the elapsed time left open."""

    def __init__(self, before_time, after_time):
        self.before_time = before_time
        self.after_time = after_time


def expected_screen(tree, table, full_paths, terminal=False, shown_name=None):
    """The screen of a run over `table`: a report line for every find in
    table order, a mark after each candidate at a multiple of 350, and, on a
    terminal, the colour around EXE lines and the rest of the line cleared
    after a report line and the line above the summary."""
    out = bytearray(HEADER)
    exes = dlls = 0
    for position, (path, ident) in enumerate(table, 1):
        role = tree.role(ident)
        if role == NO:
            continue
        if role in (EXE, DLL):
            if role == EXE:
                exes += 1
            else:
                dlls += 1
            out += report_line(role, path, full_paths, terminal, shown_name)
        if position % 350 == 0:
            out += b"..."
    out += b"\r   " + (CLEAR_REST if terminal else b"") + b"\r\n\r\n"
    out += b" %d files inspected in " % len(table)
    after = b" sec.\r\n"
    after += b" %d disguised executables found (%d EXEs and %d DLLs)\r\n" % (exes + dlls, exes, dlls)
    return Screen(bytes(out), after)


def first_difference(actual, expected):
    for i, (a, b) in enumerate(zip(actual, expected)):
        if a != b:
            return i
    return min(len(actual), len(expected))


def describe_difference(what, actual, expected):
    i = first_difference(actual, expected)
    lo = max(0, i - 60)
    return (f"{what}: {len(actual)} bytes, expected {len(expected)}; first difference at byte {i}\n"
            f"  got:      {actual[lo:i + 60]!r}\n"
            f"  expected: {expected[lo:i + 60]!r}")


def expect_bytes(what, actual, expected):
    if actual != expected:
        raise WrongResult(describe_difference(what, actual, expected))


def expect_screen(what, actual, screen):
    """Byte for byte, except the elapsed time, which must be digits.two digits."""
    pattern = re.escape(screen.before_time) + rb"\d+\.\d\d" + re.escape(screen.after_time)
    if re.fullmatch(pattern, actual, re.S):
        return
    m = TIME_PATTERN.search(actual)
    elapsed = m.group(1) if m else b"S.HH"
    raise WrongResult(describe_difference(what, actual, screen.before_time + elapsed + screen.after_time))


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- running

class Outcome:
    def __init__(self, stdout, stderr, returncode):
        self.stdout = stdout
        self.stderr = stderr
        self.returncode = returncode


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def run_tool(binary, cwd, answer=b"n", *, stdin=None, prefix=(), preexec_fn=None, pass_fds=(),
             timeout=RUN_TIMEOUT, what="run"):
    """Runs the binary to its end with the answer piped in (or `stdin` when
    answer is None). A signal or a timeout is reported as such."""
    process = subprocess.Popen(list(prefix) + [binary], cwd=cwd,
                               stdin=subprocess.PIPE if answer is not None else stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=preexec_fn, pass_fds=pass_fds)
    try:
        out, err = process.communicate(answer, timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise Hang(f"{what}: no end after {timeout} s; output so far: {out[-300:]!r}")
    if process.returncode < 0:
        raise Crash(f"{what}: ended by {signal_name(-process.returncode)}; stderr {err!r}; "
                    f"output tail {out[-300:]!r}")
    return Outcome(out, err, process.returncode)


def read_until(process, out, predicate, what):
    deadline = time.monotonic() + RUN_TIMEOUT
    while not predicate(out):
        ready, _, _ = select.select([process.stdout], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise Hang(f"{what}: waited {RUN_TIMEOUT} s for output; got {out[-300:]!r}")
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
    return out


def expect_clean_exit(what, outcome, stderr=b""):
    """Exit status 0 and exactly the notices expected on standard error."""
    check(outcome.returncode == 0, f"{what}: exit status {outcome.returncode}, expected 0")
    check(outcome.stderr == stderr, f"{what}: standard error {outcome.stderr!r}, expected {stderr!r}")


def expect_ended_by(what, returncode, sig):
    """The process must have been ended by `sig`; another signal is a crash."""
    if returncode == -sig:
        return
    if returncode < 0:
        raise Crash(f"{what}: ended by {signal_name(-returncode)}, expected to end by {signal_name(sig)}")
    raise WrongResult(f"{what}: exit status {returncode}, expected to end by {signal_name(sig)}")


def no_core_dumps():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Scratch:
    """A temporary directory for one case, removed afterwards unless kept."""

    def __init__(self, keep=False):
        self.keep = keep
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="direvive-e2e-"))
        self.trees = []

    def tree(self, name):
        tree = Tree(self.dir, name)
        self.trees.append(tree)
        return tree

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for tree in self.trees:
            tree.close()
        if self.keep:
            print(f"kept scratch directory {self.dir}")
            return False

        def writable(function, path, _):
            # A directory left with mode 000 (and root without
            # CAP_DAC_OVERRIDE) cannot be emptied until it is opened up again.
            os.chmod(path, 0o700)
            function(path)

        shutil.rmtree(self.dir, onerror=writable)
        return False


def file_kind(path):
    mode = os.lstat(path).st_mode
    for test, name in ((stat.S_ISREG, "file"), (stat.S_ISDIR, "directory"), (stat.S_ISLNK, "link"),
                       (stat.S_ISFIFO, "fifo")):
        if test(mode):
            return name
    return "other"
