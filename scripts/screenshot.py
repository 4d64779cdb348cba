#!/usr/bin/env python3
"""Makes docs/run.svg, the README's picture of a run: the built direvive
runs on a pseudo-terminal in a small generated tree, the answer "n" is typed
at the prompt, the bytes it writes go through a terminal emulator (pyte) and
the final screen, colours included, is written as SVG (rich).

    python3 scripts/screenshot.py [--out docs/run.svg]

Installs python3-pyte and python3-rich (Debian) when missing and builds the
release preset. These are tools of this script, not of direvive.
"""

import argparse
import fcntl
import os
import pty
import select
import shutil
import struct
import subprocess
import sys
import termios
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLUMNS, ROWS = 80, 24
# Fixed, so the picture shows the same paths on every machine.
TREE = "/tmp/direvive-demo"


def ensure_tools():
    try:
        import pyte  # noqa: F401
        import rich  # noqa: F401
        return
    except ImportError:
        pass
    subprocess.run(["bash", "-c", 'source "$1/scripts/packages.sh" && need_packages python3-pyte python3-rich',
                    "-", TOP], check=True, stdin=subprocess.DEVNULL)
    # Debian's modules are in the system Python, which may not be this one.
    if sys.executable != "/usr/bin/python3" and os.environ.get("DIREVIVE_SCREENSHOT_REEXEC") != "1":
        os.environ["DIREVIVE_SCREENSHOT_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])


def build():
    quiet = dict(stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
    subprocess.run(["cmake", "--preset", "release", "-S", TOP], cwd=TOP, **quiet)
    subprocess.run(["cmake", "--build", os.path.join(TOP, "build/release"), "-j4", "--target", "direvive"], **quiet)
    return os.path.join(TOP, "build/release/direvive")


def pe_image(size, library):
    """A PE image's first bytes (DOS header, PE signature, file header), padded."""
    image = bytearray(size)
    image[0:2] = b"MZ"
    image[0x3C:0x40] = struct.pack("<I", 0x80)
    image[0x80:0x84] = b"PE\0\0"
    characteristics = 0x2022 if library else 0x0022
    image[0x84:0x98] = struct.pack("<HHIIIHH", 0x8664, 3, 0, 0, 0, 0xF0, characteristics)
    return bytes(image)


def make_tree():
    shutil.rmtree(TREE, ignore_errors=True)
    files = {
        "Documents/report.pdf": b"%PDF-1.7\n" + bytes(48000),
        "Documents/invoice.pdf": pe_image(61440, library=False),
        "Documents/budget.xlsx": b"PK\3\4" + bytes(35000),
        "Pictures/beach.jpg": b"\xff\xd8\xff\xe0" + bytes(120000),
        "Pictures/sunset.jpg": b"\xff\xd8\xff\xe0" + bytes(95000),
        "Pictures/thumbs/cache.db": pe_image(40960, library=True),
        "Music/track01.mp3": b"ID3" + bytes(300000),
        "Downloads/setup.exe": pe_image(90000, library=False),  # named as what it is: not a candidate
        "Downloads/readme.txt": b"Thanks for downloading.\n",
        "Downloads/codec.dat": pe_image(24576, library=True),
        "Downloads/tiny.bin": pe_image(4096, library=False),  # too small to be a candidate
    }
    for name, content in files.items():
        path = os.path.join(TREE, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)


def run_on_terminal(binary):
    """Every byte direvive writes to a terminal, the answer "n" typed at the prompt."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    process = subprocess.Popen([binary], cwd=TREE, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                               env=dict(os.environ, TERM="xterm-256color"))
    os.close(slave)
    output = b""
    answered = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's last holder has gone
                break
            if not chunk:
                break
            output += chunk
        if not answered and b"Bare filenames (y/n): " in output:
            os.write(master, b"n")
            answered = True
    os.close(master)
    if process.wait(timeout=10) != 0 or not answered:
        sys.exit("screenshot: direvive did not run to its end (status %s)" % process.returncode)
    return output


def screen_of(output):
    import pyte

    class Screen(pyte.Screen):
        # pyte shows SGR 90-97 and 100-107 as bold normal colours, and a later
        # SGR 37 keeps the bold: keep the bright colours as colours instead.
        def select_graphic_rendition(self, *attrs):
            super().select_graphic_rendition(*(a - 60 if 90 <= a <= 107 else a for a in attrs))
            for attr in attrs:
                if 90 <= attr <= 97:
                    self.cursor.attrs = self.cursor.attrs._replace(fg="bright_" + pyte.graphics.FG_ANSI[attr - 60])
                elif 100 <= attr <= 107:
                    self.cursor.attrs = self.cursor.attrs._replace(bg="bright_" + pyte.graphics.BG_ANSI[attr - 60])

    screen = Screen(COLUMNS, ROWS)
    pyte.ByteStream(screen).feed(output)
    return screen


def colour(name):
    if name == "default":
        return None
    if len(name) == 6 and all(c in "0123456789abcdef" for c in name.lower()):
        return "#" + name
    return name.replace("brown", "yellow")


def save_svg(screen, out):
    from rich.console import Console
    from rich.style import Style
    from rich.terminal_theme import TerminalTheme
    from rich.text import Text
    # The Windows console's own palette, black being the background: the
    # tool draws in console colours.
    theme = TerminalTheme(
        (12, 12, 12), (204, 204, 204),
        [(12, 12, 12), (197, 15, 31), (19, 161, 14), (193, 156, 0), (0, 55, 218), (136, 23, 152),
         (58, 150, 221), (204, 204, 204)],
        [(118, 118, 118), (231, 72, 86), (22, 198, 12), (249, 241, 165), (59, 120, 255), (180, 0, 158),
         (97, 214, 214), (242, 242, 242)])
    rows = [screen.buffer[y] for y in range(screen.lines)]
    last = max((y for y in range(screen.lines) if screen.display[y].strip()), default=0)
    console = Console(record=True, width=COLUMNS, file=open(os.devnull, "w"), force_terminal=True,
                      color_system="truecolor")
    for y in range(last + 1):
        line = Text()
        run, run_key = "", None
        for x in range(COLUMNS):
            cell = rows[y][x]
            key = (colour(cell.fg), colour(cell.bg))
            if key != run_key and run:
                line.append(run, Style(color=run_key[0], bgcolor=run_key[1]))
                run = ""
            run, run_key = run + cell.data, key
        line.append(run, Style(color=run_key[0], bgcolor=run_key[1]))
        line.rstrip()
        console.print(line, no_wrap=True, crop=True)
    console.save_svg(out, title="direvive", theme=theme)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(TOP, "docs", "run.svg"))
    args = parser.parse_args()
    ensure_tools()
    binary = build()
    make_tree()
    try:
        output = run_on_terminal(binary)
    finally:
        shutil.rmtree(TREE, ignore_errors=True)
    save_svg(screen_of(output), args.out)
    print("screenshot: %s" % args.out)


if __name__ == "__main__":
    main()
