#!/usr/bin/env python3
"""Builds a benchmark tree: the same seed and file count give the same tree.

Shape: directories hang below each other by preferential attachment, so a
few have many subdirectories and most have few, and the depth stays near
that of a real disk. Files are spread over the directories with a
long-tailed weight. About a third of the files have a size inside the
candidate window; of those about 1% start with the first bytes of a real
executable found on this machine, half of the rest start with random bytes
and the others are all zero. Only the first bytes are ever written: every
size beyond them is a hole, so a million files fit on a small disk.

Usage: make_corpus.py DIRECTORY --files N [--seed S]
DIRECTORY must not exist yet; it is filled under a temporary name and
renamed when complete, so an interrupted run leaves no half tree behind.
"""

import argparse
import math
import os
import random
import shutil
import sys

HEADER_BYTES = 340
WINDOW_LOW = 20012  # exclusive
WINDOW_HIGH = 1 << 24  # exclusive
MEAN_FILES_PER_DIRECTORY = 20
MAX_DEPTH = 14

# Extensions as they turn up on a disk, in several cases, the excluded ones
# among them, and names without any.
EXTENSIONS = [
    ".txt", ".TXT", ".jpg", ".JPG", ".jpeg", ".png", ".gif", ".pdf", ".doc",
    ".docx", ".xls", ".dat", ".bin", ".log", ".tmp", ".bak", ".zip", ".mp3",
    ".html", ".css", ".js", ".py", ".c", ".h", ".so", ".o", ".ini", ".cfg",
    ".exe", ".EXE", ".Exe", ".dll", ".DLL", ".sys", ".SYS", ".cpl", ".Cpl",
    ".ex_", ".dl", "", "", "", ".", ".tar.gz",
]
SYLLABLES = [
    "ka", "lo", "mi", "net", "or", "pa", "qu", "ri", "sto", "tu", "ve", "wyn",
    "x", "za", "dat", "file", "img", "doc", "setup", "report", "v2", "old",
    "new", "tmp", "final", "copy", "draft", "_", "-", " ", "0", "1", "7",
]

# Where real executables are likely to lie on a Linux machine: Wine's
# libraries and programs (DLLs among them), launchers shipped with Python
# packaging tools, boot loaders.
PE_SEARCH_ROOTS = [
    "/usr/lib/x86_64-linux-gnu/wine", "/usr/lib/i386-linux-gnu/wine", "/usr/lib/wine",
    sys.base_prefix, sys.prefix, os.path.expanduser("~/.pyenv/versions"),
    "/usr/lib/python3", "/usr/lib/grub", "/usr/lib/shim", "/usr/share/grub", "/boot/efi",
]
PE_SUFFIXES = (".exe", ".dll", ".efi", ".sys", ".cpl")
MAX_PE_SAMPLES = 64


