#!/usr/bin/env python3
"""End-to-end cases for the walk's rules: links to "/" and above the start
are not walked, a fan-out of links is bounded, a directory reached by two
links is listed three times, and its own path is listed whatever links
came first; nothing is read through a directory swapped for a link after
it was listed, and a start directory renamed during the run is still the
one scanned; a low descriptor limit changes nothing; an entry the kernel
lists as a file that is a directory is said; /proc and /sys are not
entered, and a start on /proc follows none of its links. Byte for byte
against the model.
"""

import os
import re
import select
import shutil
import signal
import struct
import subprocess
import time

from support.errors import Skip, WrongResult, check
from support.harness import case, main
from support.model import (CAND, DLL, EXE, LOG_NAME, MAX_ENTRIES_THROUGH_LINKS, NO, TIME_PATTERN, expect_bytes,
                           expect_clean_exit, finds, log_bytes, not_looked_at, screen, walk)
from support.pe import DLL_I386, DLL_X64, EXE_I386, EXE_X64
from support.process import (DEVNULL, TIMEOUT, Stalled, descriptor_limit, private_mount_namespace, run,
                             wait_until)
from support.scratch import read_file, write_file


def expect_run(what, tree, result, table, stderr=b""):
    expect_clean_exit(what, result, stderr)
    screen(table, full_paths=True).expect(f"{what}: screen", result.stdout)
    expect_bytes(f"{what}: log", read_file(tree.path(LOG_NAME)), log_bytes(finds(table)))


@case
def links_above_the_start(t):
    """A link to "/" and one to the start's parent's parent (a Wine prefix's
    dosdevices/z: is the first): only the tree's own files are listed."""
    tree = t.tree("tree")
    tree.put(b"own.gif", EXE_I386, role=EXE)
    tree.put(b"sub/deeper.gif", EXE_I386, role=EXE)
    tree.symlink(b"dosdevices/z:", b"/")
    tree.symlink(b"sub/grandparent", b"../../..")
    tree.put(LOG_NAME)
    table = tree.table()
    check(sorted(e.path for e in table) == sorted(tree.path(p) for p in (LOG_NAME, b"own.gif", b"sub/deeper.gif")),
          f"setup: the model lists {[e.path for e in table]!r}")
    expect_run("run", tree, t.run(tree.root, b"n"), table)


@case
def links_fanning_out(t):
    """Nine levels, ten links per level to the next (10^8 paths): every real
    file's find is shown, the table holds at most five times the real files
    (four entries through links, one by the directory's own path), and the
    run ends."""
    tree = t.tree("tree")
    levels = 9
    for n in range(levels):
        tree.put(b"level%d/find%d.gif" % (n, n), EXE_I386, role=EXE)
        if n + 1 < levels:
            for link in range(10):
                tree.symlink(b"level%d/link%d" % (n, link), b"../level%d" % (n + 1))
    tree.put(LOG_NAME)
    table = tree.table()
    real = levels + 1
    result = t.run(tree.root, b"n")
    expect_run("run", tree, result, table)
    inspected = int(re.search(rb" (\d+) files inspected", result.stdout).group(1))
    check(inspected <= (MAX_ENTRIES_THROUGH_LINKS + 1) * real, f"{inspected} files inspected for {real} real files")
    shown_names = {os.path.basename(path) for _, path in finds(table)}
    check(shown_names == {b"find%d.gif" % n for n in range(levels)}, f"finds shown: {sorted(shown_names)!r}")


@case
def directory_reached_by_two_links(t):
    """A directory with two links to it is listed three times, in the walk's
    order."""
    tree = t.tree("tree")
    tree.put(b"a/real/payload.gif", EXE_I386, role=EXE)
    tree.symlink(b"b/one", b"../a/real")
    tree.symlink(b"c/two", b"../a/real")
    tree.put(LOG_NAME)
    table = tree.table()
    check(len([e for e in table if e.path.endswith(b"/payload.gif")]) == 3, "setup: the model lists it otherwise")
    expect_run("run", tree, t.run(tree.root, b"n"), table)


