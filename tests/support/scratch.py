"""Scratch directories and the trees the cases build in them.

Paths are bytes, and directories are reached through descriptors, so a tree
may be deeper or its paths longer than PATH_MAX: building, digesting and
removing it work at any depth (10,000 levels and more).
"""

import hashlib
import os
import stat
import tempfile

from .model import LOG_NAME, NO, identity, raise_fd_limit, walk
from .errors import WrongResult

O_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def _entries(fd):
    # scandir on a descriptor moves its read position: list a fresh open.
    own = os.open(".", O_DIR, dir_fd=fd)
    try:
        with os.scandir(own) as it:
            return [os.fsencode(e.name) for e in it]
    finally:
        os.close(own)


def _open_dir_for_removal(name, fd):
    flags = O_DIR | os.O_NOFOLLOW
    try:
        return os.open(name, flags, dir_fd=fd)
    except PermissionError:
        # Mode 000, and root without CAP_DAC_OVERRIDE: open it up first.
        os.chmod(name, 0o700, dir_fd=fd, follow_symlinks=False)
        return os.open(name, flags, dir_fd=fd)


def remove_tree(path):
    """Removes `path` and everything below it, at any depth, without
    following links and without crossing into another file system (a mount
    a case left behind stays, and so does what lies below it)."""
    path = os.fsencode(path)
    try:
        top = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(top.st_mode):
        os.unlink(path)
        return
    raise_fd_limit()
    parent, name = os.path.split(path.rstrip(b"/"))
    chain = [(os.open(parent or b".", O_DIR), [name], None)]  # (descriptor, names left, own name)
    try:
        while chain:
            fd, names, own = chain[-1]
            if not names:
                os.close(fd)
                chain.pop()
                if chain and own is not None:
                    try:
                        os.rmdir(own, dir_fd=chain[-1][0])
                    except OSError:
                        pass  # a mount point, or what is left below one
                continue
            entry = names.pop()
            st = os.stat(entry, dir_fd=fd, follow_symlinks=False)
            if not stat.S_ISDIR(st.st_mode):
                os.unlink(entry, dir_fd=fd)
            elif st.st_dev == top.st_dev:
                child = _open_dir_for_removal(entry, fd)
                chain.append((child, _entries(child), entry))
    finally:
        for fd, _, _ in chain:
            os.close(fd)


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
            nxt = os.open(part, O_DIR, dir_fd=fd)
        finally:
            os.close(fd)
        fd = nxt
    return fd


def write_at(dir_fd, name, data=b"", size=None, exclusive=False):
    """Writes a file; `size` makes it that long with a hole after the data,
    so even 16 MiB cost next to nothing. Returns its identity."""
    flags = os.O_WRONLY | os.O_CREAT | (os.O_EXCL if exclusive else os.O_TRUNC) | os.O_CLOEXEC
    fd = os.open(name, flags, 0o644, dir_fd=dir_fd)
    try:
        if data:
            os.write(fd, data)
        if size is not None:
            os.ftruncate(fd, size)
        return identity(os.fstat(fd))
    finally:
        os.close(fd)


def write_file(path, data=b"", size=None):
    head, name = os.path.split(os.fsencode(path))
    fd = os.open(head or b".", O_DIR)
    try:
        return write_at(fd, name, data, size)
    finally:
        os.close(fd)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def file_kind(path):
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return "nothing"
    for test, name in ((stat.S_ISREG, "file"), (stat.S_ISDIR, "directory"), (stat.S_ISLNK, "link"),
                       (stat.S_ISFIFO, "fifo")):
        if test(mode):
            return name
    return "other"