def real_pe_headers():
    """First bytes of real PE files on this machine, in a stable order."""
    found = {}
    for root in PE_SEARCH_ROOTS:
        if not os.path.isdir(root):
            continue
        for directory, _, names in os.walk(root):
            for name in names:
                if not name.lower().endswith(PE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                try:
                    with open(path, "rb") as handle:
                        head = handle.read(HEADER_BYTES)
                except OSError:
                    continue
                if len(head) < HEADER_BYTES or head[:2] != b"MZ":
                    continue
                offset = int.from_bytes(head[0x3C:0x40], "little")
                if offset + 6 > HEADER_BYTES or head[offset:offset + 4] != b"PE\0\0":
                    continue
                found.setdefault(head, path)
    # The same bytes from several copies count once; order by content, so
    # the choice does not depend on the order the disk lists them in, and
    # take samples spread over that order, so both machines and EXEs as well
    # as DLLs are among them when the machine has them.
    ordered = sorted(found)
    step = max(1, len(ordered) // MAX_PE_SAMPLES)
    headers = ordered[::step][:MAX_PE_SAMPLES]
    if not headers:
        sys.exit("make_corpus: no PE file found on this machine to take headers from")
    return headers, [found[h] for h in headers]


def is_dll(header):
    offset = int.from_bytes(header[0x3C:0x40], "little")
    return offset + 24 <= len(header) and header[offset + 23] & 0x20 != 0


def make_name(rng, taken):
    while True:
        parts = rng.randint(1, 4)
        stem = "".join(rng.choice(SYLLABLES) for _ in range(parts)).strip() or "f"
        name = stem + rng.choice(EXTENSIONS)
        if name in taken:
            name = "%s%d%s" % (stem, len(taken), rng.choice(EXTENSIONS))
        if name not in taken and name not in (".", ".."):
            taken.add(name)
            return name


def log_uniform(rng, low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def pick_size(rng):
    """Roughly 60% below the window, a third inside it, the rest above."""
    roll = rng.random()
    if roll < 0.005:
        return rng.choice([WINDOW_LOW, WINDOW_LOW + 1, WINDOW_HIGH - 1, WINDOW_HIGH])
    if roll < 0.60:
        return 0 if rng.random() < 0.03 else log_uniform(rng, 1, WINDOW_LOW)
    if roll < 0.935:
        return log_uniform(rng, WINDOW_LOW + 1, WINDOW_HIGH - 1)
    return log_uniform(rng, WINDOW_HIGH, 1 << 31)


def plan_directories(rng, count):
    """Parent index and depth of each directory; index 0 is the root."""
    parents = [-1]
    depths = [0]
    # A directory appears here once, plus once per child: a directory that
    # already has many subdirectories is likelier to get another.
    weighted = [0]
    for index in range(1, count):
        while True:
            parent = weighted[rng.randrange(len(weighted))]
            if depths[parent] < MAX_DEPTH:
                break
        parents.append(parent)
        depths.append(depths[parent] + 1)
        weighted.append(parent)
        weighted.append(index)
    return parents


def build(target, files, seed):
    rng = random.Random(seed)
    headers, _ = real_pe_headers()
    # Which sample a file gets has its own stream: a machine with other
    # samples still gets the same names, sizes and places.
    sample_rng = random.Random(seed + 0x5045)
    directory_count = max(1, files // MEAN_FILES_PER_DIRECTORY)
    parents = plan_directories(rng, directory_count)

    # Long-tailed files per directory: most hold a handful, a few thousands.
    weights = [rng.lognormvariate(0.0, 1.3) for _ in range(directory_count)]
    total = 0.0
    cumulative = []
    for weight in weights:
        total += weight
        cumulative.append(total)
    per_directory = [0] * directory_count
    for index in rng.choices(range(directory_count), cum_weights=cumulative, k=files):
        per_directory[index] += 1

    building = target + ".partial"
    if os.path.exists(building):
        shutil.rmtree(building)
    paths = [building]
    children_names = [set() for _ in range(directory_count)]
    for index in range(1, directory_count):
        parent = parents[index]
        name = make_name(rng, children_names[parent])
        paths.append(os.path.join(paths[parent], name))
    for path in paths:
        os.mkdir(path)

    stats = {"in_window": 0, "pe": 0, "random": 0}
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    for index, path in enumerate(paths):
        taken = children_names[index]
        for _ in range(per_directory[index]):
            name = make_name(rng, taken)
            size = pick_size(rng)
            head = b""
            if WINDOW_LOW < size < WINDOW_HIGH:
                stats["in_window"] += 1
                roll = rng.random()
                if roll < 0.01:
                    head = sample_rng.choice(headers)
                    stats["pe"] += 1
                elif roll < 0.505:
                    head = rng.randbytes(HEADER_BYTES)
                    stats["random"] += 1
            elif size > 0 and rng.random() < 0.5:
                head = rng.randbytes(min(size, 64))
            fd = os.open(os.path.join(path, name), flags, 0o644)
            try:
                if head:
                    os.write(fd, head)
                if size > len(head):
                    os.ftruncate(fd, size)
            finally:
                os.close(fd)
    os.rename(building, target)
    return directory_count, stats, headers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    target = os.path.abspath(args.directory)
    if os.path.exists(target):
        sys.exit("make_corpus: %s exists already" % target)
    directories, stats, headers = build(target, args.files, args.seed)
    print("%s: %d files in %d directories; %d in the size window, %d of them "
          "with a real PE header (from %d samples, %d of them DLLs), %d with random bytes"
          % (target, args.files, directories, stats["in_window"], stats["pe"],
             len(headers), sum(1 for h in headers if is_dll(h)), stats["random"]))


if __name__ == "__main__":
    main()
