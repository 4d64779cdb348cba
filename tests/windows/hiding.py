#!/usr/bin/env python3
"""Nothing hides, nothing is forged: end-to-end cases of direvive.exe under
Wine (--emulator wine). Names the system would rewrite without the "\\\\?\\"
prefix, a file another process writes to, a log another run holds, names
the ANSI code page lacks, refused logs, what a run could not read,
names that would act on a console (in tmux, where Wine gives the program a
real console), two names Wine gives as one, and file systems whose
directories Wine cannot tell apart. WINEPREFIX should name a prefix whose
wineserver and services are up (the "wine" test fixture of the cross build
sees to that).
"""

import os
import re
import shutil
import subprocess

from support.errors import Skip, check
from support.harness import case, main
import support.model
from support.model import (CAND, DLL, EXE, LOG_NAME, WINDOWS, expect_bytes, expect_clean_exit, finds, not_kept,
                           not_looked_at, parse_log, shown, shown_finds)
from support.pe import DLL_I386, EXE_I386, pe_image
from support.process import DEVNULL, TIMEOUT, Process, Stalled, wait_until
from support.scratch import read_file
from support.wine import Console, quiet_wine

quiet_wine()
# Standard error keeps CR LF on Windows.
support.model.ERROR_LINE_END = b"\r\n"


def run(t, tree, answer=b"n"):
    return t.run(tree.root, answer, timeout=TIMEOUT.wine_run)


def records(tree):
    """The log's records, sorted (the file system decides the order within
    a directory), after checking the log ends in a whole one."""
    found, tail = parse_log(read_file(tree.path(LOG_NAME)))
    check(not tail, f"the log ends in a torn record: {tail[-80:]!r}")
    return sorted(found)


def shown_at(tree, *found):
    """(kind, bytes) of finds at these names below the tree, as redirected
    output and the log show them, sorted."""
    return sorted(shown([(kind, tree.path(name)) for kind, name in found], True, WINDOWS))


def windows_path(tree, rel):
    """A path below the tree as standard error shows it when redirected."""
    return WINDOWS.output(WINDOWS.full(tree.path(rel)))


def expect_not_looked_at(what, result, directories, files, places, lead=b""):
    """Exit 0 and on standard error `lead`, the count line and the places
    named, (path, reason) each. A reason of None is the system's words for
    an error, which are Wine's here (they differ from Windows' own): taken
    from the output, they must still read as words, with no final period."""
    named = []
    for path, reason in places:
        if reason is None:
            m = re.search(rb"^direvive:   " + re.escape(path) + rb" \(([^\r\n]*)\)\r$", result.stderr, re.M)
            reason = m.group(1) if m else b"<none named>"
            check(re.fullmatch(rb"[A-Z][ -~]*", reason) is not None and not reason.endswith((b".", b" ")),
                  f"{what}: the reason for {path!r} does not read as the system's words: {reason!r}")
        named.append((path, reason))
    expect_clean_exit(what, result, lead + not_looked_at(directories, files, named))


