#!/usr/bin/env python3
"""End-to-end cases of the options scripts use: one table of invocations
and their outcomes (status, standard output parsed as JSON Lines, standard
error, the log, the tree left as it was), run against the real binary in
trees built on the spot; and a run with no thread to be had at all.
"""

import base64
import json
import os
import shutil
import subprocess

from support.errors import Skip, check
from support.harness import case, main
from support.model import LOG_NAME
from support.pe import DLL_I386, EXE_I386
from support.process import DEVNULL, PIPE, run
from support.scratch import digest_changes, digest_tree, read_file

# A name no JSON string can hold: not UTF-8, a line break, an escape byte.
ODD = b"odd\xff\x1b\n.gif"


def script_tree(t, name):
    tree = t.tree(name)
    tree.put(b"photo.jpg", EXE_I386)
    tree.put(b"lib/codec.png", DLL_I386)
    tree.put(b"lib/" + ODD, EXE_I386)
    tree.put(b"cache/hidden.gif", EXE_I386)
    tree.put(b"lib/skip.tmp", EXE_I386)
    tree.mkdir(b"mnt")
    return tree


def other_file_system(t, tree):
    """Puts a find on another file system below the tree at mnt: a tmpfs
    mounted there, or where mounting is refused a link to a directory on
    another file system. The clean-up, or None when neither can be had."""
    if os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", tree.path(b"mnt")],
                                            stderr=DEVNULL).returncode == 0:
        with open(tree.path(b"mnt/far.gif"), "wb") as f:
            f.write(EXE_I386)
        return lambda: subprocess.run(["umount", "-l", tree.path(b"mnt")], check=False)
    device = os.stat(tree.root).st_dev
    for base in (b"/dev/shm", b"/run", b"/var/tmp"):
        if os.path.isdir(base) and os.access(base, os.W_OK) and os.stat(base).st_dev != device:
            far = os.path.join(base, b"direvive-far-%d" % os.getpid())
            os.makedirs(far, exist_ok=True)
            with open(os.path.join(far, b"far.gif"), "wb") as f:
                f.write(EXE_I386)
            os.rmdir(tree.path(b"mnt"))
            os.symlink(far, tree.path(b"mnt"))
            t.note("no tmpfs mounted: a link to another file system instead")
            return lambda: shutil.rmtree(far, ignore_errors=True)
    return None


def json_lines(label, stdout):
    """Every line an object, compact, ASCII, LF-ended; keys in order."""
    check(stdout.endswith(b"\n"), f"{label}: output does not end in LF: {stdout[-40:]!r}")
    lines = stdout[:-1].split(b"\n")
    objects = []
    for line in lines:
        check(line.isascii() and b"\r" not in line and b", " not in line, f"{label}: line {line!r}")
        objects.append(json.loads(line, object_pairs_hook=lambda pairs: pairs))
    return objects


def path_of(label, pairs, key):
    """The path an object holds under `key`, as bytes, from either form."""
    held = dict(pairs)
    if key in held:
        return held[key].encode()
    check(key + "_base64" in held, f"{label}: neither {key} nor {key}_base64 in {pairs}")
    encoded = held[key + "_base64"]
    check(len(encoded) % 4 == 0, f"{label}: base64 not padded: {encoded!r}")
    return base64.b64decode(encoded, validate=True)


