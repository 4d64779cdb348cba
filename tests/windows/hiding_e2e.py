#!/usr/bin/env python3
"""Nothing hides, nothing is forged: end-to-end runs of direvive.exe under Wine.

Names the system would rewrite without the "\\\\?\\" prefix, a file another
process writes to, names the ANSI code page lacks, refused logs, what a run
could not read, and names that would act on a console (in tmux, where Wine
gives the program a real console). Self-contained: the few helpers it needs
are here.

Usage: hiding_e2e.py --exe path/to/direvive.exe [--emulator wine] [unittest args]
WINEPREFIX should name a prefix with its wineserver and services already up
(the "wine" test fixture of the cross build sees to that).
"""

import argparse
import fcntl
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

EXE = None
EMULATOR = "wine"
SCAN_TIMEOUT_S = 120
LOG_NAME = "Direvive.log"
NOTICE_END = b"; finds are shown but not logged\r\n"


def wine_env():
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # Wine then reads Unix names as UTF-8 and makes the ANSI code page 1252.
    env["LC_ALL"] = "C.UTF-8"
    env.pop("DISPLAY", None)
    return env


def windows_path(unix_path):
    """The path as the .exe sees it: Wine maps "/" to drive Z:."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def executable_bytes(size=30000, dll=False):
    """A disguised PE image for i386: "MZ", the Machine field at offset 132,
    and the high byte of Characteristics 19 bytes on (0x21 marks a DLL)."""
    block = bytearray(size)
    block[0:2] = b"MZ"
    block[132:134] = b"\x4c\x01"
    block[151] = 0x21 if dll else 0x01
    return bytes(block)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def finds(out):
    """The report lines of a redirected screen, sorted: the file system
    decides the order within a directory."""
    return sorted(line[1:] for line in out.split(b"\r\n") if line.startswith((b"\rEXE: ", b"\rDLL: ")))


def records(log):
    lines = log.split(b"\r\n")
    assert lines[-1] == b"", f"the log ends in a torn record: {log[-80:]!r}"
    return sorted(lines[:-1])


def opened_by_any_process(path):
    """Whether some process holds `path` open: Wine keeps a Unix descriptor
    for every file a Windows process has open."""
    target = os.path.realpath(path)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return True
        except OSError:
            continue
    return False


def wait_until(condition, what, timeout=SCAN_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(0.05)


class HidingCase(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="direvive-hiding-")
        self.addCleanup(shutil.rmtree, self.tree, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def start(self):
        return subprocess.Popen([EMULATOR, EXE], cwd=self.tree, env=wine_env(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, process, answer=b"n"):
        """Answers the prompt and waits: a hang and a crash fail as such."""
        try:
            out, err = process.communicate(answer, timeout=SCAN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail(f"direvive.exe hung: no exit within {SCAN_TIMEOUT_S} s")
        self.assertEqual(process.returncode, 0,
                         f"direvive.exe crashed or failed (exit status {process.returncode}); stderr: {err!r}")
        return out, err

    def scan(self, answer=b"n"):
        return self.finish(self.start(), answer)

    def log(self):
        with open(self.path(LOG_NAME), "rb") as f:
            return f.read()

    def shown(self, kind, *parts):
        return f"{kind}: {windows_path(self.path(*parts))}".encode("cp1252")


class NamesTheSystemWouldRewrite(HidingCase):
    def test_trailing_dots_spaces_and_device_names_are_found_as_themselves(self):
        # Wine maps these Unix names to the same Windows names; without the
        # prefix "b.jpg." and "b.jpg " open their neighbour "b.jpg", "a.jpg."
        # and "con.jpg" open nothing, and "dotdir." is not listed at all.
        tree = {
            ("b.jpg",): executable_bytes(),
            ("b.jpg.",): executable_bytes(dll=True),
            ("b.jpg ",): executable_bytes(dll=True),
            ("a.jpg.",): executable_bytes(),
            ("con.jpg",): executable_bytes(),
            ("nul",): executable_bytes(),
            ("COM1.dat",): executable_bytes(dll=True),
            ("dotdir.", "inner.jpg"): executable_bytes(),
        }
        for parts, data in tree.items():
            write_file(self.path(*parts), data)
        out, err = self.scan()
        expected = sorted(self.shown("DLL" if data[151] == 0x21 else "EXE", *parts) for parts, data in tree.items())
        self.assertEqual(finds(out), expected)
        self.assertIn(b" 9 files inspected in ", out)
        self.assertIn(b" 8 disguised executables found (5 EXEs and 3 DLLs)\r\n", out)
        self.assertEqual(records(self.log()), expected)
        self.assertEqual(err, b"")


class HeldFiles(HidingCase):
    def test_a_file_another_process_writes_to_is_read(self):
        write_file(self.path("held.jpg"), executable_bytes())
        # cmd's append redirection holds the file for writing, sharing
        # reading, for as long as ping runs.
        holder = subprocess.Popen([EMULATOR, "cmd", "/c", "ping -n 20 127.0.0.1 >> held.jpg"], cwd=self.tree,
                                  env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait, SCAN_TIMEOUT_S)
        wait_until(lambda: opened_by_any_process(self.path("held.jpg")) or holder.poll() is not None,
                   "the holder opening held.jpg")
        out, err = self.scan()
        if holder.poll() is not None:
            self.skipTest("Wine's ping ended before the scan: held.jpg was not held")
        self.assertEqual(finds(out), [self.shown("EXE", "held.jpg")])
        self.assertEqual(err, b"")

    def test_another_runs_log_held_with_share_mode_0_is_counted_as_not_read(self):
        # The first copy stops mid-scan on a full pipe, its log open; the
        # old log is large enough to be a candidate.
        write_file(self.path(LOG_NAME), b"x" * 25000)
        for i in range(300):
            write_file(self.path("sub", f"{i:03d}.bin"), executable_bytes(size=20013))
        first = self.start()
        self.addCleanup(lambda: first.poll() is None and first.kill())
        fcntl.fcntl(first.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        first.stdin.write(b"n")
        first.stdin.close()
        first.stdin = None
        seen = b""
        while b"Loading file table... " not in seen:
            chunk = os.read(first.stdout.fileno(), 64)
            self.assertTrue(chunk, "the first copy ended before it opened its log")
            seen += chunk

        out, err = self.scan()
        self.assertEqual(err, b"direvive: Direvive.log not kept (held by another run)" + NOTICE_END +
                         b"direvive: 0 directories could not be listed and 1 files could not be read;"
                         b" finds among them are not reported\r\n")
        self.assertIn(b" 300 disguised executables found (300 EXEs and 0 DLLs)\r\n", out)

        rest, first_err = first.communicate(timeout=SCAN_TIMEOUT_S)
        self.assertEqual(first.returncode, 0, first_err)
        self.assertEqual(first_err, b"", "the first copy read its own log through its handle")
        self.assertEqual(len(records(self.log()[25000:])), 300)

    @unittest.skipIf(os.geteuid() == 0, "as root Wine reads a directory whatever its permissions")
    def test_an_unreadable_directory_is_counted(self):
        write_file(self.path("closed", "a.jpg"), executable_bytes())
        os.chmod(self.path("closed"), 0)
        self.addCleanup(os.chmod, self.path("closed"), 0o755)
        _, err = self.scan()
        self.assertEqual(err, b"direvive: 1 directories could not be listed and 0 files could not be read;"
                              b" finds among them are not reported\r\n")


class AnsiCodePage(HidingCase):
    def test_what_the_code_page_lacks_is_a_question_mark_not_a_look_alike(self):
        for name in ("café.jpg", "ｅｖｉｌ.jpg", "Ωmega.jpg"):
            write_file(self.path(name), executable_bytes())
        out, _ = self.scan()
        log = self.log()
        if windows_path(self.path("café.jpg")).encode("cp1252") + b"\r\n" not in log:
            self.skipTest("the ANSI code page of this Wine prefix is not 1252")
        prefix = windows_path(self.tree).encode("cp1252") + b"\\"
        expected = sorted(b"EXE: " + prefix + name for name in (b"caf\xe9.jpg", b"????.jpg", b"?mega.jpg"))
        self.assertEqual(records(log), expected)
        self.assertEqual(finds(out), expected)


class RefusedLog(HidingCase):
    def test_a_hard_linked_log_is_not_written(self):
        write_file(self.path(LOG_NAME), b"old records\r\n")
        os.link(self.path(LOG_NAME), self.path("elsewhere.txt"))
        write_file(self.path("x.dat"), executable_bytes())
        out, err = self.scan()
        self.assertEqual(err, b"direvive: Direvive.log not kept (has other hard links)" + NOTICE_END)
        self.assertEqual(finds(out), [self.shown("EXE", "x.dat")])
        self.assertEqual(self.log(), b"old records\r\n")

    def test_an_executable_under_the_logs_name_is_reported_not_written(self):
        planted = executable_bytes(dll=True)
        write_file(self.path(LOG_NAME), planted)
        write_file(self.path("x.dat"), executable_bytes())
        out, err = self.scan()
        self.assertEqual(err, b"direvive: Direvive.log not kept (begins like an executable)" + NOTICE_END)
        self.assertEqual(finds(out), sorted([self.shown("EXE", "x.dat"), self.shown("DLL", LOG_NAME)]))
        self.assertEqual(self.log(), planted)


class Tmux:
    """A private tmux server (its own socket) with one pane running the .exe
    on a Wine console."""

    def __init__(self, cwd):
        self.socket = f"direvive-hiding-e2e-{os.getpid()}"
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        command = " ".join([
            "env", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "LC_ALL=C.UTF-8",
            f"WINEPREFIX={shlex.quote(prefix)}",
            shlex.quote(EMULATOR), shlex.quote(EXE), "; echo DIREVIVE-EXIT-$?; sleep 600"])
        self.tmux("new-session", "-d", "-x", "200", "-y", "50", "-c", cwd, command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True).stdout

    def capture(self):
        return self.tmux("capture-pane", "-p").decode("utf-8", "replace")

    def wait_for(self, text, timeout=SCAN_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.capture()
            if text in screen:
                return screen
            time.sleep(0.1)
        raise AssertionError(f"{text!r} never appeared on the console:\n{self.capture()}")

    def close(self):
        path = self.tmux("display-message", "-p", "#{socket_path}").decode().strip()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        if path.endswith(self.socket) and os.path.exists(path):
            os.unlink(path)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class ConsoleNames(HidingCase):
    def test_names_that_would_act_on_the_console_show_escaped(self):
        # Wine lists names with C0 controls (ESC, BEL, CR) but opens none of
        # them (invalid name), so they are never reported: counted as not
        # read. A C1 control and a bidirectional override are opened.
        names = {
            "c1\u0085x.jpg": "c1\\xC2\\x85x.jpg",
            "rlo\u202egpj.bin": "rlo\\xE2\\x80\\xAEgpj.bin",
            "Кириллица.jpg": "Кириллица.jpg",
        }
        for name in list(names) + ["esc\x1b[31mred.jpg", "bel\x07.jpg", "cr\rfake.jpg"]:
            write_file(self.path(name), executable_bytes())
        session = Tmux(self.tree)
        self.addCleanup(session.close)
        session.wait_for("Bare filenames (y/n):")
        session.tmux("send-keys", "-l", "y")
        screen = session.wait_for("DIREVIVE-EXIT-0")
        shown = sorted(line.rstrip() for line in screen.split("\n") if line.startswith("EXE: "))
        self.assertEqual(shown, sorted(f"EXE: {escaped}" for escaped in names.values()))
        self.assertIn("0 directories could not be listed and 3 files could not be read", screen)
        # Redirected, the log keeps the names' own characters (in the code
        # page, where it has them).
        self.assertEqual(records(self.log()), sorted(
            b"EXE: " + windows_path(self.path(name)).encode("cp1252", errors="replace") for name in names))


def main():
    global EXE, EMULATOR
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--emulator", default="wine")
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    EMULATOR = args.emulator
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
