"""What a run must give, worked out independently of the tool: the table its
walk builds, the verdict on each entry, the screen and the log; and the
parsing of a screen or log that cannot be predicted byte for byte.

The walk model is iterative and works through descriptors, so it copes
with any depth and path length. Paths are POSIX bytes; a PathForm turns
them into what the POSIX build or direvive.exe under Wine shows and logs.

In order: the tool's constants; the walk (a verdict per entry, listings,
made-up file systems, the directories above the start) and its finds; the
path forms and what a name shows as; the report lines and the screen; the
lines on standard error; parsing a screen and a log; comparing bytes.
"""

import ctypes
import os
import re
import resource
import stat
import unicodedata
from typing import NamedTuple

from .errors import WrongResult
from .pe import BLOCK_SIZE, classify

LOG_NAME = b"Direvive.log"
MIN_SIZE_EXCLUSIVE = 20012
MAX_SIZE_EXCLUSIVE = 1 << 24
EXCLUDED_EXTENSIONS = (b".exe", b".dll", b".sys", b".cpl")
PROGRESS_INTERVAL = 350
MAX_ENTRIES_THROUGH_LINKS = 4  # times one directory is entered through links, besides its own path
NAMED = 10  # places not looked at that are named on standard error

# Roles of a file in a scan.
NO = "no"        # never a candidate (size, extension, or not a regular file)
CAND = "cand"    # a candidate whose first bytes are no find
EXE = "EXE"
DLL = "DLL"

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

O_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def identity(st):
    return (st.st_dev, st.st_ino)


