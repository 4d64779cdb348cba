#!/usr/bin/env python3
"""End-to-end cases of direvive.exe under Wine (--emulator wine): what only
the Windows build does. Each case builds its own tree, runs the real .exe
in it and compares raw bytes against the model in its Windows form (drive
Z:, backslashes, the ANSI code page): the redirected screen and the log;
on a Wine console inside tmux, the prompt, the answer key and the colours.
WINEPREFIX should name a prefix whose wineserver and services are up (the
"wine" test fixture of the cross build sees to that).
"""

import contextlib
import os
import shutil
import time

from support.errors import Hang, Skip, check
from support.harness import case, main
import support.model
from support.model import (DLL, EXE, LOG_NAME, CAND, WINDOWS, expect_bytes, expect_clean_exit, finds, log_bytes,
                           not_kept, parse_log, screen, shown, shown_finds)
from support.pe import DLL_I386, EXE_I386
from support.process import TIMEOUT, Stalled, run, wait_until
from support.scratch import read_file
from support.wine import (BLACK_BACKGROUNDS, BRIGHT_WHITE_FOREGROUNDS, LIGHT_GREY_FOREGROUNDS, Console,
                          cpu_seconds_below, line_colours, quiet_wine)

quiet_wine()
# Standard error keeps CR LF on Windows.
support.model.ERROR_LINE_END = b"\r\n"


def expect_run(what, tree, result, full_paths=True, log=None):
    """Exit 0, nothing on standard error, and the screen and log the model
    gives in the Windows form (the log as given when it holds more)."""
    table = tree.table()
    expect_clean_exit(what, result)
    screen(table, full_paths, WINDOWS).expect(f"{what}: screen", result.stdout)
    expect_bytes(f"{what}: log", read_file(tree.path(LOG_NAME)),
                 log if log is not None else log_bytes(finds(table), WINDOWS))
    return table


def no_console():
    if not shutil.which("tmux"):
        raise Skip("tmux is not installed")


@case
def screen_and_log_in_windows_form(t):
    """Paths as Windows shows them, the size window at its upper bound and
    past 4 GiB (whose low 32 bits alone would make a candidate); "n" gives
    full paths; any other answer bare names, while the log still gets full
    paths, after the first run's records."""
    tree = t.tree("tree")
    tree.put(b"holiday.jpg", EXE_I386, role=EXE)
    tree.put(b"notes.txt", b"x" * 30000, role=CAND)
    tree.put(b"small.jpg", EXE_I386[:20012])
    tree.put(b"real.EXE", EXE_I386)
    tree.put(b"sub/lib.dat", DLL_I386, role=DLL)
    tree.put(b"sub/deeper/largest.iso", b"MZ", size=16777215, role=EXE)
    tree.put(b"sub/deeper/too-large.iso", b"MZ", size=16777216)
    tree.put(b"sub/deeper/huge.vhd", b"MZ", size=(1 << 32) + 30000)
    table = expect_run("answer n", tree, t.run(tree.root, b"n", timeout=TIMEOUT.wine_run))
    check(len(table) == 9, f"{len(table)} files in the table, expected the eight and the log")
    records = log_bytes(finds(table), WINDOWS)
    expect_run("answer N", tree, t.run(tree.root, b"N", timeout=TIMEOUT.wine_run), full_paths=False,
               log=records * 2)


@case
def empty_input_answers_bare_names(t):
    tree = t.tree("tree")
    tree.put(b"a.bin", EXE_I386, role=EXE)
    expect_run("empty input", tree, t.run(tree.root, b"", timeout=TIMEOUT.wine_run), full_paths=False)