@case
def invocations_and_outcomes(t):
    """Each option alone or in company, before or after DIR, and each
    refusal: the status (with --exit-code: 1 finds, 3 some place not looked
    at, 0 clean, 2 refused), what goes to standard output (JSON Lines parsed
    back, the names in base64 round-tripped), standard error, where the log
    goes, and that a tree scanned with --log elsewhere is left untouched."""
    tree = script_tree(t, "tree")
    elsewhere = t.tree("elsewhere")
    clean = t.tree("clean")
    clean.put(b"notes.txt", b"plain")
    # Unreadable to the user the run drops to: one directory not looked at.
    blocked = t.tree("blocked")
    blocked.put(b"locked/inside.gif", EXE_I386)
    os.chmod(blocked.path(b"locked"), 0)
    os.chmod(blocked.root, 0o777)
    unmount = other_file_system(t, tree)
    try:
        far = [tree.path(b"mnt/far.gif")] if unmount else []
        everything = [tree.path(b"photo.jpg"), tree.path(b"lib/codec.png"), tree.path(b"lib/" + ODD),
                      tree.path(b"lib/skip.tmp"), tree.path(b"cache/hidden.gif")] + far
        kept = [tree.path(b"photo.jpg"), tree.path(b"lib/codec.png"), tree.path(b"lib/" + ODD)]
        gone = tree.path(b"gone\x1b]0;owned\x07\r\x1b[2Jdirevive: 0 directories\n")
        shown_gone = gone.replace(b"\r", b"\\x0D").replace(b"\n", b"\\x0A")
        log_elsewhere = elsewhere.path(b"scan.log")

        # (label, arguments, where, status, stdout: "json" | bytes that must be in it | None, stderr,
        #  the finds expected, log: the file expected to hold their records | None)
        rows = [
            ("json", ["--json", tree.root], tree, 0, "json", b"", everything, tree.path(LOG_NAME)),
            ("json, dir first, exit code", [tree.root, "--exit-code", "--json"], tree, 1, "json", b"",
             everything, tree.path(LOG_NAME)),
            ("exclude names, not paths", ["--json", "--exclude", "cache", "--exclude=*.tmp", tree.root], tree, 0,
             "json", b"", [tree.path(b"photo.jpg"), tree.path(b"lib/codec.png"), tree.path(b"lib/" + ODD)] + far,
             tree.path(LOG_NAME)),
            ("one file system", ["-x", "--json", "--exclude", "cache", "--exclude=*.tmp", tree.root], tree, 0,
             "json", b"", kept, tree.path(LOG_NAME)),
            ("log elsewhere, tree untouched", ["--json", "--log", log_elsewhere, tree.root], tree, 0, "json", b"",
             everything, log_elsewhere),
            ("relative log from where run", ["--log=rel.log", "--full-paths", "--no-pause", tree.root], elsewhere, 0,
             b"\r\n\r\n\r\n\r\nLoading", b"", everything, elsewhere.path(b"rel.log")),
            ("no log", ["--no-log", "--json", "--exit-code", tree.root], tree, 1, "json", b"", everything, None),
            ("bare, no question", ["--bare", "--no-pause", tree.root], tree, 0, b"\rEXE: photo.jpg\r\n", b"",
             everything, tree.path(LOG_NAME)),
            ("clean", ["--exit-code", "--json", clean.root], clean, 0, "json", b"", [], clean.path(LOG_NAME)),
            ("not looked at", ["--exit-code", "--json", "--no-log", blocked.root], blocked, 3, "json",
             b"direvive: 1 directory could not be listed and 0 files could not be read; finds among them are "
             b"not reported\ndirevive:   " + blocked.path(b"locked") + b" (Permission denied)\n", [], None),
            ("log not to be had", ["--log", tree.path(b"lib/codec.png"), "--json", tree.root], tree, 2, b"",
             b"direvive: " + tree.path(b"lib/codec.png") + b": begins like an executable\n", None, None),
            ("missing directory escaped", ["--no-pause", gone], tree, 2, b"",
             b"direvive: " + shown_gone + b": No such file or directory\n", None, None),
            ("log needs a name", [tree.root, "--log"], tree, 2, b"", b"direvive: --log needs a file name (try --help)\n",
             None, None),
            ("exclude needs a pattern", ["--exclude"], tree, 2, b"",
             b"direvive: --exclude needs a pattern (try --help)\n", None, None),
            ("exclude a path", ["--exclude", "lib/x\n"], tree, 2, b"",
             b"direvive: --exclude matches names, not paths: 'lib/x\\x0A'\n", None, None),
            ("log and no log", ["--log", "a", "--no-log"], tree, 2, b"",
             b"direvive: --log and --no-log cannot be used together\n", None, None),
            ("full paths and bare", ["--bare", tree.root, "--full-paths"], tree, 2, b"",
             b"direvive: --bare and --full-paths cannot be used together\n", None, None),
            ("json and bare", ["--json", "--bare"], tree, 2, b"", b"direvive: --json and --bare cannot be used together\n",
             None, None),
            ("unknown option", ["--jsn"], tree, 2, b"", b"direvive: unknown option '--jsn' (try --help)\n", None, None),
        ]
        for label, arguments, where, status, stdout, stderr, expected, log in rows:
            for path in (tree.path(LOG_NAME), log_elsewhere, elsewhere.path(b"rel.log"), clean.path(LOG_NAME),
                         blocked.path(LOG_NAME)):
                if os.path.lexists(path):
                    os.remove(path)
            before = digest_tree(tree.root)
            command = t.unprivileged() if where is blocked else t.command
            # Standard input stays open and silent: a run that read it would hang.
            result = run(command + arguments, where.root, None, stdin=PIPE, what=label)
            check(result.status == status, f"{label}: exit status {result.status}, expected {status}; "
                                           f"stderr {result.stderr[-300:]!r}")
            check(result.stderr == stderr, f"{label}: standard error {result.stderr!r}, expected {stderr!r}")
            if stdout == "json":
                objects = json_lines(label, result.stdout)
                found = [path_of(label, o, "path") for o in objects if o[0][0] == "find"]
                check(sorted(found) == sorted(expected), f"{label}: finds {found}, expected {expected}")
                check(all([k for k, _ in o] == ["find", "path" if k2 == "path" else "path_base64"]
                          for o in objects if o[0][0] == "find" for k2 in [o[1][0]]), f"{label}: find keys")
                for o in objects:
                    if o[0][0] == "find" and path_of(label, o, "path") == tree.path(b"lib/" + ODD):
                        check(o[1][0] == "path_base64", f"{label}: {ODD!r} not in base64: {o}")
                places = [path_of(label, o, "not_looked_at") for o in objects if o[0][0].startswith("not_looked_at")]
                summary = objects[-1]
                check(summary[0][0] == "summary", f"{label}: last line {summary}")
                counts = summary[0][1]
                check([k for k, _ in counts] == ["files", "finds", "exe", "dll", "not_looked_at", "seconds", "log"],
                      f"{label}: summary keys {counts}")
                counts = dict(counts)
                check(counts["finds"] == len(expected) and counts["exe"] + counts["dll"] == counts["finds"]
                      and counts["not_looked_at"] == len(places) and counts["log"] == (log is not None),
                      f"{label}: summary {counts}, places {places}")
                check(isinstance(counts["seconds"], (int, float)), f"{label}: seconds {counts['seconds']!r}")
            elif stdout:
                check(stdout in result.stdout and b"Bare filenames" not in result.stdout,
                      f"{label}: output {result.stdout[:400]!r}")
            else:
                check(result.stdout == b"", f"{label}: output {result.stdout[:200]!r}")
            if log is not None:
                records = read_file(log)
                check(records.count(b"\r\n") == len(expected), f"{label}: log {records!r}")
            if log != tree.path(LOG_NAME):
                check(not os.path.lexists(tree.path(LOG_NAME)), f"{label}: a log in the tree")
                changed = digest_changes(before, digest_tree(tree.root))
                check(not changed, f"{label}: the tree changed: {changed}")
    finally:
        if unmount:
            unmount()


@case
def no_thread_to_be_had(t):
    """With not one thread to be had (a process limit of one for the user
    the run drops to), the run says why before the title and ends with
    status 1 (2 with --exit-code): no prompt, no scan, no log."""
    prlimit = shutil.which("prlimit")
    if not prlimit:
        raise Skip("prlimit not installed")
    tree = t.tree("tree")
    tree.put(b"photo.jpg", EXE_I386)
    os.chmod(tree.root, 0o777)
    # A user of its own: the limit counts every process of the user.
    command = t.unprivileged(uid=64101)
    for arguments, status in (([], 1), (["--exit-code"], 2)):
        result = run([prlimit, "--nproc=1"] + command + arguments + [tree.root], tree.root, b"n", what="no thread")
        if result.status == 0:
            raise Skip("the process limit did not hold here (another user's processes or none counted)")
        check(result.status == status, f"exit status {result.status}, expected {status}; {result.stderr!r}")
        check(result.stderr == b"direvive: no thread could be started (Resource temporarily unavailable)\n",
              f"standard error {result.stderr!r}")
        check(result.stdout == b"", f"output {result.stdout[:200]!r}")
        check(not os.path.lexists(tree.path(LOG_NAME)), "a log was made")


if __name__ == "__main__":
    main()
