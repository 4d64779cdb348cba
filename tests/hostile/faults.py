"""Faults during a run, end to end on the real binary: signals at random
moments, a terminal left as it was found, a full disk under the log,
standard output nobody reads, and three copies racing for one log.

    faults.py <group> <direvive binary>
    groups: signals terminal fulldisk pipe copies
"""

import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import threading
import time
from collections import Counter

from hostile_lib import (LOG_NAME, Report, Scratch, binary_from_argv, digest_changes, digest_tree, executable,
                         expected_finds, find_lines, log_records, random_seed, read_log, run_tool,
                         signal_name, write_file)

SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM]
HANG_SECONDS = 20


def many_finds(root, count, name_length=24):
    """`count` disguised executables, hard links of two files, spread over
    directories of 500: a scan that prints finds for a while."""
    exe = os.path.join(root, b"exe.src")
    dll = os.path.join(root, b"dll.src")
    write_file(exe, executable())
    write_file(dll, executable(b"DLL"))
    for i in range(count):
        folder = os.path.join(root, b"d%03d" % (i // 500))
        if i % 500 == 0:
            os.mkdir(folder)
        name = (b"%06d" % i).ljust(name_length, b"x") + b".jpg"
        os.link(dll if i % 7 == 0 else exe, os.path.join(folder, name))


class Reader(threading.Thread):
    """Drains a descriptor so the tool never blocks on its output."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.chunks = []

    def run(self):
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.chunks.append(chunk)

    def data(self):
        return b"".join(self.chunks)


def wait_or_kill(proc, seconds):
    try:
        proc.wait(timeout=seconds)
        return False
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return True


def signal_and_wait(proc, sig):
    """Sends `sig` (the run may have ended already) and waits for the end;
    True when the run had to be killed."""
    try:
        proc.send_signal(sig)
    except ProcessLookupError:
        pass
    return wait_or_kill(proc, HANG_SECONDS)


def compare_log(shown, log):
    """(records lost, torn, extra) for a log that must hold exactly the
    finds shown, in their order."""
    records, tail = log_records(log)
    torn = 1 if tail else 0
    if records == shown:
        return 0, torn, 0
    logged = Counter(records)
    lost = sum((Counter(shown) - logged).values())
    extra = sum((logged - Counter(shown)).values())
    return lost, torn, max(extra, 1 if lost == 0 else 0)  # else only the order differs


# --- signals -----------------------------------------------------------------


def signals(report, binary):
    rng = random_seed()
    workers = 4
    rounds = int(os.environ.get("DIREVIVE_HOSTILE_SIGNALS", "400"))
    with Scratch("signals") as s:
        roots = []
        for w in range(workers):
            root = s.sub(f"root{w}")
            many_finds(root, 20_000)
            roots.append(root)
        before = [digest_tree(root) for root in roots]
        base = run_tool(binary, roots[0], b"n", timeout=120)
        scan_seconds = max(0.05, base.elapsed - 3.135)
        report.note(f"uninterrupted: {len(find_lines(base.stdout))} finds in {scan_seconds:.2f} s of scan")
        os.unlink(os.path.join(roots[0], LOG_NAME))

        totals = {"signals": 0, "lost": 0, "torn": 0, "extra": 0, "hangs": 0, "crashes": 0, "shown": 0}
        lock = threading.Lock()

        def worker(root, runs):
            for _ in range(runs):
                sig = rng.choice(SIGNALS)
                # Mostly during the scan, some during start-up and the pause.
                delay = rng.uniform(0, scan_seconds * 1.1) if rng.random() < 0.9 else rng.uniform(0, 4)
                result = one_signal_run(binary, root, sig, delay)
                with lock:
                    totals["signals"] += 1
                    for key in ("lost", "torn", "extra", "hangs", "crashes", "shown"):
                        totals[key] += result[key]
                    if result["problem"]:
                        report.check(False, f"{signal_name(sig)} after {delay:.3f} s: {result['problem']}")

        per_worker = (rounds + workers - 1) // workers
        threads = [threading.Thread(target=worker, args=(root, per_worker)) for root in roots]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        changed = sum(len(digest_changes(b, digest_tree(root))) for b, root in zip(before, roots))
        report.check(not changed, f"{changed} files other than the log changed")
    report.finish(f"{totals['signals']} signals, {totals['shown']} finds shown, {totals['lost']} records lost, "
                  f"{totals['torn']} torn, {totals['extra']} extra, {totals['hangs']} hangs, "
                  f"{totals['crashes']} crashes, {changed} files changed")


def one_signal_run(binary, root, sig, delay):
    log = os.path.join(root, LOG_NAME)
    if os.path.lexists(log):
        os.unlink(log)
    proc = subprocess.Popen([binary], cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdin.write(b"n")
    proc.stdin.close()
    reader = Reader(proc.stdout.fileno())
    reader.start()
    errors = Reader(proc.stderr.fileno())  # a sanitizer's report, in an instrumented build
    errors.start()
    time.sleep(delay)
    hung = signal_and_wait(proc, sig)
    reader.join()
    errors.join()
    proc.stdout.close()
    proc.stderr.close()
    shown = find_lines(reader.data())
    lost, torn, extra = compare_log(shown, read_log(root))
    crashed = not hung and (proc.returncode not in (0, -sig) or b"Sanitizer" in errors.data())
    problem = ""
    if hung:
        problem = "hang"
    elif crashed:
        problem = f"ended with status {proc.returncode}: {errors.data()[-400:]!r}"
    elif lost or torn or extra:
        problem = f"{len(shown)} shown: {lost} lost, {torn} torn, {extra} extra"
    return {"lost": lost, "torn": torn, "extra": extra, "hangs": int(hung), "crashes": int(crashed),
            "shown": len(shown), "problem": problem}


# --- terminal ------------------------------------------------------------------

SGR = re.compile(rb"\x1b\[([0-9;]*)m")


def terminal(report, binary):
    rng = random_seed()
    runs = int(os.environ.get("DIREVIVE_HOSTILE_TERMINAL", "40"))
    counts = {"runs": 0, "mode": 0, "colour": 0, "lost": 0, "hangs": 0}
    with Scratch("terminal") as s:
        root = s.sub("root")
        many_finds(root, 5_000)
        before = digest_tree(root)
        for i in range(runs):
            sig = SIGNALS[i % len(SIGNALS)]
            at_prompt = i % 4 == 0
            delay = rng.uniform(0.05, 0.3) if at_prompt else rng.uniform(0, 0.25)
            result = one_terminal_run(binary, root, sig, delay, at_prompt)
            counts["runs"] += 1
            for key in ("mode", "colour", "lost", "hangs"):
                counts[key] += result[key]
            where = "at the prompt" if at_prompt else "during the scan"
            report.check(not result["mode"], f"{signal_name(sig)} {where}: terminal mode left changed")
            report.check(not result["colour"], f"{signal_name(sig)} {where}: colour left set: {result['sgr']}")
            report.check(not result["lost"], f"{signal_name(sig)} {where}: log differs from the screen")
            report.check(not result["hangs"], f"{signal_name(sig)} {where}: hang")
        # The window closed: the terminal itself hangs up on the run.
        expected = set(expected_finds(root))
        hangups = int(os.environ.get("DIREVIVE_HOSTILE_HANGUPS", "12"))
        for i in range(hangups):
            problem = one_hangup_run(binary, root, rng.uniform(0, 0.06), expected)
            counts["runs"] += 1
            counts["lost"] += int(problem not in ("", "hang"))
            counts["hangs"] += int(problem == "hang")
            report.check(not problem, f"terminal hung up: {problem}")
        changed = len(digest_changes(before, digest_tree(root)))
        report.check(not changed, f"{changed} files other than the log changed")
    report.finish(f"{counts['runs']} signals and hang-ups on a terminal, {counts['mode']} modes left changed, "
                  f"{counts['colour']} colours left set, {counts['lost']} logs unlike the screen, "
                  f"{counts['hangs']} hangs, {changed} files changed")


def one_hangup_run(binary, root, delay, expected):
    """The terminal goes away under a scan: the run ends, and its log holds
    every find the terminal had shown, then perhaps a few the terminal took
    but nobody read, all whole."""
    log = os.path.join(root, LOG_NAME)
    if os.path.lexists(log):
        os.unlink(log)
    master, slave = pty.openpty()

    def controlling_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([binary], cwd=root, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                            preexec_fn=controlling_terminal)
    os.close(slave)
    # Read here, not on a thread: a read blocked on the master would keep
    # it open past its close, and the terminal would never hang up.
    output = read_for(master, 10, until=b"(y/n): ")
    os.write(master, b"n")
    output += read_for(master, delay)
    seen = find_lines(output.replace(b"\r\r\n", b"\r\n"))
    os.close(master)
    hung = wait_or_kill(proc, HANG_SECONDS)
    records, tail = log_records(read_log(root))
    if hung:
        return "hang"
    if proc.returncode != -signal.SIGHUP:
        return f"ended with status {proc.returncode}, not by the hang-up"
    if tail or records[:len(seen)] != seen or not set(records) <= expected:
        return f"{len(seen)} finds seen, log of {len(records)} records does not begin with them"
    print(f"  hang-up after {len(seen)} finds seen: {len(records)} logged", flush=True)
    return ""


def one_terminal_run(binary, root, sig, delay, at_prompt):
    log = os.path.join(root, LOG_NAME)
    if os.path.lexists(log):
        os.unlink(log)
    master, slave = pty.openpty()
    original = termios.tcgetattr(slave)
    proc = subprocess.Popen([binary], cwd=root, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    reader = Reader(master)
    reader.start()
    if not at_prompt:
        wait_for(reader, b"(y/n): ", 10)
        os.write(master, b"n")
    time.sleep(delay)
    hung = signal_and_wait(proc, sig)
    mode_changed = termios.tcgetattr(slave) != original
    os.close(slave)
    reader.join(5)
    os.close(master)
    output = reader.data().replace(b"\r\r\n", b"\r\n")  # the terminal's own CR before LF
    codes = SGR.findall(output)
    colour_left = bool(codes) and codes[-1] not in (b"0", b"")
    lost = 0
    if not at_prompt:
        lost_records, torn, extra = compare_log(find_lines(output), read_log(root))
        lost = int(bool(lost_records or torn or extra))
    return {"mode": int(mode_changed), "colour": int(colour_left), "lost": lost, "hangs": int(hung),
            "sgr": codes[-3:]}


def read_for(fd, seconds, until=None):
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not (until and until in data):
        ready, _, _ = select.select([fd], [], [], max(0.0, min(0.01, deadline - time.monotonic())))
        if ready:
            try:
                data += os.read(fd, 65536)
            except OSError:
                break
    return data


def wait_for(reader, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in reader.data():
            return True
        time.sleep(0.005)
    return False


# --- full disk -------------------------------------------------------------------


def fulldisk(report, binary):
    figures = {"runs": 0, "shown": 0, "logged": 0, "torn": 0, "wrong": 0, "bad exits": 0}
    mounted = False
    with Scratch("fulldisk") as s:
        root = s.sub("root")
        if os.geteuid() == 0:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", root],
                                     stderr=subprocess.DEVNULL).returncode == 0
        try:
            if mounted:
                # Long names make records large next to what is left free.
                many_finds(root, 150, name_length=200)
                for free in (12_000, 5_000, 0):
                    leave_free(root, free)
                    full_disk_run(report, binary, root, f"tmpfs with {free} bytes free", figures)
            else:
                report.note("cannot mount a tmpfs here: only the file size limit stands in for a full disk")
        finally:
            if mounted:
                subprocess.run(["umount", root], check=False)
        # A file size limit fails the log's writes the same way (EFBIG after
        # a short write) and needs no privilege; unless ignored, its signal
        # would end the run at the first write past the limit.
        root = s.sub("limited")
        many_finds(root, 300, name_length=200)
        for limit in (10_000, 4096 * 3 + 100):
            for disposition, said in ((signal.SIG_DFL, "default"), (signal.SIG_IGN, "ignored")):
                if os.path.lexists(os.path.join(root, LOG_NAME)):
                    os.unlink(os.path.join(root, LOG_NAME))
                full_disk_run(report, binary, root, f"file size limit {limit}, SIGXFSZ {said}", figures,
                              limit=(limit, disposition))
    report.finish(f"{figures['runs']} runs on a full disk, {figures['shown']} finds shown, "
                  f"{figures['logged']} records logged, {figures['torn']} torn, {figures['wrong']} wrong records, "
                  f"{figures['bad exits']} bad exits")


def leave_free(root, free):
    if os.path.lexists(os.path.join(root, LOG_NAME)):
        os.unlink(os.path.join(root, LOG_NAME))
    filler = os.path.join(root, b"filler")
    with open(filler, "ab") as f:
        try:
            while True:
                f.write(bytes(65536))
                f.flush()
        except OSError:
            pass
    try:
        size = os.path.getsize(filler)
        os.truncate(filler, max(0, size - free))
    except OSError:
        pass


def full_disk_run(report, binary, root, label, figures, limit=None):
    def limit_file_size():
        import resource
        size, disposition = limit
        signal.signal(signal.SIGXFSZ, disposition)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    before = digest_tree(root)
    run = run_tool(binary, root, b"n", timeout=120, preexec_fn=limit_file_size if limit else None)
    shown = find_lines(run.stdout)
    records, tail = log_records(read_log(root))
    figures["runs"] += 1
    figures["shown"] += len(shown)
    figures["logged"] += len(records)
    figures["torn"] += int(bool(tail))
    # Whole records, each a find that was shown, in the screen's order.
    it = iter(shown)
    in_order = all(any(r == f for f in it) for r in records)
    wrong = 0 if in_order else 1
    figures["wrong"] += wrong
    figures["bad exits"] += int(run.verdict() != "ok")
    report.check(run.verdict() == "ok", f"{label}: {run.verdict()}")
    report.check(not tail, f"{label}: torn record {tail[:60]!r}")
    report.check(not wrong, f"{label}: log records are not the shown finds in order")
    report.check(not digest_changes(before, digest_tree(root)), f"{label}: files other than the log changed")
    report.note(f"{label}: {len(shown)} shown, {len(records)} logged, {run.verdict()}")


# --- standard output nobody reads ----------------------------------------------------


def pipe(report, binary):
    figures = {"runs": 0, "expected": 0, "lost": 0, "bad exits": 0}
    with Scratch("pipe") as s:
        root = s.sub("root")
        many_finds(root, 3_000)
        expected = expected_finds(root)
        before = digest_tree(root)
        # A closed standard stream must not hand its number to the log:
        # the screen would then be written into it.
        closing = {"stdin closed": (0,), "stdout closed": (1,), "stderr closed": (2,), "all closed": (0, 1, 2)}
        for label in ("closed pipe", "/dev/full", *closing):
            if os.path.lexists(os.path.join(root, LOG_NAME)):
                os.unlink(os.path.join(root, LOG_NAME))
            out = subprocess.PIPE
            if label == "closed pipe":
                r, out = os.pipe()
                os.close(r)
            elif label == "/dev/full":
                out = os.open("/dev/full", os.O_WRONLY)
            fds = closing.get(label, ())
            run = run_tool(binary, root, b"n", timeout=120, stdout=out,
                           preexec_fn=(lambda fds=fds: [os.close(fd) for fd in fds]) if fds else None)
            if out != subprocess.PIPE:
                os.close(out)
            records, tail = log_records(read_log(root))
            lost = len(set(expected) - set(records)) + len(records) - len(set(records)) + int(bool(tail))
            figures["runs"] += 1
            figures["expected"] += len(expected)
            figures["lost"] += lost
            figures["bad exits"] += int(run.verdict() != "ok")
            report.check(run.verdict() == "ok", f"{label}: {run.verdict()}")
            report.check(sorted(records) == expected and not tail,
                         f"{label}: log holds {len(records)} records of {len(expected)} finds")
            report.note(f"{label}: {len(records)} of {len(expected)} finds logged, {run.verdict()}")
        changed = len(digest_changes(before, digest_tree(root)))
        report.check(not changed, f"{changed} files other than the log changed")
    report.finish(f"{figures['runs']} runs with unread or closed standard streams, {figures['expected']} finds, "
                  f"{figures['lost']} records lost, {figures['bad exits']} bad exits, {changed} files changed")


# --- three copies ------------------------------------------------------------------


def copies(report, binary):
    rounds = int(os.environ.get("DIREVIVE_HOSTILE_COPY_ROUNDS", "6"))
    figures = {"rounds": 0, "owners": 0, "interleaved": 0, "lost": 0, "bad exits": 0}
    with Scratch("copies") as s:
        root = s.sub("root")
        many_finds(root, 3_000)
        expected = expected_finds(root)
        before = digest_tree(root)
        for i in range(rounds):
            log = os.path.join(root, LOG_NAME)
            earlier = b""
            if i % 2 and os.path.lexists(log):
                with open(log, "rb") as f:
                    earlier = f.read()  # later rounds append to the log of the one before
            elif os.path.lexists(log):
                os.unlink(log)
            procs = [subprocess.Popen([binary], cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL) for _ in range(3)]
            readers = []
            for p in procs:
                p.stdin.write(b"n")
                p.stdin.close()
                readers.append(Reader(p.stdout.fileno()))
                readers[-1].start()
            hung = sum(wait_or_kill(p, 120) for p in procs)
            for r, p in zip(readers, procs):
                r.join()
                p.stdout.close()
            data = read_log(root)
            new = data[len(earlier):] if data.startswith(earlier) else data
            records, tail = log_records(new)
            shown = [find_lines(r.data()) for r in readers]
            # The copies' screens are alike, so one owner shows as a log
            # holding exactly one screen's finds, once each, in order.
            owners = 1 if records in shown else 0
            figures["rounds"] += 1
            figures["owners"] += owners
            bad_exit = sum(1 for p in procs if p.returncode != 0)
            figures["bad exits"] += bad_exit
            report.check(not hung, f"round {i}: {hung} copies hung")
            report.check(data.startswith(earlier), f"round {i}: earlier records changed")
            report.check(all(sorted(x) == expected for x in shown), f"round {i}: a copy missed finds on screen")
            report.check(owners == 1 and not tail,
                         f"round {i}: log of {len(records)} records is not one copy's {len(shown[0])} finds")
            lost = len(set(expected) - set(records))
            figures["lost"] += lost
            if not owners:
                figures["interleaved"] += 1
            report.check(not bad_exit, f"round {i}: {bad_exit} copies ended badly")
        changed = len(digest_changes(before, digest_tree(root)))
        report.check(not changed, f"{changed} files other than the log changed")
    report.finish(f"{figures['rounds']} rounds of 3 copies, {figures['owners']} log owners, "
                  f"{figures['interleaved']} logs mixed, {figures['lost']} records lost, "
                  f"{figures['bad exits']} bad exits, {changed} files changed")


GROUPS = {"signals": signals, "terminal": terminal, "fulldisk": fulldisk, "pipe": pipe, "copies": copies}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in GROUPS:
        sys.exit(f"usage: {sys.argv[0]} <{'|'.join(GROUPS)}> <direvive binary>")
    group = sys.argv[1]
    sys.argv = [sys.argv[0], sys.argv[2]]
    GROUPS[group](Report(f"faults/{group}"), binary_from_argv())


if __name__ == "__main__":
    main()