@case
def names_inside_and_outside_the_code_page(t):
    """On redirected output and in the log, names are in the ANSI code page:
    "é" is one byte, what the code page cannot hold is "?", never a
    look-alike."""
    tree = t.tree("tree")
    for name in ("café.jpg", "отчёт.doc", "报告.pdf"):
        tree.put(name.encode(), EXE_I386, role=EXE)
    result = t.run(tree.root, b"n", timeout=TIMEOUT.wine_run)
    table = tree.table()
    expect_clean_exit("run", result)
    # Enumeration order is Wine's: compare the finds sorted.
    check(sorted(shown_finds(result.stdout)) == sorted(shown(finds(table), True, WINDOWS)),
          f"report lines {shown_finds(result.stdout)!r}")
    check(b" 3 disguised executables found (3 EXEs and 0 DLLs)\r\n" in result.stdout, "summary")
    records, tail = parse_log(read_file(tree.path(LOG_NAME)))
    check(not tail and sorted(records) == sorted(shown(finds(table), True, WINDOWS)), f"log {records!r}")
    names = sorted(path.rsplit(b"\\", 1)[1] for _, path in records)
    check(names == [b"??.pdf", b"?????.doc", b"caf\xe9.jpg"], f"names in the log {names!r}")


@case
def below_the_classic_path_limit(t):
    """A find whose path is longer than 260 characters."""
    tree = t.tree("tree")
    deep = b"/".join(b"level%d_" % i + b"d" * 40 for i in range(6))
    tree.put(deep + b"/hidden.jpg", DLL_I386, role=DLL)
    check(len(WINDOWS.full(tree.path(deep + b"/hidden.jpg"))) > 260, "setup: the path is not long enough")
    expect_run("run", tree, t.run(tree.root, b"n", timeout=TIMEOUT.wine_run))


def free_drive():
    """A drive letter no other run of the prefix uses: its link in
    dosdevices is made by the caller."""
    devices = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "dosdevices")
    for letter in "qrstuvwxy":
        if not os.path.lexists(os.path.join(devices, letter + ":")):
            return letter.upper(), os.path.join(devices, letter + ":")
    raise Skip("no drive letter free in the Wine prefix")


@case
def a_folder_named_on_a_raw_command_line_is_that_folder(t):
    """The command line as Explorer or cmd hands it over, not rebuilt from
    an argument list: each argument names exactly one folder, which gets
    the log and whose finds alone are shown, never its neighbour or the
    current folder. A final quote is the backslash it stands for ("Q:\\"
    arrives as Q:", where Q: alone is the current folder of drive Q); a last
    name ending in a dot or a space, or a device's name, is that folder; a
    start folder of more than 260 characters is scanned and named in full.
    Every name is kept as typed, not the last alone ("dd.\\inner")."""
    tree = t.tree("tree")
    long_folder = b"/".join(b"level%d_" % i + b"d" * 40 for i in range(6))
    folders = [b"", b"work", b"work/sub", b"work/aux", b"dd.", b"dd", b"dd./inner", b"dd/inner", b"sp ", b"sp",
               long_folder]
    for folder in folders:
        tree.put((folder + b"/" if folder else b"") + b"x.jpg", EXE_I386, role=EXE)
    letter, device = free_drive()
    os.symlink(tree.root, device)
    try:
        drive_path = letter + ":\\" + os.fsdecode(long_folder).replace("/", "\\")
        check(len(drive_path) > 260, "setup: the long folder is not long enough")
        exe = WINDOWS.full(os.fsencode(t.binary))
        launcher = os.path.join(os.path.dirname(t.binary), "raw_command_line.exe")
        cases = [
            (f'"{letter}:\\"', b""),
            (f'"{letter}:\\work\\sub\\"', b"work/sub"),
            (f'"{letter}:\\dd."', b"dd."),
            (f"{letter}:\\dd.", b"dd."),
            (f'"{letter}:\\sp "', b"sp "),
            (f'"{letter}:\\dd.\\inner"', b"dd./inner"),
            ("aux", b"work/aux"),
            ("..", b""),
            ("sub", b"work/sub"),
            (f'"{drive_path}"', long_folder),
        ]
        environment = dict(os.environ, DIREVIVE_DRIVE_FOLDERS=f"{letter}:\\work")
        failures = []
        for argument, expected in cases:
            for folder in folders:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(tree.path(folder), LOG_NAME))
            environment["DIREVIVE_RAW_COMMAND_LINE"] = f'"{exe}" {argument}'
            result = run(t.command[:-1] + [launcher], tree.path(b"work"), b"n", timeout=TIMEOUT.wine_run,
                         env=environment)
            logged = [folder for folder in folders if os.path.exists(os.path.join(tree.path(folder), LOG_NAME))]
            below = [folder for folder in folders if not expected or folder == expected or
                     folder.startswith(expected + b"/")]
            wanted = sorted(b"EXE: " + (letter + ":\\" + os.fsdecode(folder + b"/" if folder else b"")
                                        .replace("/", "\\") + "x.jpg").encode() for folder in below)
            records = sorted(line for line in read_file(os.path.join(tree.path(expected), LOG_NAME))
                             .split(b"\r\n") if line) if expected in logged else []
            if result.status != 0 or result.stderr or logged != [expected] or records != wanted:
                failures.append(f"{argument}: status {result.status}, stderr {result.stderr[-200:]!r}, "
                                f"logs in {logged!r}, records {records!r}, expected in {expected!r}: {wanted!r}")
        check(not failures, "\n".join(failures))
    finally:
        os.unlink(device)