class Tree:
    """A scratch directory tree whose files carry the role the case means
    them to play in a scan (NO: never a candidate, CAND: a candidate that is
    no find, EXE, DLL). The role is kept per inode, so a file reached again
    through a directory link keeps it and a symbolic link does not take it
    over; table() checks the model of the walk agrees with every role."""

    def __init__(self, parent, name):
        os.mkdir(os.path.join(os.fsencode(parent), os.fsencode(name)))
        self.root = os.path.realpath(os.path.join(os.fsencode(parent), os.fsencode(name)))
        self.roles = {}
        self.fd = os.open(self.root, O_DIR)

    def path(self, rel=b""):
        return self.root + b"/" + rel

    def mkdir(self, rel):
        os.close(open_dirs(self.fd, rel))

    def put(self, rel, data=b"", size=None, role=NO):
        self.put_many(rel.rpartition(b"/")[0], [rel.rpartition(b"/")[2]], data, size, role)

    def put_many(self, rel_dir, names, data=b"", size=None, role=NO):
        dfd = open_dirs(self.fd, rel_dir)
        try:
            for name in names:
                self.roles[write_at(dfd, name, data, size)] = role
        finally:
            os.close(dfd)

    def retag(self, entry, data=b"", size=None, role=NO):
        """Rewrites a file already in the tree in place (its position in the
        directory stays) and gives it a new role."""
        rel = entry.path[len(self.root) + 1:]
        head, _, name = rel.rpartition(b"/")
        dfd = open_dirs(self.fd, head, create=False)
        try:
            self.roles.pop(entry.ident, None)
            self.roles[write_at(dfd, name, data, size)] = role
        finally:
            os.close(dfd)

    def symlink(self, rel, target):
        head, _, name = rel.rpartition(b"/")
        dfd = open_dirs(self.fd, head)
        try:
            os.symlink(target, name, dir_fd=dfd)
        finally:
            os.close(dfd)

    def table(self, **walk_args):
        """The model's table of a run started at the root (or as walk_args
        say), after checking it gives every file the role the case meant."""
        entries = walk(walk_args.pop("root", self.root), **walk_args)
        wrong = [(e.path, e.kind, self.roles[e.ident]) for e in entries
                 if e.ident in self.roles and e.kind != self.roles[e.ident]]
        if wrong:
            raise WrongResult("setup: the model and the case disagree on (path, model, case): "
                              f"{wrong[:3]}")
        return entries

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class Scratch:
    """A temporary directory for one case, removed afterwards unless kept."""

    def __init__(self, tag="case", keep=False):
        self.keep = keep
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix=f"direvive-{tag}-")).encode()
        self.trees = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for tree in self.trees:
            tree.close()
        if self.keep:
            print(f"kept scratch directory {os.fsdecode(self.dir)}")
        else:
            remove_tree(self.dir)
        return False

    def tree(self, name):
        tree = Tree(self.dir, name)
        self.trees.append(tree)
        return tree

    def sub(self, name):
        path = os.path.join(self.dir, os.fsencode(name))
        os.mkdir(path)
        return path


# --- digests: did anything but the log change? --------------------------------


def _hash_at(name, fd):
    f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
    try:
        h = hashlib.sha256()
        while chunk := os.read(f, 1 << 20):
            h.update(chunk)
        return h.hexdigest()
    finally:
        os.close(f)


def digest_tree(root, skip_log=True):
    """A map from relative path to what lies there, links not followed:
    ('f', sha256) for a file, ('l', target), ('d',), and the kind for
    FIFOs, sockets and devices. The root's own log, when a regular file,
    is left out wherever it shows (a mount may show it twice): it is the
    one thing a run may write. A file outside a tree digests as itself."""
    raise_fd_limit()
    root = os.fsencode(root)
    if not os.path.isdir(root) or os.path.islink(root):
        head, name = os.path.split(root)
        return {b"": _digest_entry(name, os.open(head, O_DIR), close=True)}
    log_identity = None
    try:
        log = os.lstat(os.path.join(root, LOG_NAME))
        if skip_log and stat.S_ISREG(log.st_mode):
            log_identity = identity(log)
    except FileNotFoundError:
        pass
    result = {}
    hashed = {}  # per inode: hard links are read once
    chain = [(os.open(root, O_DIR), b"", None)]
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
        if stat.S_ISDIR(st.st_mode):
            result[path] = ("d",)
            chain.append((os.open(name, O_DIR | os.O_NOFOLLOW, dir_fd=fd), path + b"/", None))
        elif stat.S_ISREG(st.st_mode):
            if identity(st) == log_identity:
                continue
            if identity(st) not in hashed:
                hashed[identity(st)] = _hash_at(name, fd)
            result[path] = ("f", hashed[identity(st)])
        else:
            result[path] = _digest_entry(name, fd, st)
    return result


def _digest_entry(name, fd, st=None, close=False):
    try:
        if st is None:
            try:
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                return None
        mode = st.st_mode
        if stat.S_ISREG(mode):
            return ("f", _hash_at(name, fd))
        if stat.S_ISLNK(mode):
            return ("l", os.readlink(name, dir_fd=fd))
        if stat.S_ISFIFO(mode):
            return ("p",)
        if stat.S_ISSOCK(mode):
            return ("s",)
        return ("dev", stat.S_IFMT(mode), st.st_rdev)
    finally:
        if close:
            os.close(fd)


def digest_changes(before, after):
    """Paths whose content or kind differ, appeared or vanished."""
    return sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))