@case
def directory_swapped_after_listing(t):
    """The last directory of the table is swapped for a link to a directory
    outside the tree once "Loading file table... OK" is out: neither of its
    files is ever reported with the outside file's bytes, and each is
    either read from the directory listed or not read and counted "not the
    directory listed".

    Which of the two each file gets is the machine's doing: until "OK" the
    prefetcher may fetch as far as the walk has listed, so a busy machine
    may have fetched them before the swap. The expected run follows what
    standard error names, and holds in every order; the 12,000 finds
    ahead of them, and a screen read only after the swap, make the swap
    come first on most machines. The note says which came first."""
    tree = t.tree("tree")
    leading = 12000
    tree.put_many(b"", [b"f%05d.gif" % n for n in range(leading)], EXE_I386[:340], size=30000, role=EXE)
    tree.put(b"d/neighbour.gif", b"harmless", size=30000, role=CAND)
    tree.put(b"d/payload.gif", EXE_I386[:340], size=30000, role=EXE)
    tree.put(LOG_NAME)
    outside = t.tree("outside")
    outside.put(b"neighbour.gif", EXE_I386[:340], size=30000)
    table = tree.table()
    check({e.path for e in table[-2:]} == {tree.path(b"d/neighbour.gif"), tree.path(b"d/payload.gif")},
          "setup: the directory's files come last")

    # The screen goes through a pipe read only here, so the scan waits on it.
    read_end, write_end = os.pipe()
    out = b""
    try:
        with t.start(tree.root, stdout=write_end) as process:
            os.close(write_end)
            write_end = -1
            process.answer(b"n")
            deadline = time.monotonic() + TIMEOUT.run
            while b"Loading file table... OK" not in out:
                check(time.monotonic() < deadline and process.alive(), f"no table; output {out[-200:]!r}")
                if select.select([read_end], [], [], 0.1)[0]:
                    out += os.read(read_end, 4096)
            os.rename(tree.path(b"d"), os.path.join(t.scratch.dir, b"moved-d"))
            os.symlink(outside.root, tree.path(b"d"))
            while chunk := os.read(read_end, 65536):
                out += chunk
            result = process.finish()
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    result.stdout = out
    # A file fetched after the swap is not read and never shown: the
    # directory it is in is gone by then. One fetched before it is read from
    # the directory listed: the harmless file is no find, and the outside
    # file's bytes never show under its name.
    reason = b"not the directory listed"
    lines = result.stderr.replace(b"\r\n", b"\n")
    unread = [e for e in table[-2:] if b"direvive:   " + e.path + b" (" + reason + b")\n" in lines]
    t.note(f"{len(unread)} of the directory's 2 files counted {reason.decode()!r}, "
           f"{2 - len(unread)} fetched before the swap")
    expected = [e._replace(kind=NO) if e in unread else e for e in table]
    expect_run("run", tree, result, expected,
               not_looked_at(0, len(unread), [(e.path, reason) for e in unread]) if unread else b"")


# Too few descriptors for helper threads: the serial run.
SERIAL = descriptor_limit(12)


@case
def start_directory_renamed_during_the_scan(t):
    """The start directory is renamed once "Loading file table... OK" is
    out: every find is still found and shown under the path the run
    started with, the log is where it was (in the renamed directory) and
    nothing is made under the old name. With helper threads, and in the
    serial run, which holds only a few directories and reopens the others
    from the start's descriptor.

    Holds in every order: the subdirectories' files may be fetched before
    the rename (until "OK" the prefetcher may fetch as far as the walk has
    listed) or after it, through the directories the run holds; either way
    they are the files listed. The start's own 12,000 finds, and the output
    going into a one-page pipe read only until "OK", make the rename come
    first on most machines."""

    def one(label, limit):
        tree = t.tree(label)
        tree.put_many(b"", [b"f%05d.gif" % n for n in range(12000)], EXE_I386[:340], size=30000, role=EXE)
        tree.put(b"a/one.gif", DLL_I386, role=DLL)
        tree.put(b"a/b/c/d/two.jpg", EXE_X64, role=EXE)
        tree.put(b"a/b/c/d/plain.txt", b"x" * 25000, role=CAND)
        tree.put(b"z/three.txt", DLL_X64, role=DLL)
        tree.put(LOG_NAME)
        table = tree.table()
        renamed = tree.root + b"-renamed"
        with Stalled(t.command, tree.root, b"n", b"Loading file table... OK", TIMEOUT.run,
                     preexec_fn=limit) as stalled:
            os.rename(tree.root, renamed)
            result = stalled.finish(what=label)
        expect_clean_exit(label, result)
        screen(table, full_paths=True).expect(f"{label}: screen", result.stdout)
        expect_bytes(f"{label}: log", read_file(os.path.join(renamed, LOG_NAME)), log_bytes(finds(table)))
        check(not os.path.lexists(tree.root), f"{label}: something was made under the old name")

    t.parallel(lambda: one("threads", None), lambda: one("serial", SERIAL))