@case
def held_log_is_read_through_its_own_handle(t):
    """An old log of plain records, large enough to be a candidate: the run
    holds it with share mode 0 and reads its first bytes through its own
    handle, so the log counts as inspected, is no find, and is not counted
    as a file not read."""
    tree = t.tree("tree")
    old = b"EXE: old record\r\n" * 1600
    tree.put(LOG_NAME, old, role=CAND)
    tree.put(b"x.dat", EXE_I386, role=EXE)
    table = expect_run("run", tree, t.run(tree.root, b"y", timeout=TIMEOUT.wine_run), full_paths=False,
                       log=old + log_bytes([(EXE, tree.path(b"x.dat"))], WINDOWS))
    check(len(table) == 2, f"{len(table)} files in the table, expected the log and x.dat")


@case
def second_copy_runs_without_a_log(t):
    """A second copy while the first holds the log: it shows every find,
    logs nothing and says so; the log holds the first copy's records once."""
    count = 1000
    tree = t.tree("tree")
    tree.put_many(b"", [(b"%04d_" % i) + b"n" * 80 + b".bin" for i in range(count)], b"MZ", size=20013, role=EXE)
    log = tree.path(LOG_NAME)
    # Its output unread, the first copy stops mid-scan with its log open
    # and still small (no candidate).
    with Stalled(t.command, tree.root, b"n", b"Loading file table... ", TIMEOUT.wine_run) as first:
        check(first.alive() and os.path.exists(log), "the first copy is not holding its log")
        second = t.run(tree.root, b"y", timeout=TIMEOUT.wine_run, what="second copy")
        expect_clean_exit("second copy", second, not_kept(b"held by another run"))
        check(b" %d disguised executables found (%d EXEs and 0 DLLs)\r\n" % (count, count) in second.stdout,
              "the second copy's summary")
        check(b" %d files inspected in " % (count + 1) in second.stdout, "the second copy's table")
        first_result = first.finish(TIMEOUT.wine_run, what="first copy")
    # Nothing: the first copy reads its own grown log through its handle.
    expect_clean_exit("first copy", first_result)
    check(b" %d disguised executables found" % count in first_result.stdout, "the first copy's summary")
    records, tail = parse_log(read_file(log))
    check(not tail and len(records) == count == len(set(records)), f"log of {len(records)} records, tail {tail!r}")


