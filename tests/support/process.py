"""Running the tool: every timeout the suites use, one result type, and a
started process that is killed by its own id and reaped however the case
ends. Waiting is always for a condition, with a deadline.

In order: the timeouts and wait_until; Result; Reader, which drains a
stream on its own thread; Process, one started run; Stalled, a run stopped
on a full pipe mid-scan; run(); the sanitizers, core dumps, the descriptor
limit and a mount namespace of its own; Terminal, a run on a
pseudo-terminal."""

import os
import pty
import resource
import select
import shutil
import signal
import struct
import subprocess
import termios
import fcntl
import threading
import time

from .errors import Crash, Hang, Skip

PIPE = subprocess.PIPE
DEVNULL = subprocess.DEVNULL


class Timeouts:
    """Every timeout of the suites, in seconds. DIREVIVE_TIMEOUT_SCALE
    stretches them all for a slow machine or an instrumented build."""

    def __init__(self, scale):
        self.run = 60 * scale            # a run over a small tree; it ends with a 3.135 s pause
        self.large_run = 300 * scale     # 100,000 files, 10,000 levels, 64 KiB paths
        self.after_signal = 20 * scale   # the end of a run after a control signal or a hang-up
        self.prompt = 20 * scale         # the prompt on a terminal or a Wine console
        self.wine_run = 120 * scale      # a run under Wine, whose start-up alone takes seconds
        self.reap = 30 * scale           # reading what is left once a process has ended


TIMEOUT = Timeouts(float(os.environ.get("DIREVIVE_TIMEOUT_SCALE", "1")))


def wait_until(condition, timeout, what, interval=0.01):
    """The first true value of condition(), polled until the deadline; Hang
    when the deadline passes first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Hang(f"{what}: not within {timeout:g} s")
        time.sleep(interval)  # polls until the deadline


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class Result:
    """How a run ended and what it wrote. `status` is the exit status, or
    minus the signal that ended it; `hung` when it had to be killed."""

    def __init__(self, status, stdout, stderr, elapsed, hung=False):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.elapsed = elapsed
        self.hung = hung

    def verdict(self):
        if self.hung:
            return "hang"
        if self.status < 0:
            return f"crash ({signal_name(-self.status)})"
        if self.status != 0:
            return f"exit status {self.status}"
        return "ok"

    def ended_by(self, sig):
        return not self.hung and self.status == -sig


class Reader(threading.Thread):
    """Drains a descriptor so the tool never blocks on its output; others
    wait for what has arrived."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.chunks = []
        self.done = False
        self.arrived = threading.Condition()
        self.start()

    def run(self):
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            with self.arrived:
                if chunk:
                    self.chunks.append(chunk)
                else:
                    self.done = True
                self.arrived.notify_all()
            if not chunk:
                return

    def data(self):
        with self.arrived:
            return b"".join(self.chunks)

    def wait_for(self, predicate, timeout):
        """True once predicate(data) holds; False at the end of the output
        or when the deadline passes."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                data = b"".join(self.chunks)
                if predicate(data):
                    return True
                left = deadline - time.monotonic()
                if self.done or left <= 0:
                    return False
                self.arrived.wait(left)


class Process:
    """A started run. Its standard output and error, when they are pipes,
    are drained by threads. Leaving the with-block kills the process by its
    id if it is still going, and reaps it."""

    def __init__(self, command, cwd, *, stdin=PIPE, stdout=PIPE, stderr=PIPE, **popen):
        self.command = command
        self.started = time.monotonic()
        self.popen = subprocess.Popen(command, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr, **popen)
        self.pid = self.popen.pid
        self.out = Reader(self.popen.stdout.fileno()) if stdout == PIPE else None
        self.err = Reader(self.popen.stderr.fileno()) if stderr == PIPE else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False

    def answer(self, data):
        """Writes the answer and closes standard input (the end of input is
        itself an answer)."""
        try:
            self.popen.stdin.write(data)
            self.popen.stdin.close()
        except BrokenPipeError:
            pass
        self.popen.stdin = None

    def alive(self):
        return self.popen.poll() is None

    def kill(self):
        if self.popen.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.wait()
        for reader in (self.out, self.err):
            if reader:
                reader.join(TIMEOUT.reap)
        for stream in (self.popen.stdout, self.popen.stderr, self.popen.stdin):
            if stream:
                stream.close()

    def read_until(self, predicate, timeout, what):
        """The output once predicate(output) holds; Hang at the deadline or
        when the output ends first."""
        if not self.out.wait_for(predicate, timeout):
            raise Hang(f"{what}: not seen within {timeout:g} s; output so far ends {self.out.data()[-300:]!r}")
        return self.out.data()

    def state(self):
        """The process's state letter from /proc ("T" stopped, "Z" ended)."""
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return "X"

    def signal_where_it_is(self, sig):
        """Stops the run, sends `sig` and lets it go on, so the signal lands
        at the point the run had reached and not after its end. False when
        the run had ended by itself first (nothing was sent)."""
        os.kill(self.pid, signal.SIGSTOP)  # not reaped yet: the id is still this process's
        state = wait_until(lambda: self.state() if self.state() in "TZX" else None, TIMEOUT.after_signal,
                           "stopping the run")
        if state != "T":
            return False
        os.kill(self.pid, sig)
        os.kill(self.pid, signal.SIGCONT)
        return True

    def finish(self, timeout=None, what="run", strict=True):
        """Waits for the end and returns the Result. With `strict`, a hang
        and an end by a signal raise Hang and Crash."""
        timeout = TIMEOUT.run if timeout is None else timeout
        hung = False
        try:
            self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            hung = True
        self.kill()
        result = Result(self.popen.returncode, self.out.data() if self.out else b"",
                        self.err.data() if self.err else b"", time.monotonic() - self.started, hung)
        if strict:
            if hung:
                raise Hang(f"{what}: no end after {timeout:g} s; output so far ends {result.stdout[-300:]!r}")
            if result.status < 0:
                raise Crash(f"{what}: ended by {signal_name(-result.status)}; stderr {result.stderr[-600:]!r}; "
                            f"output ends {result.stdout[-300:]!r}")
        return result


