#!/usr/bin/env python3
"""The packages as a user gets them.

--deb: the control fields, the files it installs, and the program unpacked
(dpkg-deb -x) into a scratch directory, run on a small tree with its answer
piped in: it must report and log the disguised executable there.
--zip: the .exe, README.txt, the manual page as HTML and LICENSE.txt in one
folder; every text file with CR LF line ends; README.txt plain text naming
the licence's file; the HTML page the Windows form of the current manual
page rendered again the same, with Windows commands and nothing of a POSIX
shell; the .exe stripped and carrying its version resource
(pe_resources.py).

    package_check.py --deb PATH --version 1.11.0
    package_check.py --zip PATH --version 1.11.0
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FAILURES = []


def expect(condition, message):
    if not condition:
        FAILURES.append(message)


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True, text=True).stdout.strip()


def check_deb(deb, version):
    for name, value in (("Package", "direvive"), ("Version", version), ("Section", "utils"),
                        ("Architecture", "amd64")):
        expect(field(deb, name) == value, "%s is %r, expected %r" % (name, field(deb, name), value))
    description = field(deb, "Description")
    expect(description.startswith("Disguised executable finder\n"), "Description %r" % description)
    expect("MIT licence" in description, "the Description does not name the licence")
    # Computed by dpkg-shlibdeps: the C++ runtime the program links.
    depends = field(deb, "Depends")
    expect("libc6 (>=" in depends and "libstdc++6" in depends, "Depends %r" % depends)

    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        program = os.path.join(root, "usr/bin/direvive")
        manual = os.path.join(root, "usr/share/man/man1/direvive.1.gz")
        for path in (program, manual, os.path.join(root, "usr/share/doc/direvive/copyright")):
            expect(os.path.isfile(path), "the package lacks %s" % os.path.relpath(path, root))
        if FAILURES:
            return
        kind = subprocess.run(["file", "-b", program], check=True, capture_output=True, text=True).stdout
        expect(", stripped" in kind, "the program is not stripped: %s" % kind.strip())
        page = subprocess.run(["man", "-l", manual], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"), stdin=subprocess.DEVNULL)
        expect(page.returncode == 0 and "Direvive.log" in page.stdout, "man -l of the packaged page failed")

        tree = os.path.join(scratch, "tree")
        os.makedirs(os.path.join(tree, "photos"))
        hidden = os.path.join(tree, "photos", "holiday.jpg")
        with open(hidden, "wb") as image:
            image.write(b"MZ" + bytes(30000))
        with open(os.path.join(tree, "notes.txt"), "wb") as notes:
            notes.write(b"plain text " * 3000)
        run = subprocess.run([program], cwd=tree, input=b"n", capture_output=True, timeout=60)
        expect(run.returncode == 0, "the packaged program exited with %d" % run.returncode)
        expect(("\rEXE: %s\r\n" % hidden).encode() in run.stdout, "no report of %s in %r" % (hidden, run.stdout))
        expect(b" 1 disguised executables found (1 EXEs and 0 DLLs)\r\n" in run.stdout, "summary %r" % run.stdout)
        with open(os.path.join(tree, "Direvive.log"), "rb") as log:
            expect(log.read() == ("EXE: %s\r\n" % hidden).encode(), "the log does not hold the one find")


def check_zip(path, version):
    folder = "direvive-%s-win64/" % version
    with zipfile.ZipFile(path) as archive:
        names = sorted(archive.namelist())
        expected = sorted(folder + name for name in ("direvive.exe", "README.txt", "direvive.html", "LICENSE.txt"))
        expect(names == expected, "the .zip holds %s, expected %s" % (names, expected))
        if FAILURES:
            return
        for name in ("README.txt", "direvive.html", "LICENSE.txt"):
            expect_crlf(name, archive.read(folder + name))
        expect(b"MIT License" in archive.read(folder + "LICENSE.txt"), "the licence is not MIT")
        check_readme(archive.read(folder + "README.txt"), version)
        check_html(archive.read(folder + "direvive.html"))
        with tempfile.TemporaryDirectory() as scratch:
            exe = archive.extract(folder + "direvive.exe", scratch)
            resources = subprocess.run([sys.executable, os.path.join(HERE, "..", "windows", "pe_resources.py"), exe,
                                        "--version", version, "--stripped"], capture_output=True, text=True)
            expect(resources.returncode == 0, "direvive.exe in the .zip: %s" % resources.stdout.strip())


def expect_crlf(name, text):
    """Notepad before Windows 10 1809 shows a file of bare LF line ends as
    one line."""
    expect(text.endswith(b"\r\n") and b"\n" not in text.replace(b"\r\n", b"") and b"\r" not in
           text.replace(b"\r\n", b""), "%s has line ends other than CR LF" % name)


# What no Windows text may tell a user to type or look for.
POSIX_ONLY = (b"/dev/null", b"TERM", b"SIGINT", b"SIGTERM", b"cat -v", b"grep", b"~/", b"echo n | direvive\n")
WINDOWS_COMMANDS = (b"direvive.exe &lt; NUL", b"findstr /b &quot;EXE:&quot; Direvive.log")


def check_readme(text, version):
    """Plain text, for Notepad, saying what --help sends the user to it for,
    in Windows commands."""
    expect(all(32 <= byte < 127 for byte in text.replace(b"\r\n", b"")), "README.txt is not plain ASCII text")
    expect(b"@" not in text, "README.txt holds a placeholder CMake did not fill in")
    for part in (b"Version " + version.encode(), b"Drop a folder on direvive.exe", b"Direvive.log", b"/?",
                 b"Exit status: 0 after a scan", b"direvive.html", b"MIT licence", b"LICENSE.txt", b"not kept",
                 b"direvive.exe < NUL", b'findstr /b "EXE:" Direvive.log'):
        expect(part in text, "README.txt does not say %r" % part.decode())
    for part in POSIX_ONLY:
        expect(part not in text, "README.txt says %r" % part.decode())


def check_html(page):
    """The Windows form of the manual page as it is in the sources, rendered
    again the same, with no date but the page's own, giving Windows
    commands and none of a POSIX shell."""
    source = os.path.join(HERE, "..", "..", "docs", "direvive.1")
    with tempfile.TemporaryDirectory() as scratch:
        html = os.path.join(scratch, "direvive.html")
        subprocess.run(["cmake", "-DSOURCE=" + source, "-DOUTPUT=" + html,
                        "-P", os.path.join(HERE, "..", "..", "cmake", "windows_manual.cmake")], check=True)
        with open(html, "rb") as f:
            fresh = f.read()
    expect(page == fresh, "direvive.html is not the Windows form of docs/direvive.1 as mandoc renders it now")
    for part in WINDOWS_COMMANDS:
        expect(part in page, "direvive.html does not give %r" % part.decode())
    for part in POSIX_ONLY:
        expect(part not in page, "direvive.html says %r" % part.decode())
    with open(source, "rb") as f:
        own_date = re.search(rb"^\.TH \S+ \S+ (\S+)", f.read(), re.M).group(1)
    dates = set(re.findall(rb"\d{4}-\d\d-\d\d", page)) - {own_date}
    expect(not dates, "direvive.html carries dates %r" % sorted(dates))
    expect(b"Direvive.log" in page and b"<title>DIREVIVE(1)</title>" in page, "direvive.html is not the manual")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb")
    parser.add_argument("--zip")
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    if args.deb:
        check_deb(args.deb, args.version)
    if args.zip:
        check_zip(args.zip, args.version)
    for failure in FAILURES:
        print("FAIL " + failure)
    if FAILURES:
        sys.exit(1)
    print("packages as expected: %s" % ", ".join(os.path.basename(p) for p in (args.deb, args.zip) if p))


if __name__ == "__main__":
    main()
