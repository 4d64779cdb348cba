#!/usr/bin/env python3
"""The command line of the real binary, natively and under Wine (--emulator
wine): --help, -h (and /? on Windows) and --version answer at once, with
exact bytes and exit status 0, without a prompt, a scan, a log or the
closing pause; a directory argument is scanned as if the run had started
there; a wrong command line is refused with status 2, one line on standard
error and nothing else.
"""

import os
import platform
import time

from support.errors import WrongResult
from support.harness import case, main
from support.model import EXE, LOG_NAME, POSIX, WINDOWS, describe_difference, finds, log_bytes, read_log, screen
from support.process import DEVNULL, TIMEOUT, Process, run
from support.wine import quiet_wine

USAGE_HEAD = [
    "Usage: direvive [OPTION]... [DIR]",
    "  --no-pause             end without the closing pause",
    "  --exit-code            status 1 finds, 3 not all looked at, 2 failed, 0 clean",
    "  --json                 JSON Lines on standard output instead of the screen",
    "  -x, --one-file-system  enter no directory on another file system than DIR's",
    "  --log FILE             log the finds to FILE instead of Direvive.log in DIR",
    "  --no-log               keep no log",
    "  --full-paths           show full paths, without asking",
    "  --bare                 show bare file names, without asking",
    "  --exclude GLOB         pass over what is named GLOB (* ? [...]; repeatable)",
    "  -h, --help             show this text and exit",
    "  --version              show the version and exit",
]
WINDOWS_SWITCH = ["  /?                     the same as --help"]
USAGE_BODY = [
    "",
    "Direvive v1.11",
    "Disguised executable finder  -  scans every file below the current directory",
    "",
    "Started in a directory, direvive walks every file below it and reports each",
    "file that begins with \"MZ\" (an EXE or a DLL) although its name does not end",
    "in .exe, .dll, .sys or .cpl. Only files of more than 20012 and less than",
    "16777216 bytes are read, 340 bytes each.",
    "",
    "It first asks \"Bare filenames (y/n): \": n shows full paths, any other key",
    "bare file names. From a pipe the first byte answers (NUL bytes skipped); at",
]
POSIX_UNATTENDED = [
    "the end of input the answer is y, so \"echo n | direvive\" and",
    "\"direvive < /dev/null\" run unattended.",
]
# Windows gives its own shells' commands: no /dev/null there.
WINDOWS_UNATTENDED = [
    "the end of input the answer is y, so \"echo n| direvive.exe\" and",
    "\"direvive.exe < NUL\" (cmd) or \"'n' | .\\direvive.exe\" (PowerShell) run",
    "unattended. The EXE finds logged: findstr /b \"EXE:\" Direvive.log",
]
USAGE_REST = [
    "",
    "Every find is appended to Direvive.log in the start directory: \"EXE: \" or",
    "\"DLL: \" and the full path, one record per line, each ending in CR LF.",
    "",
]
DIRECTORY_LINE = ["DIR is the directory to scan (the current directory when none is given).", ""]
POSIX_HELP = USAGE_HEAD + USAGE_BODY + POSIX_UNATTENDED + USAGE_REST + DIRECTORY_LINE + ["The manual page: man direvive"]
WINDOWS_HELP = (USAGE_HEAD + WINDOWS_SWITCH + USAGE_BODY + WINDOWS_UNATTENDED + USAGE_REST + DIRECTORY_LINE +
                ["Read README.txt beside direvive.exe."])

CLOSING_PAUSE_S = 3.135
# Under Wine, whose waits are its own, an answer must come well before the
# pause would have ended; Wine's start takes a share of that. Natively the
# pause is seen, not timed (no_answer_waited_for).
ANSWER_LIMIT_S = 2.0


def crlf(lines):
    return "".join(line + "\r\n" for line in lines).encode()


def on_windows(t):
    """direvive.exe, run under Wine: quietly, and with its own switch."""
    windows = t.binary.lower().endswith(".exe")
    if windows:
        quiet_wine()
    return windows


def planted(t, name):
    """A tree with one find that any scan would report and log."""
    tree = t.tree(name)
    tree.put(b"photo.jpg", b"MZ" + bytes(30000), role=EXE)
    return tree