def raise_fd_limit():
    """Walking a deep chain keeps a descriptor per level."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Entry(NamedTuple):
    path: bytes      # full POSIX path
    ident: tuple     # (device, inode) of what the name itself is; None when it vanished
    kind: str        # NO, CAND, EXE or DLL


# --- the walk -----------------------------------------------------------------


def _verdict(name, dfd, full_path):
    """The entry's role and identity, from the file as it is now: sized
    without following a link, read only when it is a regular candidate."""
    try:
        st = os.stat(name, dir_fd=dfd, follow_symlinks=False)
    except OSError:
        return NO, None
    if not (stat.S_ISREG(st.st_mode) and MIN_SIZE_EXCLUSIVE < st.st_size < MAX_SIZE_EXCLUSIVE
            and full_path[-4:].lower() not in EXCLUDED_EXTENSIONS):
        return NO, identity(st)
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dfd)
    except OSError:
        return NO, identity(st)
    try:
        return classify(os.read(fd, BLOCK_SIZE)) or CAND, identity(st)
    finally:
        os.close(fd)


def _list(dfd, path, table):
    """Appends the directory's files to the table in listing order and
    returns its subdirectories' names, also in listing order, each with
    whether it is a link. A link that leads to a directory is a directory."""
    subdirs = []
    own = os.open(".", O_DIR, dir_fd=dfd)  # scandir moves a descriptor's position
    try:
        with os.scandir(own) as entries:
            for entry in entries:
                name = os.fsencode(entry.name)
                try:
                    is_dir = entry.is_dir()
                except OSError:
                    is_dir = False
                if is_dir:
                    subdirs.append((name, entry.is_symlink()))
                else:
                    kind, ident = _verdict(name, dfd, path + name)
                    table.append(Entry(path + name, ident, kind))
    except OSError:
        pass  # a listing that fails gives nothing
    finally:
        os.close(own)
    return subdirs


# The file systems the kernel makes up, by the magic numbers statfs gives.
MADE_UP = {0x9fa0, 0x62656572, 0x27e0eb, 0x63677270, 0x64626720, 0x74726163, 0x73636673, 0xcafe4a11,
           0x6165676c, 0x62656570, 0xde5e81e4, 0x65735543, 0x42494e4d}
_libc = ctypes.CDLL(None, use_errno=True)


def made_up(fd):
    """Whether the directory open as `fd` lies on a file system the kernel
    makes up (Linux; its f_type leads struct statfs)."""
    buffer = ctypes.create_string_buffer(256)
    if _libc.fstatfs(fd, buffer) != 0:
        return False
    return int.from_bytes(buffer.raw[:8], "little") & 0xffffffff in MADE_UP


def walk(root, *, fd=None, prefix=None):
    """Every file below `root` as an Entry, in the order of the tool's
    table: a directory's own files in listing order, then each
    subdirectory's walk in turn. A link to a directory is walked unless it
    leads to a directory on the chain from the start directory down, or to
    one entered four times through links already; a directory's own
    link-free path is walked once; below the start nothing on a file system
    the kernel makes up. A start known only by a descriptor is given as
    `fd`, with the path its entries start with as `prefix`."""
    raise_fd_limit()
    top = os.open(os.fsencode(root) if fd is None else ".", O_DIR, dir_fd=fd)
    path = prefix if prefix is not None else os.fsencode(root).rstrip(b"/") + b"/"
    table = []
    above = _ancestors_above(top)
    # Each level: descriptor, path with separator, identity, subdirectories
    # left, reached through a link.
    chain = [(top, path, identity(os.fstat(top)), _list(top, path, table), False)]
    on_chain = {chain[0][2]}
    through_links = {}
    link_free = {}
    while chain:
        dfd, path, ident, pending, via_link = chain[-1]
        if not pending:
            os.close(dfd)
            chain.pop()
            on_chain.discard(ident)
            continue
        name, linked = pending.pop(0)
        try:
            child = os.open(name, O_DIR, dir_fd=dfd)
        except OSError:
            continue
        ident = identity(os.fstat(child))
        via = via_link or linked
        entered = through_links if via else link_free
        limit = MAX_ENTRIES_THROUGH_LINKS if via else 1
        # A link back up (the start's own ancestors included) is not walked,
        # nor a directory entered as often as the bound allows this way.
        if ident in on_chain or ident in above or entered.get(ident, 0) >= limit or made_up(child):
            os.close(child)
            continue
        entered[ident] = entered.get(ident, 0) + 1
        child_path = path + name + b"/"
        chain.append((child, child_path, ident, _list(child, child_path, table), via))
        on_chain.add(ident)
    return table


def _ancestors_above(top):
    """The identities of the directories above the one open as `top`, up to
    the file system's root."""
    found = set()
    here = os.open("..", O_DIR, dir_fd=top)
    try:
        while True:
            ident = identity(os.fstat(here))
            if ident in found:
                return found
            found.add(ident)
            up = os.open("..", O_DIR, dir_fd=here)
            os.close(here)
            here = up
    finally:
        os.close(here)


def finds(table):
    """(kind, full path) of every find, in table order."""
    return [(e.kind, e.path) for e in table if e.kind in (EXE, DLL)]


# --- how paths are shown --------------------------------------------------------


class PosixForm:
    """The POSIX build: paths are bytes; the bare name is everything after
    the last "/" (a backslash or a quote is part of a name); redirected
    output and the log escape CR and LF, so no name can forge a line."""

    def full(self, path):
        return path

    def bare(self, path):
        return path[path.rfind(b"/") + 1:]

    def output(self, text):
        return text.replace(b"\r", b"\\x0D").replace(b"\n", b"\\x0A")


class WindowsForm:
    """direvive.exe under Wine: drive Z: stands for "/", the separator is
    "\\"; the bare name is cut after the last "\\" or "/" and before the
    first double quote; redirected output and the log are in the ANSI code
    page, which Wine under a UTF-8 locale makes Windows-1252, with "?" for
    what it cannot hold."""

    code_page = "cp1252"

    def full(self, path):
        return "Z:" + os.fsdecode(path).replace("/", "\\")

    def bare(self, text):
        name = text[max(text.rfind("\\"), text.rfind("/")) + 1:]
        return name.split('"', 1)[0]

    def output(self, text):
        return text.encode(self.code_page, errors="replace")


