#!/usr/bin/env python3
"""End-to-end tests of direvive.exe under Wine.

Each test builds its own tree in a scratch directory, runs the real .exe in
it and compares raw bytes: the redirected screen, the finding log in the
ANSI code page, and (in tmux, where Wine gives the program a real console)
the prompt, the answer key and the colours.

Usage: wine_e2e.py --exe path/to/direvive.exe [--emulator wine] [unittest args]
WINEPREFIX should name a prefix with its wineserver and services already up
(the "wine" test fixture of the cross build sees to that).
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

EXE = None
EMULATOR = "wine"

TAGLINE = b"Disguised executable finder  -  scans every file below the current directory"
SCAN_TIMEOUT_S = 120
LOG_NAME = "Direvive.log"
# Wine under a UTF-8 locale reads Unix file names as UTF-8 and makes the
# ANSI code page Windows-1252.
ANSI_CODE_PAGE = "cp1252"


def wine_env():
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env["LC_ALL"] = "C.UTF-8"
    env.pop("DISPLAY", None)
    return env


def windows_path(unix_path):
    """The path as the .exe sees it: Wine maps "/" to drive Z:."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def ansi(text):
    return text.encode(ANSI_CODE_PAGE, errors="replace")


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


def write_sparse_finds(directory, names):
    """Many smallest candidates that begin with "MZ", cheap to make: the
    rest of each file is a hole."""
    for name in names:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(b"MZ")
            f.truncate(20013)


def screen_pattern(finds, files, executables, dlls):
    """The redirected screen of a run, as a regex over bytes: everything is
    exact but the elapsed time. `finds` are (kind, shown path) in order."""
    parts = [
        re.escape(b"\r\nDirevive v1.11\r\n" + TAGLINE + b"\r\n\r\n"),
        re.escape(b"Bare filenames (y/n): \r\n\r\nLoading file table... OK\r\n\r\n"),
    ]
    for kind, shown in finds:
        parts.append(re.escape(b"\r" + kind.encode() + b": " + ansi(shown) + b"\r\n"))
    parts.append(re.escape(b"\r   \r\n\r\n " + str(files).encode() + b" files inspected in "))
    parts.append(rb"\d+\.\d\d")
    parts.append(re.escape(
        b" sec.\r\n " + str(executables).encode() + b" disguised executables found ("
        + str(executables - dlls).encode() + b" EXEs and " + str(dlls).encode() + b" DLLs)\r\n"))
    return re.compile(b"".join(parts), re.DOTALL)


class WineCase(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="direvive-wine-")
        self.addCleanup(shutil.rmtree, self.tree, ignore_errors=True)

    def start(self, cwd=None, stdout=subprocess.PIPE):
        return subprocess.Popen([EMULATOR, EXE], cwd=cwd or self.tree, env=wine_env(),
                                stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE)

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
        return out

    def run_scan(self, answer=b"n", cwd=None):
        return self.finish(self.start(cwd), answer)

    def read_log(self):
        with open(os.path.join(self.tree, LOG_NAME), "rb") as f:
            return f.read()

    def assert_screen(self, out, finds, files, executables, dlls):
        pattern = screen_pattern(finds, files, executables, dlls)
        self.assertIsNotNone(pattern.fullmatch(out), f"screen differs:\n{out!r}")


