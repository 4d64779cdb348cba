#!/usr/bin/env python3
"""The command line of the real binary: --help, -h (and /? on Windows) and
--version answer at once, with exact bytes and exit status 0, without a
prompt, a scan, a log or the closing pause; any other first argument is
ignored and the scan starts as always.

    cli_e2e.py --binary PATH [--emulator wine] [--windows]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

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


def run(command, cwd, stdin):
    start = time.monotonic()
    try:
        done = subprocess.run(command, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
    except subprocess.TimeoutExpired:
        sys.exit("HANG: %s did not end within 30 s" % command)
    return done, time.monotonic() - start


def fresh_tree(parent, name):
    tree = os.path.join(parent, name)
    os.mkdir(tree)
    # A find that any scan would report and log.
    with open(os.path.join(tree, "photo.jpg"), "wb") as image:
        image.write(b"MZ" + bytes(30000))
    return tree


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--windows", action="store_true")
    args = parser.parse_args()
    program = ([args.emulator] if args.emulator else []) + [os.path.abspath(args.binary)]

    help_text = crlf(USAGE_HEAD + (WINDOWS_SWITCH if args.windows else []) + USAGE_TAIL)
    answers = [(["--help"], help_text), (["-h"], help_text), (["--version"], b"Direvive v1.11\r\n"),
               (["--help", "--bogus"], help_text)]
    if args.windows:
        answers.append((["/?"], help_text))
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for number, (arguments, expected) in enumerate(answers):
            tree = fresh_tree(scratch, "answer%d" % number)
            # A pipe that stays open and empty: a run that prompted would wait on it.
            reader, writer = os.pipe()
            try:
                done, seconds = run(program + arguments, tree, reader)
            finally:
                os.close(reader)
                os.close(writer)
            name = " ".join(arguments)
            if done.returncode != 0:
                failures.append("%s: exit status %d" % (name, done.returncode))
            if done.stdout != expected:
                failures.append("%s: output %r, expected %r" % (name, done.stdout, expected))
            if done.stderr:
                failures.append("%s: standard error %r" % (name, done.stderr))
            if os.listdir(tree) != ["photo.jpg"]:
                failures.append("%s: left %s" % (name, sorted(os.listdir(tree))))
            if seconds >= ANSWER_LIMIT_S:
                failures.append("%s: took %.2f s" % (name, seconds))

        ignored = [["--bogus"], ["x", "--help"]] + ([] if args.windows else [["/?"]])
        for number, arguments in enumerate(ignored):
            tree = fresh_tree(scratch, "scan%d" % number)
            with open(os.devnull, "rb") as nothing:
                done, seconds = run(program + arguments, tree, nothing)
            name = " ".join(arguments)
            log = os.path.join(tree, "Direvive.log")
            if done.returncode != 0:
                failures.append("%s: exit status %d" % (name, done.returncode))
            if b"Bare filenames (y/n): " not in done.stdout or b"1 disguised executables found" not in done.stdout:
                failures.append("%s: no scan in %r" % (name, done.stdout))
            if not os.path.exists(log) or not open(log, "rb").read().endswith(b"photo.jpg\r\n"):
                failures.append("%s: the find is not in the log" % name)
            if seconds < CLOSING_PAUSE_S:
                failures.append("%s: ended after %.2f s, before the closing pause" % (name, seconds))

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        sys.exit(1)
    print("command line: %d answers and %d ignored arguments as expected" % (len(answers), len(ignored)))


if __name__ == "__main__":
    main()