@case
def help_and_version_answer_at_once(t):
    """Standard input is an open, empty pipe: a run that prompted would
    wait on it. Every answer is checked, and each failure counted."""
    windows = on_windows(t)
    help_text = crlf(WINDOWS_HELP if windows else POSIX_HELP)
    answers = [(["--help"], help_text), (["-h"], help_text), (["--version"], b"Direvive v1.11\r\n"),
               (["--help", "--bogus"], help_text), (["a", "b", "--version"], b"Direvive v1.11\r\n")]
    if windows:
        answers.append((["/?"], help_text))
    for number, (arguments, expected) in enumerate(answers):
        name = " ".join(arguments)
        tree = planted(t, f"answer{number}")
        result = no_answer_waited_for(t, name, arguments, tree.root, windows)
        t.expect(result.status == 0, f"{name}: exit status {result.status}")
        t.expect(result.stdout == expected, describe_difference(f"{name}: output", result.stdout, expected))
        t.expect(result.stderr == b"", f"{name}: standard error {result.stderr!r}")
        t.expect(os.listdir(tree.root) == [b"photo.jpg"], f"{name}: left {sorted(os.listdir(tree.root))}")
        t.expect(not result.paused, f"{name}: {result.paused}")


# clock_nanosleep by machine: the pause sleeps until a time on the monotonic
# clock (clock 1, flag 1), as nothing else in the run does (a sanitizer's
# runtime sleeps through nanosleep).
CLOCK_NANOSLEEP = {"x86_64": 230, "aarch64": 115}.get(platform.machine())


def asleep(pid):
    """Whether the process's main thread sleeps as the pause does at this
    moment."""
    try:
        with open(f"/proc/{pid}/syscall", "rb") as f:
            call = f.read().split()
    except OSError:
        return False
    return len(call) > 2 and call[0] == str(CLOCK_NANOSLEEP).encode() and call[1:3] == [b"0x1", b"0x1"]


def no_answer_waited_for(t, name, arguments, cwd, windows):
    """A run of the tool whose standard input is an open, empty pipe: a run
    that prompted would wait on it. Its `paused` says how it was seen in a
    closing pause, or is empty. Natively the run is watched until it ends:
    a pause is seconds of sleep of its main thread, which a loaded machine
    cannot hide, while start-up on one may take as long as the pause.
    Under Wine, whose sleep is its own, and on a machine whose calls are
    not listed above: a run as long as the pause."""
    watched = not windows and CLOCK_NANOSLEEP is not None
    reader, writer = os.pipe()
    try:
        with Process(t.command + arguments, cwd, stdin=reader) as process:
            slept = False
            deadline = time.monotonic() + TIMEOUT.run
            while watched and process.alive() and time.monotonic() < deadline:
                slept = slept or asleep(process.pid)
                time.sleep(0.005)  # polls the run's state until it ends or the deadline
            result = process.finish(TIMEOUT.run, what=name)
    finally:
        os.close(reader)
        os.close(writer)
    result.paused = ""
    if slept:
        result.paused = "seen asleep as in the closing pause"
    elif not watched and result.elapsed >= ANSWER_LIMIT_S:
        result.paused = f"took {result.elapsed:.2f} s"
    return result