class RedirectedRun(WineCase):
    def test_screen_and_log_bytes_in_windows_form(self):
        root = self.tree
        write_file(os.path.join(root, "holiday.jpg"), executable_bytes())
        write_file(os.path.join(root, "notes.txt"), b"x" * 30000)
        write_file(os.path.join(root, "small.jpg"), executable_bytes(size=20012))
        write_file(os.path.join(root, "real.EXE"), executable_bytes())
        write_file(os.path.join(root, "sub", "lib.dat"), executable_bytes(dll=True))
        # Sizes at the upper bound, and one past 4 GiB whose low 32 bits
        # alone would make it a candidate. Sparse, so cheap.
        for name, size in (("largest.iso", 16777215), ("too-large.iso", 16777216), ("huge.vhd", (1 << 32) + 30000)):
            write_file(os.path.join(root, "sub", "deeper", name), b"MZ")
            os.truncate(os.path.join(root, "sub", "deeper", name), size)
        exe = windows_path(os.path.join(root, "holiday.jpg"))
        dll = windows_path(os.path.join(root, "sub", "lib.dat"))
        largest = windows_path(os.path.join(root, "sub", "deeper", "largest.iso"))

        out = self.run_scan(b"n")
        # Nine files: the eight above and the log, which exists before the walk.
        self.assert_screen(out, [("EXE", exe), ("DLL", dll), ("EXE", largest)], files=9, executables=3, dlls=1)
        records = f"EXE: {exe}\r\nDLL: {dll}\r\nEXE: {largest}\r\n"
        self.assertEqual(self.read_log(), ansi(records))

        # Any other answer shows bare names; the log still gets full paths,
        # after the first run's records.
        out = self.run_scan(b"N")
        self.assert_screen(out, [("EXE", "holiday.jpg"), ("DLL", "lib.dat"), ("EXE", "largest.iso")],
                           files=9, executables=3, dlls=1)
        self.assertEqual(self.read_log(), ansi(records * 2))

    def test_empty_input_answers_bare_names(self):
        write_file(os.path.join(self.tree, "a.bin"), executable_bytes())
        out = self.run_scan(b"")
        self.assert_screen(out, [("EXE", "a.bin")], files=2, executables=1, dlls=0)

    def test_names_inside_and_outside_the_ansi_code_page(self):
        names = ["café.jpg", "отчёт.doc", "报告.pdf"]
        for name in names:
            write_file(os.path.join(self.tree, name), executable_bytes())
        out = self.run_scan(b"n")
        # Enumeration order is the file system's: compare the finds sorted.
        finds = sorted(line for line in out.split(b"\r\n") if line.startswith(b"\rEXE: "))
        expected = sorted(b"\rEXE: " + ansi(windows_path(os.path.join(self.tree, n))) for n in names)
        self.assertEqual(finds, expected)
        self.assertIn(b" 3 disguised executables found (3 EXEs and 0 DLLs)\r\n", out)
        # In the code page: "é" is one byte, what it cannot hold is "?".
        log = self.read_log()
        self.assertIn(b"caf\xe9.jpg\r\n", log)
        self.assertIn(b"\\?????.doc\r\n", log)
        self.assertIn(b"\\??.pdf\r\n", log)
        self.assertEqual(len(log.split(b"\r\n")), 4)

    def test_executable_below_the_classic_path_limit(self):
        deep = os.path.join(self.tree, *[f"level{i}_" + "d" * 40 for i in range(6)])
        target = os.path.join(deep, "hidden.jpg")
        write_file(target, executable_bytes(dll=True))
        shown = windows_path(target)
        self.assertGreater(len(shown), 260)
        out = self.run_scan(b"n")
        self.assert_screen(out, [("DLL", shown)], files=2, executables=1, dlls=1)
        self.assertEqual(self.read_log(), ansi(f"DLL: {shown}\r\n"))


