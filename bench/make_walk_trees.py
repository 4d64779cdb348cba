#!/usr/bin/env python3
"""Builds the trees of the walk's own rows, made once and reused:

  fanout   nine levels, ten links per level to the next, a find per level
  chain    12,000 nested directories with 255-byte names, a find every 2,000
  wide     12,000 directories in one level, the same finds
  chain1   160,000 nested directories with one-byte names, a find every 20,000
  wide160k 160,000 directories in one level, the same finds
  comb     12,000 nested directories with one file and one subdirectory at
           each level, the file a find every 2,000 levels (timed under a
           limit of 64 descriptors too)

Usage: make_walk_trees.py DIRECTORY (the trees go below it)
"""

import os
import sys


FIND_SIZE = 30000


def put_find(dir_fd, name):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dir_fd)
    os.write(fd, b"MZ" + bytes(338))
    os.ftruncate(fd, FIND_SIZE)
    os.close(fd)


def fanout(root):
    os.makedirs(root)
    for n in range(9):
        level = os.path.join(root, "level%d" % n)
        os.makedirs(level)
        fd = os.open(level, os.O_RDONLY | os.O_DIRECTORY)
        put_find(fd, "find%d.gif" % n)
        os.close(fd)
        if n < 8:
            for link in range(10):
                os.symlink("../level%d" % (n + 1), os.path.join(level, "link%d" % link))


def chain(root, levels=12000, long_names=True, every=2000):
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for n in range(levels):
        name = ("%05d" % n).ljust(255, "d") if long_names else "d"
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
        if n % every == 0:
            put_find(fd, "find%d.gif" % n)
    os.close(fd)


def comb(root, levels=12000, every=2000):
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for n in range(levels):
        if n % every == 0:
            put_find(fd, "f.gif")
        else:
            file = os.open("f.gif", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
            os.ftruncate(file, FIND_SIZE)
            os.close(file)
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def wide(root, directories=12000, long_names=True, every=2000):
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for n in range(directories):
        name = ("%05d" % n).ljust(255, "d") if long_names else "%06d" % n
        os.mkdir(name, dir_fd=fd)
        if n % every == 0:
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            put_find(below, "find%d.gif" % n)
            os.close(below)
    os.close(fd)


def main():
    top = sys.argv[1]
    rows = (("fanout", fanout), ("chain", chain), ("wide", wide),
            ("chain1", lambda path: chain(path, 160000, long_names=False, every=20000)),
            ("wide160k", lambda path: wide(path, 160000, long_names=False, every=20000)),
            ("comb", comb))
    for name, make in rows:
        path = os.path.join(top, name)
        if not os.path.isdir(path):
            partial = path + ".partial"
            if os.path.exists(partial):
                os.system("rm -rf '%s'" % partial)
            make(partial)
            os.rename(partial, path)


if __name__ == "__main__":
    main()