class TerminalForm(PosixForm):
    """A POSIX terminal: every byte of a name that is not part of a printable
    UTF-8 character shows as \\xHH, so no name can act on the terminal."""

    def output(self, text):
        out = bytearray()
        i = 0
        while i < len(text):
            lead = text[i]
            length = (1 if lead < 0x80 else 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF
                      else 4 if 0xF0 <= lead <= 0xF4 else 0)
            try:
                character = text[i:i + length].decode("utf-8") if length else None
            except UnicodeDecodeError:
                character = None
            if character is not None and len(character) == 1 and _printable(character):
                out += text[i:i + length]
            else:
                length = length if character is not None else 1
                out += b"".join(b"\\x%02X" % byte for byte in text[i:i + length])
            i += length
        return bytes(out)


def _printable(character):
    code = ord(character)
    if code < 0x20 or 0x7F <= code <= 0x9F:
        return False
    return unicodedata.category(character) not in ("Cf", "Zl", "Zp")


POSIX = PosixForm()
TERMINAL = TerminalForm()
WINDOWS = WindowsForm()


def shown(found, full_paths=True, form=POSIX):
    """(kind, bytes) of finds as report lines show them."""
    result = []
    for kind, path in found:
        text = form.full(path)
        result.append((kind, form.output(text if full_paths else form.bare(text))))
    return result


def log_bytes(found, form=POSIX):
    """The records a run appends for these finds."""
    return b"".join(kind.encode() + b": " + text + b"\r\n" for kind, text in shown(found, True, form))


def report_line(kind, path, full_paths=True, form=POSIX, terminal=False, colours=True, erase=True):
    """A report line; on a terminal an EXE line is coloured, and every line
    clears the rest of its line in the terminal's own colours, unless the
    environment takes the colours (NO_COLOR) or every escape (TERM=dumb:
    neither colours nor `erase`) away."""
    (_, text), = shown([(kind, path)], full_paths, form)
    line = b"\r" + kind.encode() + b": " + text
    if not terminal:
        return line + b"\r\n"
    if kind == EXE and colours:
        line = SGR_FIND_EXE + line + SGR_RESET
    return line + (CLEAR_REST if erase else b"") + b"\r\n"


class Screen:
    """What a run prints, the elapsed time left open."""

    def __init__(self, before_time, after_time):
        self.before_time = before_time
        self.after_time = after_time

    def on_terminal(self):
        """As a terminal's output processing delivers it: LF becomes CR LF."""
        return Screen(self.before_time.replace(b"\n", b"\r\n"), self.after_time.replace(b"\n", b"\r\n"))

    def expect(self, what, actual):
        """Byte for byte, except the elapsed time, which must be digits.two digits."""
        pattern = re.escape(self.before_time) + rb"\d+\.\d\d" + re.escape(self.after_time)
        if re.fullmatch(pattern, actual, re.S):
            return
        m = TIME_PATTERN.search(actual)
        elapsed = m.group(1) if m else b"S.HH"
        raise WrongResult(describe_difference(what, actual, self.before_time + elapsed + self.after_time))


def screen(table, full_paths, form=POSIX, terminal=False, colours=True, erase=True):
    """The screen of a run over `table`: a report line for every find in
    table order, a mark after each candidate at a multiple of 350, and, on a
    terminal, the colour of EXE lines and the rest of the line cleared after
    a report line and the line above the summary (as report_line says)."""
    out = bytearray(HEADER)
    exes = dlls = 0
    for position, entry in enumerate(table, 1):
        if entry.kind == NO:
            continue
        if entry.kind in (EXE, DLL):
            if entry.kind == EXE:
                exes += 1
            else:
                dlls += 1
            out += report_line(entry.kind, entry.path, full_paths, form, terminal, colours, erase)
        if position % PROGRESS_INTERVAL == 0:
            out += b"..."
    out += b"\r   " + (CLEAR_REST if terminal and erase else b"") + b"\r\n\r\n"
    out += b" %d files inspected in " % len(table)
    after = b" sec.\r\n"
    after += b" %d disguised executables found (%d EXEs and %d DLLs)\r\n" % (exes + dlls, exes, dlls)
    return Screen(bytes(out), after)