def opened_by_any_process(path):
    """Whether some process holds `path` open: Wine keeps a Unix descriptor
    for every file a Windows process has open."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}".encode()) == path:
                    return True
        except OSError:
            continue
    return False


@case
def names_the_system_would_rewrite_are_found_as_themselves(t):
    """Wine maps these Unix names to the same Windows names; without the
    prefix "b.jpg." and "b.jpg " open their neighbour "b.jpg", "a.jpg."
    and "con.jpg" open nothing, and "dotdir." is not listed at all."""
    tree = t.tree("tree")
    for name, data, kind in ((b"b.jpg", EXE_I386, EXE), (b"b.jpg.", DLL_I386, DLL), (b"b.jpg ", DLL_I386, DLL),
                             (b"a.jpg.", EXE_I386, EXE), (b"con.jpg", EXE_I386, EXE), (b"nul", EXE_I386, EXE),
                             (b"COM1.dat", DLL_I386, DLL), (b"dotdir./inner.jpg", EXE_I386, EXE)):
        tree.put(name, data, role=kind)
    result = run(t, tree)
    expected = sorted(shown(finds(tree.table()), True, WINDOWS))
    expect_clean_exit("run", result)
    check(sorted(shown_finds(result.stdout)) == expected, f"report lines {shown_finds(result.stdout)!r}")
    check(b" 9 files inspected in " in result.stdout, "the table is not the eight files and the log")
    check(b" 8 disguised executables found (5 EXEs and 3 DLLs)\r\n" in result.stdout, "summary")
    check(records(tree) == expected, f"log {records(tree)!r}")


@case
def names_wine_gives_as_one_are_looked_at_once(t):
    """Wine gives each byte of a Linux name that is not UTF-8 as U+FFFD, so
    "twin\\xff.jpg" and "twin\\xfe.jpg" are listed under one name, and
    opening that name opens the one Linux lists first. That one is looked
    at, whether the harmless candidate or the executable; the other
    appearance counts as listed twice, never as a second look at the first,
    so the harmless file is never reported as an executable, nor one find
    twice. A second directory of one name is counted as not listed, and
    only the first is walked."""
    tree = t.tree("tree")
    tree.put(b"twin\xff.jpg", b"x" * 30000)
    tree.put(b"twin\xfe.jpg", EXE_I386)
    tree.put(b"pair\xff/inner.jpg", EXE_I386)
    tree.put(b"pair\xfe/inner.jpg", DLL_I386)
    # Linux's own order, which Wine lists in and looks names up in.
    order = os.listdir(tree.root)
    first_twin = next(name for name in order if name.startswith(b"twin"))
    first_pair = next(name for name in order if name.startswith(b"pair"))
    found = [(EXE if first_pair == b"pair\xff" else DLL, first_pair + b"/inner.jpg")]
    if first_twin == b"twin\xfe.jpg":
        found.append((EXE, first_twin))
    result = run(t, tree)
    expect_not_looked_at("run", result, 1, 1, [(windows_path(tree, b"pair\xfe"), b"listed twice"),
                                               (windows_path(tree, b"twin\xfe.jpg"), b"listed twice")])
    check(sorted(shown_finds(result.stdout)) == shown_at(tree, *found), f"report lines {shown_finds(result.stdout)!r}")
    check(records(tree) == shown_at(tree, *found), f"log {records(tree)!r}")


@case
def directories_wine_cannot_tell_apart_are_each_scanned(t):
    """Tmpfs mounts side by side and one inside another: Wine's mount
    manager knows none of them, so Wine gives every directory there the
    volume serial number 0 and Linux's inode number as its file index, and
    "a\\sub" shows the identity of "b\\sub", the mount "a\\inner" that of
    "a" above it. Taken at its word, "a\\inner" is a link back up and would
    not be walked; every directory is walked, and each find is read from
    its own file. A link back up inside one ("b\\sub\\up") is still known
    as such: walked, it would lead round and round."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        raise Skip("needs root to mount small file systems")
    tree = t.tree("tree")
    mounted = []
    try:
        # One after another, so each mount numbers its own directories alike.
        for side, data in ((b"a", EXE_I386), (b"b", DLL_I386), (b"a/inner", DLL_I386)):
            tree.mkdir(side)
            refused = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", tree.path(side)],
                                     capture_output=True)
            if refused.returncode != 0:
                raise Skip(f"cannot mount a tmpfs here: {refused.stderr.decode(errors='replace').strip()}")
            mounted.append(tree.path(side))
            tree.put(side + b"/sub/same.jpg", data)
            tree.put(side + b"/same.jpg", b"x" * 30000)
        tree.symlink(b"b/sub/up", b"..")
        collide = [os.stat(tree.path(rel)) for rel in (b"a/sub", b"b/sub", b"a", b"a/inner")]
        if collide[0].st_ino != collide[1].st_ino or collide[2].st_ino != collide[3].st_ino:
            raise Skip("the kernel numbered the mounts' directories apart: no identities collide")
        result = run(t, tree)
    finally:
        # Lazily where a run that had to be stopped still holds it.
        for path in reversed(mounted):
            if subprocess.run(["umount", path], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", path], capture_output=True)
    expected = shown_at(tree, (EXE, b"a/sub/same.jpg"), (DLL, b"b/sub/same.jpg"), (DLL, b"a/inner/sub/same.jpg"))
    expect_clean_exit("run", result)
    check(sorted(shown_finds(result.stdout)) == expected, f"report lines {shown_finds(result.stdout)!r}")
    check(records(tree) == expected, f"log {records(tree)!r}")


@case
def a_file_another_process_writes_to_is_read(t):
    tree = t.tree("tree")
    tree.put(b"held.jpg", EXE_I386, role=EXE)
    # cmd's append redirection holds the file for writing, sharing reading,
    # for as long as ping runs.
    holder_command = t.command[:-1] + ["cmd", "/c", "ping -n 20 127.0.0.1 >> held.jpg"]
    with Process(holder_command, tree.root, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL) as holder:
        wait_until(lambda: opened_by_any_process(tree.path(b"held.jpg")) or not holder.alive(), TIMEOUT.wine_run,
                   "the holder opening held.jpg")
        result = run(t, tree)
        if not holder.alive():
            raise Skip("Wine's ping ended before the scan: held.jpg was not held")
        holder.finish(TIMEOUT.wine_run, what="the holder", strict=False)
    expect_clean_exit("run", result)
    check(shown_finds(result.stdout) == shown_at(tree, (EXE, b"held.jpg")),
          f"report lines {shown_finds(result.stdout)!r}")


@case
def a_log_another_run_holds_is_counted_as_not_read(t):
    """The first copy stops mid-scan on a full pipe, its log open with share
    mode 0, and the old log is large enough to be a candidate: the second
    copy shows every find, keeps no log and counts the log as a file not
    read; the first reads its own log through its handle and logs each
    find once after the old content."""
    tree = t.tree("tree")
    old = b"x" * 25000
    tree.put(LOG_NAME, old, role=CAND)
    tree.put_many(b"sub", [b"%03d.bin" % i for i in range(300)], pe_image(size=20013), role=EXE)
    with Stalled(t.command, tree.root, b"n", b"Loading file table... ", TIMEOUT.wine_run) as first:
        second = run(t, tree)
        expect_not_looked_at("second copy", second, 0, 1, [(windows_path(tree, LOG_NAME), None)],
                             lead=not_kept(b"held by another run"))
        check(b" 300 disguised executables found (300 EXEs and 0 DLLs)\r\n" in second.stdout,
              "the second copy's summary")
        first_result = first.finish(TIMEOUT.wine_run, what="first copy")
    # Empty: the first copy read its own log through its handle.
    expect_clean_exit("first copy", first_result)
    log = read_file(tree.path(LOG_NAME))
    expect_bytes("the old log", log[:len(old)], old)
    added, tail = parse_log(log[len(old):])
    check(not tail, f"the log ends in a torn record: {tail[-80:]!r}")
    check(sorted(added) == sorted(shown(finds(tree.table()), True, WINDOWS)),
          f"{len(added)} records added, expected the 300 finds once each")


@case
def an_unreadable_directory_is_counted(t):
    if os.geteuid() == 0:
        raise Skip("as root Wine reads a directory whatever its permissions")
    tree = t.tree("tree")
    tree.put(b"closed/a.jpg", EXE_I386, role=EXE)
    os.chmod(tree.path(b"closed"), 0)
    try:
        result = run(t, tree)
    finally:
        os.chmod(tree.path(b"closed"), 0o755)
    expect_not_looked_at("run", result, 1, 0, [(windows_path(tree, b"closed"), None)])


@case
def what_the_code_page_lacks_is_a_question_mark_not_a_look_alike(t):
    """No best fit: a full-width "evil" does not become "evil", nor "Ω" an
    "O"."""
    tree = t.tree("tree")
    for name in ("café.jpg", "ｅｖｉｌ.jpg", "Ωmega.jpg"):
        tree.put(name.encode(), EXE_I386, role=EXE)
    result = run(t, tree)
    log = read_file(tree.path(LOG_NAME))
    if WINDOWS.output(WINDOWS.full(tree.path("café.jpg".encode()))) + b"\r\n" not in log:
        raise Skip("the ANSI code page of this Wine prefix is not 1252")
    prefix = WINDOWS.output(WINDOWS.full(tree.root)) + b"\\"
    expected = sorted((EXE, prefix + name) for name in (b"caf\xe9.jpg", b"????.jpg", b"?mega.jpg"))
    expect_clean_exit("run", result)
    check(records(tree) == expected, f"log {records(tree)!r}")
    check(sorted(shown_finds(result.stdout)) == expected, f"report lines {shown_finds(result.stdout)!r}")


@case
def a_hard_linked_log_is_not_written(t):
    tree = t.tree("tree")
    tree.put(LOG_NAME, b"old records\r\n")
    os.link(tree.path(LOG_NAME), tree.path(b"elsewhere.txt"))
    tree.put(b"x.dat", EXE_I386, role=EXE)
    result = run(t, tree)
    expect_clean_exit("run", result, not_kept(b"has other hard links"))
    check(shown_finds(result.stdout) == shown_at(tree, (EXE, b"x.dat")), f"report lines {shown_finds(result.stdout)!r}")
    expect_bytes("log", read_file(tree.path(LOG_NAME)), b"old records\r\n")


@case
def an_executable_under_the_logs_name_is_reported_not_written(t):
    tree = t.tree("tree")
    tree.put(LOG_NAME, DLL_I386, role=DLL)
    tree.put(b"x.dat", EXE_I386, role=EXE)
    result = run(t, tree)
    expect_clean_exit("run", result, not_kept(b"begins like an executable"))
    check(sorted(shown_finds(result.stdout)) == shown_at(tree, (EXE, b"x.dat"), (DLL, LOG_NAME)),
          f"report lines {shown_finds(result.stdout)!r}")
    expect_bytes("log", read_file(tree.path(LOG_NAME)), DLL_I386)


@case
def a_dangling_link_in_the_logs_place_creates_nothing(t):
    """A symbolic link to a missing file where the log would be: the log is
    refused (standard error says so; its reason is Wine's), the finds are
    shown, and neither the link's target nor anything else is created."""
    tree = t.tree("tree")
    tree.put(b"x.dat", EXE_I386, role=EXE)
    outside = t.sub("outside")
    target = os.path.join(outside, b"created.log")
    try:
        os.symlink(target, tree.path(LOG_NAME))
    except OSError as e:
        raise Skip(f"no symbolic link can be made here: {e}")
    result = run(t, tree)
    check(result.status == 0, f"exit status {result.status}")
    lead, tail = b"direvive: Direvive.log not kept (", b"); finds are shown but not logged\r\n"
    check(result.stderr.startswith(lead) and result.stderr.endswith(tail) and result.stderr.count(b"\n") == 1,
          f"standard error {result.stderr!r}")
    check(shown_finds(result.stdout) == shown_at(tree, (EXE, b"x.dat")), f"report lines {shown_finds(result.stdout)!r}")
    check(os.listdir(outside) == [], f"created through the link: {os.listdir(outside)}")
    check(os.readlink(tree.path(LOG_NAME)) == target, "the link was changed")
    check(sorted(os.listdir(tree.root)) == sorted([LOG_NAME, b"x.dat"]), f"created: {os.listdir(tree.root)}")


@case
def names_that_would_act_on_the_console_show_escaped(t):
    """Wine lists names with C0 controls (ESC, BEL, CR) but opens none of
    them (invalid name), so they are never reported: counted as not read.
    A C1 control and a bidirectional override are opened, and shown
    escaped; redirected, the log keeps the names' own characters (in the
    code page, where it has them)."""
    if not shutil.which("tmux"):
        raise Skip("tmux is not installed")
    names = {
        "c1\u0085x.jpg": "c1\\xC2\\x85x.jpg",
        "rlo\u202egpj.bin": "rlo\\xE2\\x80\\xAEgpj.bin",
        "Кириллица.jpg": "Кириллица.jpg",
    }
    tree = t.tree("tree")
    for name in list(names) + ["esc\x1b[31mred.jpg", "bel\x07.jpg", "cr\rfake.jpg"]:
        tree.put(name.encode(), EXE_I386)
    with Console(t.command, tree.root) as console:
        console.wait_for("Bare filenames (y/n):")
        console.send("y", literal=True)
        screen = console.wait_for("DIREVIVE-EXIT-0")
    on_screen = sorted(line.rstrip() for line in screen.split("\n") if line.startswith("EXE: "))
    check(on_screen == sorted(f"EXE: {escaped}" for escaped in names.values()), f"finds on the console {on_screen}")
    check("0 directories could not be listed and 3 files could not be read" in screen, f"no notice in {screen!r}")
    check(records(tree) == shown_at(tree, *((EXE, name.encode()) for name in names)), f"log {records(tree)!r}")


if __name__ == "__main__":
    main()