class HeldLog(WineCase):
    def test_probe_reads_the_log_it_holds_through_its_own_handle(self):
        # An old log large enough to be a candidate: held with share mode 0,
        # it cannot be opened again, so only its own handle lets the probe
        # read it (an MZ log is refused, see hiding_e2e.py).
        old = b"EXE: old record\r\n" * 1600
        write_file(os.path.join(self.tree, LOG_NAME), old)
        write_file(os.path.join(self.tree, "x.dat"), executable_bytes())
        out, err = self.start().communicate(b"y", timeout=SCAN_TIMEOUT_S)
        self.assert_screen(out, [("EXE", "x.dat")], files=2, executables=1, dlls=0)
        self.assertEqual(err, b"", "the log counted as a file that could not be read")
        self.assertEqual(self.read_log(), old + ansi(f"EXE: {windows_path(os.path.join(self.tree, 'x.dat'))}\r\n"))

    def test_second_copy_runs_without_a_log(self):
        # Enough finds with long names that the first copy's report lines
        # overflow a pipe nobody reads: it stays mid-scan, log open.
        count = 1000
        write_sparse_finds(self.tree, (f"{i:04d}_" + "n" * 80 + ".bin" for i in range(count)))
        first = self.start()
        log_path = os.path.join(self.tree, LOG_NAME)
        first.stdin.write(b"n")
        first.stdin.close()
        self.addCleanup(lambda: first.poll() is None and first.kill())
        deadline = time.monotonic() + SCAN_TIMEOUT_S
        # The log is written in 4096-byte batches: once it grows, the first
        # copy holds it and is scanning.
        while not (os.path.exists(log_path) and os.path.getsize(log_path) > 0):
            if first.poll() is not None or time.monotonic() > deadline:
                first.kill()
                self.fail("the first copy never wrote its log")
            time.sleep(0.05)
        self.assertIsNone(first.poll(), "the first copy ended before the second started")

        second_out = self.run_scan(b"y")
        # The second copy finds the same files and nothing in the held log.
        self.assertIn(f" {count} disguised executables found ({count} EXEs and 0 DLLs)\r\n".encode(), second_out)
        self.assertIn(f" {count + 1} files inspected in ".encode(), second_out)

        first_out = first.stdout.read()
        err = first.stderr.read()
        first.stdout.close()
        first.stderr.close()
        self.assertEqual(first.wait(timeout=SCAN_TIMEOUT_S), 0, f"first copy failed: {err!r}")
        self.assertIn(f" {count} disguised executables found".encode(), first_out)
        # The log holds the first copy's records once: nothing from the second.
        records = self.read_log().split(b"\r\n")
        self.assertEqual(records[-1], b"")
        self.assertEqual(len(records) - 1, count)
        self.assertEqual(len(set(records[:-1])), count)