@case
def console_prompt_waits_quietly_and_exe_lines_are_bright_white(t):
    """On a Wine console the prompt waits without spinning; "n" answers;
    EXE lines are bright white on black and what follows a find is light
    grey on black; names outside the code page show as they are."""
    no_console()
    tree = t.tree("tree")
    tree.put(b"a.jpg", EXE_I386, role=EXE)
    tree.put(b"sub/b.bin", DLL_I386, role=DLL)
    tree.put("sub/файл.doc".encode(), EXE_I386, role=EXE)
    with Console(t.command, tree.root) as console:
        console.wait_for("Bare filenames (y/n):")
        pid = console.pane_pid()

        def quiet():
            # Wine's start-up work settles: the program uses almost no CPU
            # over a quarter of a second.
            start = cpu_seconds_below(pid)
            time.sleep(0.25)  # samples the CPU time; the caller polls until the deadline
            return cpu_seconds_below(pid) - start < 0.02

        try:
            wait_until(quiet, TIMEOUT.prompt / 2, "the waiting prompt falling quiet")
        except Hang:
            pass  # a prompt that spins never falls quiet: the window below says so
        before = cpu_seconds_below(pid)
        time.sleep(3.0)  # a bounded window while the prompt waits: it must use no CPU
        waited = cpu_seconds_below(pid) - before
        # A poll that spins shares a CPU with the wineserver it calls, whose
        # time is not counted here (Wine's own services keep it busy too):
        # about a quarter of a second per second for the program alone.
        check(waited < 0.3, f"the prompt used {waited:.2f} s of CPU in 3 s of waiting")
        check("Loading file table" not in console.capture(), "the prompt did not wait for a key")

        console.send("n", literal=True)
        console.wait_for("DIREVIVE-EXIT-0")
        lines = line_colours(console.capture(escapes=True))
    texts = [text.rstrip() for text, _ in lines]
    for kind, path in finds(tree.table()):
        check(f"{kind}: {WINDOWS.full(path)}" in texts, f"no line for {path!r}: {texts}")
    for text, (fg, bg) in lines:
        if text.startswith("EXE: "):
            check(fg in BRIGHT_WHITE_FOREGROUNDS and bg in BLACK_BACKGROUNDS, f"EXE line not bright white on black: "
                                                                             f"{text!r} {fg} {bg}")
    # After the finds the colour is 7 on 0: the DLL line and the summary.
    after = [entry for entry in lines if entry[0].startswith(("DLL: ", " 3 disguised", " 4 files"))]
    check(len(after) == 3, f"{texts}")
    for text, (fg, bg) in after:
        check(fg in LIGHT_GREY_FOREGROUNDS and bg in BLACK_BACKGROUNDS, f"not light grey on black: {text!r}")


@case
def report_lines_clear_the_progress_marks_they_are_written_over(t):
    """On the console a report line and the line above the summary clear the
    rest of their row: six progress marks (18 dots) stand before a find
    whose bare line is shorter, three before that last line, and no dot is
    left after either."""
    no_console()
    tree = t.tree("tree")
    tree.put_many(b"", [b"c%04d.dat" % i for i in range(2100)], b"x", size=20013, role=CAND)
    tree.put(b"sub/x.jpg", EXE_I386, role=EXE)
    tree.put_many(b"sub/zz", [b"c%04d.dat" % i for i in range(1050)], b"x", size=20013, role=CAND)
    with Console(t.command, tree.root) as console:
        console.wait_for("Bare filenames (y/n):")
        console.send("y", literal=True)
        on_screen = console.wait_for("DIREVIVE-EXIT-0")
    lines = [line.rstrip() for line in on_screen.split("\n")]
    check("EXE: x.jpg" in lines, f"no clean report line for x.jpg: {lines}")
    check(any(line.startswith(" 3152 files inspected") for line in lines), f"not the table expected: {lines}")
    dotted = [line for line in lines if "..." in line and not line.startswith("Loading file table")]
    check(not dotted, f"progress marks left on the screen: {dotted}")


@case
def no_colour_on_the_console_with_no_color_set(t):
    """NO_COLOR set: an EXE line on the console is in the console's own
    colours like every other line."""
    no_console()
    tree = t.tree("tree")
    tree.put(b"a.jpg", EXE_I386, role=EXE)
    with Console(t.command, tree.root, environment={"NO_COLOR": "1"}) as console:
        console.wait_for("Bare filenames (y/n):")
        console.send("n", literal=True)
        console.wait_for("DIREVIVE-EXIT-0")
        lines = line_colours(console.capture(escapes=True))
    exe = [(text, colours) for text, colours in lines if text.startswith("EXE: ")]
    check(len(exe) == 1, f"no EXE line: {lines}")
    for text, (fg, bg) in lines:
        check(fg in LIGHT_GREY_FOREGROUNDS and bg in BLACK_BACKGROUNDS, f"coloured: {text!r} {fg} {bg}")


