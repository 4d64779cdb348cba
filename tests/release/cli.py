#!/usr/bin/env python3
"""The command line of the real binary, natively and under Wine (--emulator
wine): --help, -h (and /? on Windows) and --version answer at once, with
exact bytes and exit status 0, without a prompt, a scan, a log or the
closing pause; any other first argument is ignored and the scan starts as
always.
"""

import os

from support.errors import WrongResult
from support.harness import case, main
from support.model import EXE, POSIX, WINDOWS, describe_difference, finds, log_bytes, read_log, screen
from support.process import DEVNULL, TIMEOUT, run
from support.wine import quiet_wine

USAGE_HEAD = [
    "Direvive v1.11",
    "Disguised executable finder  -  scans every file below the current directory",
    "",
    "Usage: direvive [--help | --version]",
    "",
    "Started in a directory, direvive walks every file below it and reports each",
    "file that begins with \"MZ\" (an EXE or a DLL) although its name does not end",
    "in .exe, .dll, .sys or .cpl. Only files of more than 20012 and less than",
    "16777216 bytes are read, 340 bytes each.",
    "",
    "It first asks \"Bare filenames (y/n): \": n shows full paths, any other key",
    "bare file names. From a pipe the first byte answers (NUL bytes skipped); at",
    "the end of input the answer is y, so \"echo n | direvive\" and",
    "\"direvive < /dev/null\" run unattended.",
    "",
    "Every find is appended to Direvive.log in the start directory: \"EXE: \" or",
    "\"DLL: \" and the full path, one record per line, each ending in CR LF.",
    "",
    "  -h, --help   show this text and exit",
    "  --version    show the version and exit",
]
WINDOWS_SWITCH = ["  /?           the same as --help"]
USAGE_TAIL = ["Any other argument is ignored.", "", "The manual page: man direvive"]

CLOSING_PAUSE_S = 3.135
# An answer must come well before the pause would have ended; Wine's start
# takes a share of that.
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
    help_text = crlf(USAGE_HEAD + (WINDOWS_SWITCH if windows else []) + USAGE_TAIL)
    answers = [(["--help"], help_text), (["-h"], help_text), (["--version"], b"Direvive v1.11\r\n"),
               (["--help", "--bogus"], help_text)]
    if windows:
        answers.append((["/?"], help_text))
    for number, (arguments, expected) in enumerate(answers):
        name = " ".join(arguments)
        tree = planted(t, f"answer{number}")
        reader, writer = os.pipe()
        try:
            result = run(t.command + arguments, tree.root, None, stdin=reader, timeout=TIMEOUT.run, what=name)
        finally:
            os.close(reader)
            os.close(writer)
        t.expect(result.status == 0, f"{name}: exit status {result.status}")
        t.expect(result.stdout == expected, describe_difference(f"{name}: output", result.stdout, expected))
        t.expect(result.stderr == b"", f"{name}: standard error {result.stderr!r}")
        t.expect(os.listdir(tree.root) == [b"photo.jpg"], f"{name}: left {sorted(os.listdir(tree.root))}")
        t.expect(result.elapsed < ANSWER_LIMIT_S, f"{name}: took {result.elapsed:.2f} s")


@case
def other_arguments_are_ignored(t):
    """The scan runs as without them: standard input at its end answers y
    (bare names), the find is shown and logged, and the closing pause
    comes."""
    windows = on_windows(t)
    form = WINDOWS if windows else POSIX
    ignored = [["--bogus"], ["x", "--help"]] + ([] if windows else [["/?"]])

    def scan(number, arguments):
        name = " ".join(arguments)
        tree = planted(t, f"scan{number}")
        result = run(t.command + arguments, tree.root, None, stdin=DEVNULL,
                     timeout=TIMEOUT.wine_run if windows else TIMEOUT.run, what=name)
        table = tree.table()
        t.expect(result.status == 0, f"{name}: exit status {result.status}")
        t.expect(result.stderr == b"", f"{name}: standard error {result.stderr!r}")
        try:
            screen(table, False, form).expect(f"{name}: screen", result.stdout)
        except WrongResult as e:
            t.expect(False, str(e))
        log = read_log(tree.root)
        records = log_bytes(finds(table), form)
        t.expect(log == records, describe_difference(f"{name}: log", log, records))
        t.expect(result.elapsed >= CLOSING_PAUSE_S, f"{name}: ended after {result.elapsed:.2f} s, "
                                                    "before the closing pause")

    t.parallel(*(lambda n=n, a=a: scan(n, a) for n, a in enumerate(ignored)))


if __name__ == "__main__":
    main()