class Stalled:
    """A run whose standard output is a pipe of one page, read only until
    `until` has come: the run then stops on the full pipe mid-scan, holding
    its log open, until finish() drains the pipe and lets it end."""

    def __init__(self, command, cwd, answer, until, timeout, **popen):
        self.reader, writer = os.pipe()
        try:
            fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
            self.process = Process(command, cwd, stdout=writer, **popen)
        except BaseException:
            os.close(self.reader)
            raise
        finally:
            os.close(writer)
        self.seen = b""
        try:
            self.process.answer(answer)
            deadline = time.monotonic() + timeout
            while until not in self.seen:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.reader], [], [], left)[0]:
                    raise Hang(f"{until!r} not seen within {timeout:g} s; output so far ends {self.seen[-300:]!r}")
                chunk = os.read(self.reader, 64)
                if not chunk:
                    raise Hang(f"the output ended before {until!r}: {self.seen[-300:]!r}")
                self.seen += chunk
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def alive(self):
        return self.process.alive()

    def finish(self, timeout=None, what="run", strict=True):
        """The Result, its output whole: what was read before and the rest."""
        rest = Reader(self.reader)
        try:
            result = self.process.finish(timeout, what, strict)
        finally:
            self.process.kill()
            rest.join(TIMEOUT.reap)  # the pipe is closed only once read to its end
            self.close()
        result.stdout = self.seen + rest.data()
        return result

    def close(self):
        self.process.kill()
        if self.reader >= 0:
            os.close(self.reader)
            self.reader = -1


def run(command, cwd, answer=b"n", *, timeout=None, what="run", strict=True, stdin=None, **popen):
    """One whole run with `answer` piped in (or `stdin` when answer is None)."""
    with Process(command, cwd, stdin=PIPE if answer is not None else stdin, **popen) as process:
        if answer is not None:
            process.answer(answer)
        return process.finish(timeout, what, strict)