@case
def start_directory_renamed_while_the_table_loads(t):
    """30,000 files in 600 directories, a few finds deep among them: the
    run is stopped as soon as "Loading file table" is out, the start
    directory renamed, and the run let go on. Every find is found, shown
    under the path the run started with, and logged in the renamed
    directory. This cannot prove that the stop hit the walk midway (the
    walk may have ended first); the note says whether "OK" was out."""
    tree = t.tree("tree")
    for d in range(300):
        tree.put_many(b"d%03d/e%d" % (d, d % 7), [b"n%03d.txt" % i for i in range(100)])
    for rel, data, role in ((b"d017/e3/x/y/deep.gif", EXE_I386, EXE), (b"d150/e3/x/deep.bin", DLL_I386, DLL),
                            (b"d299/e5/x/y/z/deep.png", EXE_X64, EXE)):
        tree.put(rel, data, role=role)
    tree.put(LOG_NAME)
    table = tree.table()
    renamed = tree.root + b"-renamed"
    with t.start(tree.root) as process:
        process.answer(b"n")
        process.read_until(lambda out: b"Loading file table" in out, TIMEOUT.run, "the table loading")
        os.kill(process.pid, signal.SIGSTOP)
        wait_until(lambda: process.state() in "TZX", TIMEOUT.after_signal, "stopping the run")
        table_loaded = b"Loading file table... OK" in process.out.data()
        os.rename(tree.root, renamed)
        os.kill(process.pid, signal.SIGCONT)
        result = process.finish()
    t.note("stopped after the table was loaded" if table_loaded else "stopped while the table loaded")
    expect_clean_exit("run", result)
    screen(table, full_paths=True).expect("screen", result.stdout)
    expect_bytes("log", read_file(os.path.join(renamed, LOG_NAME)), log_bytes(finds(table)))
    check(not os.path.lexists(tree.root), "something was made under the old name")


def branching_tree(t, name):
    """Six chains of 40 levels with four side directories every fifth
    level, and one chain of 200 levels (more than the 64 between the
    directories held longest): 632 directories, finds at every depth."""
    tree = t.tree(name)
    for branch in range(6):
        chain = b""
        for level in range(1, 41):
            chain += b"b%d-%02d/" % (branch, level)
            tree.put(chain + b"plain.txt", b"x" * 25000, role=CAND)
            if level % 5 == 0:
                for side in range(4):
                    exe = (branch + level + side) % 2
                    tree.put(chain + b"side%d/s.gif" % side, EXE_I386 if exe else DLL_I386, role=EXE if exe else DLL)
        tree.put(chain + b"bottom.jpg", EXE_X64, role=EXE)
    tree.mkdir(b"deep/" * 200)
    for level in range(50, 201, 50):
        tree.put(b"deep/" * level + b"level.gif", DLL_X64, role=DLL)
    tree.put(LOG_NAME)
    return tree


@case
def low_descriptor_limits(t):
    """`ulimit -n 100` (helper threads on a small budget) and `ulimit -n 12`
    (the serial run, holding a handful of directories and reopening the
    rest a name at a time) over 632 directories, some 200 levels deep: the
    screen and the log are the model's and the same as at the default
    limit, and nothing is said on standard error."""
    tree = branching_tree(t, "tree")
    table = tree.table()
    seen = {}
    for label, limit in (("default limit", None), ("ulimit -n 100", descriptor_limit(100)), ("ulimit -n 12", SERIAL)):
        os.truncate(tree.path(LOG_NAME), 0)
        result = t.run(tree.root, b"n", what=label, preexec_fn=limit)
        expect_run(label, tree, result, table)
        seen[label] = (TIME_PATTERN.sub(b" files inspected in S.HH sec.", result.stdout),
                       read_file(tree.path(LOG_NAME)))
        check(seen[label] == seen["default limit"], f"{label}: other output or log than at the default limit")


