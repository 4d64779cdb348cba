"""Running direvive.exe under Wine: the quiet environment, and a Wine console
inside a private tmux server, where the program has a real console (keys
are sent, the screen and its colours are captured)."""

import os
import re
import shlex
import subprocess

from .process import TIMEOUT, wait_until

ENVIRONMENT = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "LC_ALL": "C.UTF-8"}


def quiet_wine():
    """Wine without its messages, without a display (it then makes no
    windows and asks nothing), and under a UTF-8 locale, so it reads Unix
    names as UTF-8 and makes the ANSI code page Windows-1252."""
    os.environ.update(ENVIRONMENT)
    os.environ.pop("DISPLAY", None)
    os.environ.pop("WAYLAND_DISPLAY", None)


class Console:
    """A private tmux server (its own socket) with one pane running the
    command on a Wine console, in the environment of quiet_wine() without
    NO_COLOR, and with `environment`; the pane prints the exit status at
    the end."""

    def __init__(self, command, cwd, environment=None):
        self.socket = f"direvive-wine-{os.getpid()}-{id(self)}"
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        environment = {**ENVIRONMENT, **(environment or {})}
        line = " ".join(["env", "-u", "NO_COLOR", *(f"{k}={shlex.quote(v)}" for k, v in environment.items()),
                         f"WINEPREFIX={shlex.quote(prefix)}", *map(shlex.quote, command),
                         "; echo DIREVIVE-EXIT-$?; sleep 600"])
        self.tmux("new-session", "-d", "-x", "160", "-y", "50", "-c", os.fsdecode(cwd), line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True).stdout

    def capture(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else [])).decode("utf-8", "replace")

    def wait_for(self, text, timeout=None):
        """The screen once `text` is on it."""
        return wait_until(lambda: (lambda screen: screen if text in screen else None)(self.capture()),
                          TIMEOUT.wine_run if timeout is None else timeout, f"{text!r} on the console", 0.1)

    def send(self, *keys, literal=False):
        self.tmux("send-keys", *(["-l"] if literal else []), *keys)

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
BLACK_BACKGROUNDS = {None, 40, ("256", 0)}
LIGHT_GREY_FOREGROUNDS = {None, 37, ("256", 7)}
BRIGHT_WHITE_FOREGROUNDS = {97, ("256", 15)}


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