@case
def a_directory_argument_is_scanned_as_if_started_there(t):
    """Started elsewhere with DIR: the screen and the log are those of a
    run started in DIR, the log lies there, and the paths have the current
    directory's form whatever form DIR was given in (relative, with "..",
    with a final separator, a folder's full Windows path as a drop gives
    it, that path with the final quote cmd leaves of "C:\\dir\\");
    nothing is written where the run started."""
    windows = on_windows(t)
    form = WINDOWS if windows else POSIX
    # Started in the scratch directory, which holds every tree.
    started = t.scratch.dir
    variants = [("relative", b"n", lambda tree: os.path.basename(tree.root) + b"/x/../")]
    if windows:
        variants += [("dropped", b"y", lambda tree: WINDOWS.full(tree.root)),
                     ("final quote", b"n", lambda tree: WINDOWS.full(tree.root) + '"')]
    else:
        variants += [("full", b"y", lambda tree: tree.root),
                     ("after --", b"n", lambda tree: ["--", os.path.basename(tree.root)])]

    def scan(number, label, answer, argument):
        tree = planted(t, "-dir" if label == "after --" else f"my photos {number}")
        tree.put(b"x/lib.bin", b"MZ" + bytes(30000), role=EXE)
        given = argument(tree)
        arguments = given if isinstance(given, list) else [given]
        result = run(t.command + arguments, started, answer,
                     timeout=TIMEOUT.wine_run if windows else TIMEOUT.run, what=label)
        table = tree.table()
        t.expect(result.status == 0, f"{label}: exit status {result.status}")
        t.expect(result.stderr == b"", f"{label}: standard error {result.stderr!r}")
        try:
            screen(table, answer == b"n", form).expect(f"{label}: screen", result.stdout)
        except WrongResult as e:
            t.expect(False, str(e))
        log = read_log(tree.root)
        records = log_bytes(finds(table), form)
        t.expect(log == records, describe_difference(f"{label}: log", log, records))
        t.expect(result.elapsed >= CLOSING_PAUSE_S, f"{label}: ended after {result.elapsed:.2f} s, "
                                                    "before the closing pause")

    t.parallel(*(lambda n=n, v=v: scan(n, *v) for n, v in enumerate(variants)))
    t.expect(LOG_NAME not in os.listdir(started), "a log where the run started")


@case
def a_wrong_command_line_is_refused(t):
    """Status 2 and one line on standard error, at once: no prompt, no
    scan, no log anywhere, no closing pause. The system's words for a
    missing directory are checked natively; under Wine only their form,
    since they are Wine's."""
    windows = on_windows(t)
    here = planted(t, "here")
    here.mkdir(b"a")
    here.mkdir(b"b")
    # Standard error's lines end as the system's own tools end theirs.
    end = b"\r\n" if windows else b"\n"
    only_one = b"direvive: only one directory can be scanned at a time" + end
    refusals = [(["missing"], b"direvive: missing: ", None),
                (["photo.jpg"], b"direvive: photo.jpg: not a directory" + end, b""),
                (["a", "b"], only_one, b"")]
    if windows:
        # An option the tool does not know is a directory there.
        refusals += [(["--bogus"], b"direvive: --bogus: ", None)]
    else:
        refusals = [(["missing"], b"direvive: missing: No such file or directory\n", b"")] + refusals[1:] + [
            (["--bogus"], b"direvive: unknown option '--bogus' (try --help)\n", b""),
            (["a", "--x"], b"direvive: unknown option '--x' (try --help)\n", b""),
            (["--", "--bogus"], b"direvive: --bogus: No such file or directory\n", b""),
            (["/?"], b"direvive: /?: No such file or directory\n", b""),
            (["a", "--", "b"], only_one, b"")]
    before = sorted(os.listdir(here.root)), os.listdir(here.path(b"a")), os.listdir(here.path(b"b"))
    for arguments, line, rest in refusals:
        name = " ".join(arguments)
        result = no_answer_waited_for(t, name, arguments, here.root, windows)
        t.expect(result.status == 2, f"{name}: exit status {result.status}")
        t.expect(result.stdout == b"", f"{name}: standard output {result.stdout!r}")
        if rest is None:
            words = result.stderr[len(line):]
            t.expect(result.stderr.startswith(line) and words.endswith(end) and b"\n" not in words[:-1]
                     and not words.endswith(b"." + end) and len(words) > 2,
                     f"{name}: standard error {result.stderr!r}, expected {line!r}, the reason and {end!r}")
        else:
            t.expect(result.stderr == line, f"{name}: standard error {result.stderr!r}, expected {line!r}")
        t.expect(not result.paused, f"{name}: {result.paused}")
    after = sorted(os.listdir(here.root)), os.listdir(here.path(b"a")), os.listdir(here.path(b"b"))
    t.expect(after == before, f"files changed: {before} became {after}")


if __name__ == "__main__":
    main()