@case
def ctrl_c_mid_scan_leaves_every_shown_find_in_the_log(t):
    """Ctrl+C on the console during the scan: every find shown is in the
    log, whole and in table order, and nothing that was never shown."""
    no_console()
    tree = t.tree("tree")
    # Thousands of finds keep the walk busy on the console for seconds.
    tree.put_many(b"", [b"f%04d.jpg" % i for i in range(5000)], b"MZ", size=20013, role=EXE)
    with Console(t.command, tree.root) as console:
        console.wait_for("Bare filenames (y/n):")
        console.send("n", literal=True)
        console.wait_for("EXE: ")
        console.send("C-c")
        on_screen = console.wait_for("DIREVIVE-EXIT-")
    check("disguised executables found" not in on_screen, "Ctrl+C came too late to interrupt the scan")
    lines = [line.rstrip() for line in on_screen.split("\n") if line.startswith("EXE: ")]
    check(lines, "no find on the console")
    records, tail = parse_log(read_file(tree.path(LOG_NAME)))
    check(not tail, "the log ends in a torn record")
    texts = [f"{kind}: {path.decode(WINDOWS.code_page)}" for kind, path in records]
    check(texts == sorted(texts), "the log is not in table order")  # the names sort like the table
    # Less than a buffer's worth waited when Ctrl+C came: without the
    # clean-up the last finds would be missing. Nor is there a record for a
    # line that never got out.
    check(lines[-1] in texts, "a find shown on the console is not in the log")
    check(texts[-1] == lines[-1], "the log holds a find that was never shown")


@case
def a_refusal_in_a_console_of_its_own_stays_up_for_the_closing_pause(t):
    """Wine makes a console for direvive.exe alone when it is started from a
    terminal, as Windows does for a folder dropped on it: the console's
    process list holds the program only. The reason for a refusal then
    stays on the screen for the closing pause before the exit status 2."""
    no_console()
    here = t.sub("here")
    with Console(t.command + ["missing"], here) as console:
        console.wait_for("direvive: missing: ")
        shown = time.monotonic()
        on_screen = console.wait_for("DIREVIVE-EXIT-")
        stayed = time.monotonic() - shown
    check("DIREVIVE-EXIT-2" in on_screen, f"not exit status 2: {on_screen!r}")
    # The pause less a generous share for the polling of the screen.
    check(stayed > 2.5, f"the reason stayed {stayed:.2f} s, not for the closing pause")
    check(os.listdir(here) == [], f"left {os.listdir(here)}")



@case
def json_lines_and_a_log_elsewhere(t):
    """--json with --log elsewhere and --exit-code: every line ASCII and
    LF-ended (a name outside ASCII as \\u escapes), the finds under their
    full Windows paths, the summary last, status 1; the records in the log
    named, nothing created in the tree."""
    import json
    tree = t.tree("tree")
    tree.put(b"holiday.jpg", EXE_I386, role=EXE)
    tree.put("caf\u00e9.jpg".encode(), EXE_I386, role=EXE)
    tree.put(b"sub/lib.dat", DLL_I386, role=DLL)
    elsewhere = t.tree("elsewhere")
    log = WINDOWS.full(elsewhere.path(b"scan.log"))
    result = t.run(tree.root, b"", args=["--json", "--exit-code", "--log", log, WINDOWS.full(tree.root)],
                   timeout=TIMEOUT.wine_run)
    check(result.status == 1, f"exit status {result.status}, expected 1; {result.stderr!r}")
    check(result.stderr == b"", f"standard error {result.stderr!r}")
    check(result.stdout.endswith(b"\n") and b"\r" not in result.stdout and result.stdout.isascii(),
          f"output {result.stdout!r}")
    lines = [json.loads(line) for line in result.stdout[:-1].split(b"\n")]
    table = tree.table()
    expected = sorted(WINDOWS.full(path) for _, path in finds(table))
    check(sorted(line["path"] for line in lines[:-1]) == expected, f"finds {lines[:-1]}")
    check(b"caf\\u00e9.jpg" in result.stdout, f"output {result.stdout!r}")
    summary = lines[-1]["summary"]
    check(summary["files"] == 3 and summary["finds"] == 3 and summary["dll"] == 1 and summary["log"] is True,
          f"summary {summary}")
    records, tail = parse_log(read_file(elsewhere.path(b"scan.log")))
    check(not tail and sorted(records) == sorted(shown(finds(table), True, WINDOWS)), f"log {records!r}")
    check(not os.path.lexists(tree.path(LOG_NAME)), "a log in the tree")

if __name__ == "__main__":
    main()
