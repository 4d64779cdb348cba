"""Shared pieces of the hostile campaigns: building trees, running the real
binary, an independent model of what a run must find, and tree digests that
show whether anything but the log was written.

Paths are bytes throughout, and directories are reached through descriptors,
so trees deeper or longer than PATH_MAX are handled like any other.
"""

import hashlib
import os
import random
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_support import DLL_X64, EXE_X64, I386, pe_image, signal_name  # noqa: E402

LOG_NAME = b"Direvive.log"
MIN_SIZE_EXCLUSIVE = 20012
MAX_SIZE_EXCLUSIVE = 1 << 24
EXCLUDED_EXTENSIONS = (b".exe", b".dll", b".sys", b".cpl")
BLOCK_SIZE = 340
SKIP = 77  # ctest SKIP_RETURN_CODE


def binary_from_argv():
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} <direvive binary>")
    return os.path.abspath(sys.argv[1])


def raise_fd_limit():
    # The model and the digest keep one descriptor per level of a deep chain.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- file contents -------------------------------------------------------


def executable(kind=b"EXE", size=MIN_SIZE_EXCLUSIVE + 1, x64=False):
    """The smallest candidate holding a PE image of the given kind."""
    if x64:
        return (DLL_X64 if kind == b"DLL" else EXE_X64)[:size].ljust(size, b"\0")
    return pe_image(I386, 0x2102 if kind == b"DLL" else 0x0102, size)


def innocent(size=MIN_SIZE_EXCLUSIVE + 1):
    return b"ZM" + bytes(size - 2)


def classify(block):
    """What a run must say about a file that begins with `block`: a
    straightforward reading of the rules, kept apart from the tool's code."""
    block = (block + bytes(BLOCK_SIZE))[:BLOCK_SIZE]
    if block[:2] != b"MZ":
        return None
    positions = [p for p in (block.find(b"\x4c\x01", 0, 330), block.find(b"\x64\x86", 0, 330)) if p >= 0]
    if not positions:
        return b"EXE"
    test = min(positions) + 19
    if test >= BLOCK_SIZE:
        return b"EXE"
    return b"DLL" if block[test] & 0x20 else b"EXE"


def is_candidate_name(path):
    return path[-4:].lower() not in EXCLUDED_EXTENSIONS


# --- walking real trees through descriptors -------------------------------


def _open_dir(name, dir_fd, follow=True):
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
    if not follow:
        flags |= os.O_NOFOLLOW
    return os.open(name, flags, dir_fd=dir_fd)


def _entries(fd):
    # scandir on a descriptor consumes its position: use a duplicate.
    dup = os.dup(fd)
    try:
        with os.scandir(dup) as it:
            return [e.name if isinstance(e.name, bytes) else os.fsencode(e.name) for e in it]
    finally:
        os.close(dup)


def expected_finds(root):
    """Every (kind, full path) a run started in `root` must report, as a
    sorted list. Directory links are followed unless they lead to a
    directory already on the chain from the root; nothing else is followed."""
    raise_fd_limit()
    root = os.fsencode(root).rstrip(b"/") + b"/"
    finds = []
    top = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    st = os.fstat(top)
    # Each level: fd, path with separator, identity, subdirectory names left.
    chain = [(top, root, (st.st_dev, st.st_ino), _scan_level(top, root, finds, is_root=True))]
    while chain:
        fd, path, _, pending = chain[-1]
        if not pending:
            os.close(fd)
            chain.pop()
            continue
        name = pending.pop(0)
        try:
            child = _open_dir(name, fd)
        except OSError:
            continue
        cst = os.fstat(child)
        ident = (cst.st_dev, cst.st_ino)
        if any(level[2] == ident for level in chain):
            os.close(child)
            continue
        child_path = path + name + b"/"
        chain.append((child, child_path, ident, _scan_level(child, child_path, finds)))
    return sorted(finds)


def _scan_level(fd, path, finds, is_root=False):
    subdirs = []
    try:
        names = _entries(fd)
    except OSError:
        return subdirs
    for name in names:
        try:
            lst = os.stat(name, dir_fd=fd, follow_symlinks=False)
        except OSError:
            continue
        is_dir = stat.S_ISDIR(lst.st_mode)
        if stat.S_ISLNK(lst.st_mode):
            try:
                is_dir = stat.S_ISDIR(os.stat(name, dir_fd=fd).st_mode)
            except OSError:
                is_dir = False
        if is_dir:
            subdirs.append(name)
            continue
        if is_root and name == LOG_NAME:
            continue  # held by the run itself
        if not stat.S_ISREG(lst.st_mode):
            continue
        if not (MIN_SIZE_EXCLUSIVE < lst.st_size < MAX_SIZE_EXCLUSIVE) or not is_candidate_name(path + name):
            continue
        try:
            f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
        except OSError:
            continue
        try:
            kind = classify(os.read(f, BLOCK_SIZE))
        finally:
            os.close(f)
        if kind:
            finds.append((kind, path + name))
    return subdirs