def e2fs_tool(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not found:
        raise Skip(f"{name} is not installed (e2fsprogs)")
    return found


def patch_entry_type(image, block_size, block, name, was, now):
    """Changes the file type byte of `name`'s entry in one directory block
    of an ext4 image made without checksums or an index, where a block is
    a plain chain of entries: inode, record length, name length, type."""
    with open(image, "r+b") as f:
        f.seek(block * block_size)
        data = bytearray(f.read(block_size))
        at = 0
        while at + 8 <= len(data):
            inode, record, length, kind = struct.unpack_from("<IHBB", data, at)
            if record < 8:
                break
            if inode and data[at + 8:at + 8 + length] == name:
                check(kind == was, f"setup: the entry {name!r} has file type {kind}, expected {was}")
                data[at + 7] = now
                f.seek(block * block_size)
                f.write(data)
                return
            at += record
    raise WrongResult(f"setup: no entry {name!r} in block {block}")


@case
def directory_listed_as_a_file_by_the_kernel(t):
    """An ext4 image whose entry for a directory says "regular file" (the
    entry's file type patched from 2 to 1), loop-mounted: the directory is
    a directory listed as a file, counted among those not listed and named
    on standard error; the finds below it are not reported, every other
    one is, and the run ends."""
    if os.geteuid() != 0:
        raise Skip("needs root to loop-mount an image")
    mkfs, debugfs = e2fs_tool("mkfs.ext4"), e2fs_tool("debugfs")
    source = t.sub("source")
    for rel, data in ((LOG_NAME, b""), (b"top.gif", EXE_I386), (b"sub/before.txt", DLL_I386),
                      (b"sub/lying/inside.gif", EXE_X64), (b"sub/lying/below/deeper.gif", EXE_I386),
                      (b"sub/zz/after.bin", DLL_X64)):
        path = os.path.join(source, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_file(path, data)
    image = os.path.join(t.scratch.dir, b"ext4.img")
    made = subprocess.run([mkfs, "-q", "-F", "-b", "4096", "-O", "^metadata_csum,^dir_index,^has_journal",
                           "-d", source, image, "8M"], capture_output=True)
    check(made.returncode == 0, f"setup: mkfs.ext4 failed: {made.stderr!r}")
    blocks = subprocess.run([debugfs, "-R", "blocks /sub", image], capture_output=True)
    check(blocks.returncode == 0 and blocks.stdout.split(), f"setup: no block of /sub: {blocks.stderr!r}")
    patch_entry_type(image, 4096, int(blocks.stdout.split()[0]), b"lying", 2, 1)

    mount_point = t.sub("mounted")
    mounted = subprocess.run(["mount", "-o", "loop", image, mount_point], capture_output=True)
    if mounted.returncode != 0:
        raise Skip(f"cannot loop-mount an image here: {mounted.stderr.decode(errors='replace').strip()}")
    try:
        lying = os.path.join(mount_point, b"sub/lying")
        table = walk(mount_point)
        check([e.kind for e in table if e.path == lying] == [NO] and
              not any(e.path.startswith(lying + b"/") for e in table),
              "setup: the kernel does not list the directory as a file")
        result = t.run(mount_point, b"n")
        expect_clean_exit("run", result, not_looked_at(1, 0, [(lying, b"a directory listed as a file")]))
        screen(table, full_paths=True).expect("screen", result.stdout)
        expect_bytes("log", read_file(os.path.join(mount_point, LOG_NAME)), log_bytes(finds(table)))
    finally:
        subprocess.run(["umount", mount_point], stderr=DEVNULL)


@case
def own_path_after_four_links(t):
    """Six links to a directory are met before its own path: four of them
    are walked, and its own, link-free path is listed all the same, last,
    with its find logged under it: five entries in all."""
    tree = t.tree("tree")
    tree.mkdir(b"one")
    tree.mkdir(b"two")
    # The links go into whichever the listing gives first, so that they
    # are met before the directory's own path.
    first, second = os.listdir(tree.root)
    tree.put(second + b"/real/payload.gif", EXE_I386, role=EXE)
    tree.put(second + b"/real/inner/deeper.gif", DLL_I386, role=DLL)
    for n in range(6):
        tree.symlink(first + b"/link%d" % n, b"../" + second + b"/real")
    tree.put(LOG_NAME)
    table = tree.table()
    payloads = [e.path for e in table if e.path.endswith(b"/payload.gif")]
    check(len(payloads) == MAX_ENTRIES_THROUGH_LINKS + 1 and payloads[-1] == tree.path(second + b"/real/payload.gif"),
          f"setup: the model lists {payloads!r}")
    expect_run("run", tree, t.run(tree.root, b"n"), table)


@case
def links_to_proc_and_sys(t):
    """Links to /proc, /proc/self and /sys inside the tree: nothing from
    them is shown, logged or counted (entering them would count every
    process's files), and the run ends."""
    tree = t.tree("tree")
    tree.put(b"own.gif", EXE_I386, role=EXE)
    for name, target in ((b"proc", b"/proc"), (b"self", b"/proc/self"), (b"sys", b"/sys")):
        tree.symlink(b"links/" + name, target)
    tree.put(b"links/zz/after.gif", DLL_I386, role=DLL)
    tree.put(LOG_NAME)
    table = tree.table()
    check(all(e.path.startswith(tree.path(b"links/zz/")) for e in table if e.path.startswith(tree.path(b"links/"))),
          "setup: the model walks a made-up file system")
    expect_run("run", tree, t.run(tree.root, b"n"), table)


@case
def proc_mounted_inside_the_tree(t):
    """A proc mounted inside the tree (in a mount namespace of the run's
    own, so the model outside sees the directory empty): nothing from it
    is shown, logged or counted, and the run ends."""
    namespace = private_mount_namespace()
    tree = t.tree("tree")
    tree.put(b"own.gif", EXE_I386, role=EXE)
    tree.mkdir(b"mounted/proc")
    tree.put(b"mounted/zz/after.gif", DLL_I386, role=DLL)
    tree.put(LOG_NAME)
    table = tree.table()
    # 77: this machine refuses the mount.
    script = 'mount -t proc proc "$1" 2>/dev/null && [ -e "$1/self" ] || exit 77; exec "$0"'
    result = run(namespace + ["sh", "-c", script, t.binary, tree.path(b"mounted/proc")], tree.root, b"n")
    if result.status == 77:
        raise Skip("cannot mount a proc in a private mount namespace here")
    expect_run("run", tree, result, table)


@case
def start_on_proc(t):
    """A start on /proc: a sleeping child's own directory there (its
    working directory holds a find) and the run's own, /proc/self. Its
    directories are listed, but no link there is followed (cwd, root, fd/*,
    task/*/cwd): no find from outside is shown, none twice, and the run
    stays small instead of walking every descriptor it holds."""
    tree = t.tree("tree")
    tree.put(b"payload.gif", EXE_I386, role=EXE)
    child = subprocess.Popen(["sleep", "600"], cwd=tree.root)
    try:
        # The child's directory holds a few hundred files; the run's own one
        # a few dozen per thread.
        for start, most in ((b"/proc/%d" % child.pid, 2000), (b"/proc/self", 20000)):
            result = t.run(tree.root, b"n", [start])
            check(result.status == 0, f"{start!r}: {result.verdict()}")
            check(b"payload" not in result.stdout and b" 0 disguised executables found" in result.stdout,
                  f"{start!r}: finds through links: {result.stdout!r}")
            inspected = re.search(rb" (\d+) files inspected", result.stdout)
            check(inspected is not None and int(inspected.group(1)) <= most,
                  f"{start!r}: more than {most} files: {inspected and inspected.group(0)!r}")
            check(tree.root not in result.stderr, f"{start!r}: a place outside is named: {result.stderr!r}")
    finally:
        child.kill()
        child.wait()


if __name__ == "__main__":
    main()