# --- standard error ------------------------------------------------------------------


# Standard error's line end: LF on POSIX; the Windows suites set CR LF.
ERROR_LINE_END = b"\n"


def counted(number, one, more):
    """A count as the tool says it: singular for one."""
    return b"%d %s" % (number, one if number == 1 else more)


def not_kept(reason):
    return b"direvive: Direvive.log not kept (" + reason + b"); finds are shown but not logged" + ERROR_LINE_END


def not_written(records, reason):
    return (b"direvive: Direvive.log: " + counted(records, b"record", b"records") + b" not written (%s)" % reason +
            ERROR_LINE_END)


def not_looked_at(directories, files, places=()):
    """The count line, then the first places by name: (path, reason) each,
    the walk's directories before the scan's files."""
    end = ERROR_LINE_END
    out = (b"direvive: " + counted(directories, b"directory", b"directories") + b" could not be listed and " +
           counted(files, b"file", b"files") + b" could not be read; finds among them are not reported" + end)
    for path, reason in places[:NAMED]:
        out += b"direvive:   " + path.replace(b"\r", b"\\x0D").replace(b"\n", b"\\x0A") + b" (" + reason + b")" + end
    if len(places) > NAMED:
        out += b"direvive:   and %d more" % (len(places) - NAMED) + end
    return out


# --- parsing what cannot be predicted byte for byte -----------------------------------


def shown_finds(stdout):
    """(kind, path) of every whole report line: CR, kind, ': ', path, CR LF.
    A line cut short by the end of the output is not whole and not counted."""
    result = []
    for line in stdout.split(b"\r\n")[:-1]:
        # Progress marks may stand before the CR that starts a report line.
        cr = line.rfind(b"\r")
        if cr < 0:
            continue
        # On a terminal a line ends by clearing the rest, in its own colours.
        body = line[cr + 1:].removesuffix(CLEAR_REST).removesuffix(SGR_RESET)
        if body[:5] in (b"EXE: ", b"DLL: "):
            result.append((body[:3].decode(), body[5:]))
    return result


def parse_log(data):
    """The whole records of a log as (kind, path), and what follows the last
    CR LF (a torn record when not empty). A line that is no record shows as
    kind "???"."""
    parts = data.split(b"\r\n")
    records = [(p[:3].decode(), p[5:]) if p[:5] in (b"EXE: ", b"DLL: ") else ("???", p) for p in parts[:-1]]
    return records, parts[-1]


def log_against_screen(log, stdout):
    """None when the log's records are exactly the finds shown whole on the
    screen, in order, with no torn record after them; else what differs."""
    records, tail = parse_log(log)
    found = shown_finds(stdout)
    if records == found and not tail:
        return None
    return f"log of {len(records)} records (tail {tail!r}) against {len(found)} finds shown"


def read_log(root):
    """The log's bytes, or nothing when the name holds no regular file (a
    link, a FIFO or a directory planted there is not the log)."""
    path = os.path.join(os.fsencode(root), LOG_NAME)
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return b""
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# --- comparing ------------------------------------------------------------------------


def describe_difference(what, actual, expected):
    i = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
    lo = max(0, i - 60)
    return (f"{what}: {len(actual)} bytes, expected {len(expected)}; first difference at byte {i}\n"
            f"  got:      {actual[lo:i + 60]!r}\n"
            f"  expected: {expected[lo:i + 60]!r}")


def expect_bytes(what, actual, expected):
    if actual != expected:
        raise WrongResult(describe_difference(what, actual, expected))


def expect_clean_exit(what, result, stderr=b""):
    """Exit status 0 and exactly the notices expected on standard error."""
    if result.status != 0:
        raise WrongResult(f"{what}: exit status {result.status}, expected 0; stderr {result.stderr[-300:]!r}")
    if result.stderr != stderr:
        raise WrongResult(f"{what}: standard error {result.stderr!r}, expected {stderr!r}")