def digest_tree(root, skip_log=True):
    """A map from relative path to what lies there, links not followed:
    ('f', sha256) for a file, ('l', target), ('d',), and the kind for
    FIFOs, sockets and devices. The root's own log, when a regular file,
    is left out wherever it shows (a mount may show it twice): it is the
    one thing a run may write."""
    raise_fd_limit()
    log_identity = None
    try:
        log = os.lstat(os.path.join(os.fsencode(root), LOG_NAME))
        if skip_log and stat.S_ISREG(log.st_mode):
            log_identity = (log.st_dev, log.st_ino)
    except FileNotFoundError:
        pass
    result = {}
    hashed = {}  # per inode: hard links are read once
    top = os.open(os.fsencode(root), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    chain = [(top, b"", None)]
    while chain:
        fd, rel, pending = chain[-1]
        if pending is None:
            pending = sorted(_entries(fd))
            chain[-1] = (fd, rel, pending)
        if not pending:
            os.close(fd)
            chain.pop()
            continue
        name = pending.pop()
        path = rel + name
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        mode = st.st_mode
        if stat.S_ISDIR(mode):
            result[path] = ("d",)
            chain.append((_open_dir(name, fd, follow=False), path + b"/", None))
        elif stat.S_ISREG(mode):
            if (st.st_dev, st.st_ino) == log_identity:
                continue
            inode = (st.st_dev, st.st_ino)
            if inode not in hashed:
                hashed[inode] = _hash_at(name, fd)
            result[path] = ("f", hashed[inode])
        elif stat.S_ISLNK(mode):
            result[path] = ("l", os.readlink(name, dir_fd=fd))
        elif stat.S_ISFIFO(mode):
            result[path] = ("p",)
        elif stat.S_ISSOCK(mode):
            result[path] = ("s",)
        else:
            result[path] = ("dev", stat.S_IFMT(mode), st.st_rdev)
    return result


def _hash_at(name, fd):
    f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
    try:
        h = hashlib.sha256()
        while True:
            chunk = os.read(f, 1 << 20)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)
    finally:
        os.close(f)


def digest_changes(before, after):
    """Paths whose content or kind differ, appeared or vanished."""
    return sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))


# --- scratch space ----------------------------------------------------------


class Scratch:
    """A temporary directory, removed with rm -rf (which, unlike Python's
    recursive removal, copes with any depth)."""

    def __init__(self, tag):
        self.path = tempfile.mkdtemp(prefix=f"direvive-{tag}-").encode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        remove_tree(self.path)

    def sub(self, name):
        path = os.path.join(self.path, os.fsencode(name))
        os.mkdir(path)
        return path


def remove_tree(path):
    subprocess.run(["rm", "-rf", "--one-file-system", os.fsdecode(path)], check=False)
    if os.path.lexists(path):
        shutil.rmtree(path, ignore_errors=True)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- running the tool -------------------------------------------------------


class Run:
    def __init__(self, status, stdout, stderr, hung, elapsed):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.hung = hung
        self.elapsed = elapsed

    @property
    def crashed(self):
        return not self.hung and self.status != 0

    def verdict(self):
        if self.hung:
            return "hang"
        if self.status < 0:
            return f"crash (signal {-self.status})"
        if self.status != 0:
            return f"exit status {self.status}"
        return "ok"


def run_tool(binary, cwd, answer=b"n", timeout=120, preexec_fn=None, stdout=subprocess.PIPE):
    start = time.monotonic()
    proc = subprocess.Popen([binary], cwd=cwd, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=preexec_fn)
    try:
        out, err = proc.communicate(answer, timeout=timeout)
        hung = False
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        hung = True
    return Run(proc.returncode, out or b"", err or b"", hung, time.monotonic() - start)


def find_lines(stdout):
    """(kind, path) of every whole report line: CR, kind, ': ', path, CR LF.
    A line cut short by the end of the output is not whole and not counted."""
    finds = []
    for line in stdout.split(b"\r\n")[:-1]:
        # Progress marks may stand before the CR that starts a report line.
        cr = line.rfind(b"\r")
        if cr < 0:
            continue
        body = line[cr + 1:]
        # On a terminal a line ends by clearing the rest, in its own colours.
        body = body.removesuffix(b"\x1b[K").removesuffix(b"\x1b[0m")
        if body[:5] in (b"EXE: ", b"DLL: "):
            finds.append((body[:3], body[5:]))
    return finds


def log_records(data):
    """Whole records of a log, and the bytes after the last CR LF (a torn
    tail when not empty)."""
    records = []
    parts = data.split(b"\r\n")
    for part in parts[:-1]:
        records.append((part[:3], part[5:]) if part[:5] in (b"EXE: ", b"DLL: ") else (b"???", part))
    return records, parts[-1]


def read_log(root):
    """The log's bytes, or nothing when the name holds no regular file (a
    link, a FIFO or a directory planted there is not the log)."""
    path = os.path.join(root, LOG_NAME)
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return b""
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# --- reporting --------------------------------------------------------------


class Report:
    """Collects failures of one group and prints its summary line last."""

    def __init__(self, group):
        self.group = group
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print(f"FAIL {self.group}: {what}", flush=True)
        return ok

    def note(self, text):
        print(f"  {self.group}: {text}", flush=True)

    def finish(self, summary):
        print(f"{self.group}: {summary}", flush=True)
        if self.failures:
            print(f"{self.group}: {len(self.failures)} failure(s)", flush=True)
            sys.exit(1)
        sys.exit(0)


def random_seed():
    seed = int(os.environ.get("DIREVIVE_HOSTILE_SEED", str(int(time.time()))))
    print(f"  seed {seed} (set DIREVIVE_HOSTILE_SEED to repeat)", flush=True)
    return random.Random(seed)