class Tmux:
    """A private tmux server (its own socket) with one pane running the .exe
    on a Wine console."""

    def __init__(self, cwd):
        self.socket = f"direvive-wine-e2e-{os.getpid()}"
        self.prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        command = " ".join([
            "env", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "LC_ALL=C.UTF-8",
            f"WINEPREFIX={shlex.quote(self.prefix)}",
            shlex.quote(EMULATOR), shlex.quote(EXE), "; echo DIREVIVE-EXIT-$?; sleep 600"])
        self.tmux("new-session", "-d", "-x", "160", "-y", "50", "-c", cwd, command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True).stdout

    def capture(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else [])).decode("utf-8", "replace")

    def wait_for(self, text, timeout=SCAN_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.capture()
            if text in screen:
                return screen
            time.sleep(0.1)
        raise AssertionError(f"{text!r} never appeared on the console:\n{self.capture()}")

    def pane_pid(self):
        return int(self.tmux("display-message", "-p", "#{pane_pid}").decode().strip())

    def close(self):
        path = self.tmux("display-message", "-p", "#{socket_path}").decode().strip()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        if path.endswith(self.socket) and os.path.exists(path):
            os.unlink(path)


def cpu_seconds_below(pid):
    """User + system CPU time of a process and all its descendants."""
    ticks = os.sysconf("SC_CLK_TCK")
    children, times = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
        times[int(entry)] = (int(fields[11]) + int(fields[12])) / ticks
    total, todo = 0.0, [pid]
    while todo:
        current = todo.pop()
        total += times.get(current, 0.0)
        todo.extend(children.get(current, []))
    return total


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def line_colours(screen):
    """For each line of a `capture-pane -e` screen: its text and the
    (foreground, background) SGR codes in force at its first character;
    None stands for the terminal's default."""
    fg = bg = None
    result = []
    for raw in screen.split("\n"):
        first = None
        position = 0
        for match in SGR.finditer(raw):
            if first is None and raw[position:match.start()].strip():
                first = (fg, bg)
            params = [int(p) if p else 0 for p in match.group(1).split(";")]
            i = 0
            while i < len(params):
                p = params[i]
                if p == 0:
                    fg = bg = None
                elif 30 <= p <= 37 or 90 <= p <= 97:
                    fg = p
                elif p == 39:
                    fg = None
                elif 40 <= p <= 47 or 100 <= p <= 107:
                    bg = p
                elif p == 49:
                    bg = None
                elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                    if p == 38:
                        fg = ("256", params[i + 2])
                    else:
                        bg = ("256", params[i + 2])
                    i += 2
                i += 1
            position = match.end()
        if first is None:
            first = (fg, bg)
        result.append((SGR.sub("", raw), first))
    return result


BLACK_BACKGROUNDS = {None, 40, ("256", 0)}
LIGHT_GREY_FOREGROUNDS = {None, 37, ("256", 7)}
BRIGHT_WHITE_FOREGROUNDS = {97, ("256", 15)}


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class ConsoleRun(WineCase):
    def test_prompt_waits_quietly_and_exe_lines_are_bright_white(self):
        write_file(os.path.join(self.tree, "a.jpg"), executable_bytes())
        write_file(os.path.join(self.tree, "sub", "b.bin"), executable_bytes(dll=True))
        write_file(os.path.join(self.tree, "sub", "файл.doc"), executable_bytes())
        session = Tmux(self.tree)
        self.addCleanup(session.close)

        session.wait_for("Bare filenames (y/n):")
        time.sleep(1.0)  # let Wine's start-up work settle
        pid = session.pane_pid()
        before = cpu_seconds_below(pid)
        time.sleep(3.0)
        waited = cpu_seconds_below(pid) - before
        # A poll that spins shares a CPU with the wineserver it calls, whose
        # time is not counted here (Wine's own services keep it busy too):
        # about a quarter of a second per second for the program alone.
        self.assertLess(waited, 0.3, f"the prompt used {waited:.2f} s of CPU in 3 s of waiting")
        self.assertNotIn("Loading file table", session.capture(), "the prompt did not wait for a key")

        session.tmux("send-keys", "-l", "n")
        session.wait_for("DIREVIVE-EXIT-0")
        lines = line_colours(session.capture(escapes=True))
        texts = [text.rstrip() for text, _ in lines]

        exe = windows_path(os.path.join(self.tree, "a.jpg"))
        other = windows_path(os.path.join(self.tree, "sub", "файл.doc"))
        dll = windows_path(os.path.join(self.tree, "sub", "b.bin"))
        # "n" answered with full paths; on the console names outside the ANSI
        # code page show as they are.
        for shown in (f"EXE: {exe}", f"EXE: {other}", f"DLL: {dll}"):
            self.assertIn(shown, texts)
        for text, (fg, bg) in lines:
            if text.startswith("EXE: "):
                self.assertIn(fg, BRIGHT_WHITE_FOREGROUNDS, f"EXE line not bright white: {text!r}")
                self.assertIn(bg, BLACK_BACKGROUNDS, f"EXE line not on black: {text!r}")
        # After the finds the colour is 7 on 0: the DLL line (printed after an
        # EXE line) and the summary.
        after = [entry for entry in lines if entry[0].startswith(("DLL: ", " 3 disguised", " 4 files"))]
        self.assertEqual(len(after), 3, texts)
        for text, (fg, bg) in after:
            self.assertIn(fg, LIGHT_GREY_FOREGROUNDS, f"not light grey: {text!r}")
            self.assertIn(bg, BLACK_BACKGROUNDS, f"not on black: {text!r}")


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class InterruptedRun(WineCase):
    def test_ctrl_c_mid_scan_leaves_every_shown_find_in_the_log(self):
        # Thousands of finds keep the walk busy on the console for seconds.
        write_sparse_finds(self.tree, (f"f{i:04d}.jpg" for i in range(5000)))
        session = Tmux(self.tree)
        self.addCleanup(session.close)
        session.wait_for("Bare filenames (y/n):")
        session.tmux("send-keys", "-l", "n")
        session.wait_for("EXE: ")
        session.tmux("send-keys", "C-c")
        screen = session.wait_for("DIREVIVE-EXIT-")
        self.assertNotIn("disguised executables found", screen, "Ctrl+C came too late to interrupt the scan")

        shown = [line.rstrip() for line in screen.split("\n") if line.startswith("EXE: ")]
        self.assertTrue(shown)
        # Records are whole and in table order (the names sort like it).
        records = self.read_log().split(b"\r\n")
        self.assertEqual(records[-1], b"", "the log ends in a torn record")
        records = [r.decode(ANSI_CODE_PAGE) for r in records[:-1]]
        self.assertEqual(records, sorted(records))
        # Less than a buffer's worth waited when Ctrl+C came: without the
        # clean-up the last finds would be missing. Nor is there a record
        # for a line that never got out.
        self.assertIn(shown[-1], records, "a find shown on the console is not in the log")
        self.assertEqual(records[-1], shown[-1], "the log holds a find that was never shown")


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