def sanitizer(binary):
    """The sanitizer the tool was built with, or None: its runtime's memory
    and its warnings are no figure or word of the tool's."""
    with open(binary, "rb") as f:
        data = f.read()
    for name, mark in (("ThreadSanitizer", b"__tsan_init"), ("AddressSanitizer", b"__asan_init")):
        if mark in data:
            return name
    return None


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def descriptor_limit(count):
    """A preexec_fn that gives the run at most `count` open descriptors,
    soft and hard, as `ulimit -n COUNT` does. Below a few dozen the run has
    no helper threads: it is the serial run."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
    return apply


def private_mount_namespace():
    """The command that runs what follows it in a mount namespace of its
    own, so a mount made there is seen by nobody else and goes with it;
    Skip where the machine refuses one."""
    unshare = shutil.which("unshare")
    if not unshare:
        raise Skip("unshare is not installed")
    namespace = [unshare, "--mount", "--propagation", "private"]
    refused = subprocess.run(namespace + ["true"], capture_output=True)
    if refused.returncode != 0:
        raise Skip(f"no private mount namespace here: {refused.stderr.decode(errors='replace').strip()}")
    return namespace


class Terminal:
    """The tool on the slave side of a pseudo-terminal, in a session of its
    own. The master is read here, never on a thread: a read blocked on it
    would keep it open past its close, and the terminal would never hang up.
    With `controlling`, the terminal is the run's controlling terminal, so
    its hang-up reaches the run. The terminal is one that acts on escape
    sequences and colours (TERM=xterm, no NO_COLOR) whatever the tests run
    in, unless `environment` says otherwise."""

    def __init__(self, command, cwd, controlling=False, keep_slave=True, stdout=None, environment=None):
        self.master, slave = pty.openpty()
        self.slave = slave
        self.mode_before = termios.tcgetattr(slave)

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        # `stdout`: the screen elsewhere, the terminal only answering.
        env = {name: value for name, value in os.environ.items() if name != "NO_COLOR"}
        env["TERM"] = "xterm"
        env.update(environment or {})
        self.process = Process(command, cwd, stdin=slave, stdout=slave if stdout is None else stdout, stderr=slave,
                               start_new_session=True, env=env,
                               preexec_fn=take_terminal if controlling else None)
        if not keep_slave:
            os.close(slave)
            self.slave = -1
        self.out = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.close()
        return False

    def close(self):
        for name in ("slave", "master"):
            fd = getattr(self, name)
            if fd >= 0:
                os.close(fd)
                setattr(self, name, -1)

    def read_for(self, seconds, until=None):
        """Reads for at most `seconds`, less once `until` has arrived (or
        the terminal's other side is gone); returns the new bytes."""
        start = len(self.out)
        deadline = time.monotonic() + seconds
        while not (until and until in self.out[max(0, start - len(until)):]):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        return self.out[start:]

    def read_until(self, text, timeout, what):
        if text in self.out:
            return
        self.read_for(timeout, until=text)
        if text not in self.out:
            raise Hang(f"{what}: {text!r} not on the terminal within {timeout:g} s; got {self.out[-300:]!r}")

    def drain_until_end(self, timeout):
        """Reads while the run goes on, so it never blocks on a full
        terminal, and what it left once it has ended. False when it had not
        ended by the deadline."""
        deadline = time.monotonic() + timeout
        while self.process.alive():
            if time.monotonic() > deadline:
                return False
            self.read_for(0.05)  # polls the process between reads until the deadline
        while self.read_for(0.05):
            pass
        return True

    def in_key_mode(self):
        return not termios.tcgetattr(self.slave)[3] & (termios.ICANON | termios.ECHO)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def pending_input(self):
        """Whole lines typed and not yet read, in bytes (the terminal is
        canonical while the run is not asking for a key)."""
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0]

    def unread_input(self):
        """Everything typed and never read, whole lines or not: what the
        shell would read next. The terminal is left raw and empty."""
        mode = termios.tcgetattr(self.slave)
        mode[3] &= ~termios.ICANON
        mode[6][termios.VMIN] = 0
        mode[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, mode)
        left = b""
        while chunk := os.read(self.slave, 4096):
            left += chunk
        return left

    def send(self, data):
        os.write(self.master, data)

    def text(self):
        """The output with the terminal's own CR before each LF taken out."""
        return self.out.replace(b"\r\r\n", b"\r\n")
