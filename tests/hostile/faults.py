#!/usr/bin/env python3
"""Faults during a run, randomised and counted, end to end on the real
binary: control signals at random moments, signals and hang-ups on a
terminal, a full disk under the log, and three copies racing for one log.
Each case prints its figures last, as "faults/CASE: ...".
"""

import contextlib
import os
import random
import re
import signal
import subprocess
import threading
import time
from collections import Counter
from itertools import permutations

from support.harness import case, main
from support.model import LOG_NAME, finds, not_kept, parse_log, read_log, shown, shown_finds, walk
from support.pe import pe_image
from support.process import TIMEOUT, no_core_dumps, signal_name
from support.scratch import digest_changes, digest_tree, write_file

SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM]


def many_finds(root, count, name_length=24):
    """`count` disguised executables, hard links of two files, spread over
    directories of 500: a scan that prints finds for a while."""
    exe = os.path.join(root, b"exe.src")
    dll = os.path.join(root, b"dll.src")
    write_file(exe, pe_image("EXE", size=20013))
    write_file(dll, pe_image("DLL", size=20013))
    for i in range(count):
        folder = os.path.join(root, b"d%03d" % (i // 500))
        if i % 500 == 0:
            os.mkdir(folder)
        name = (b"%06d" % i).ljust(name_length, b"x") + b".jpg"
        os.link(dll if i % 7 == 0 else exe, os.path.join(folder, name))


def unlink_log(root):
    if os.path.lexists(os.path.join(root, LOG_NAME)):
        os.unlink(os.path.join(root, LOG_NAME))


def compare_log(found, log):
    """(records missing, torn, extra) for a log that must hold exactly the
    finds shown, in their order."""
    records, tail = parse_log(log)
    torn = 1 if tail else 0
    if records == found:
        return 0, torn, 0
    logged = Counter(records)
    missing = sum((Counter(found) - logged).values())
    extra = sum((logged - Counter(found)).values())
    return missing, torn, max(extra, 1 if missing == 0 else 0)  # else only the order differs


# --- signals ---------------------------------------------------------------------


@case
def signals(t):
    """SIGHUP, SIGINT, SIGQUIT and SIGTERM at random moments of runs that
    show finds all the time, four runs side by side. The signal is sent
    while the run is stopped, so it lands where the run is: a run it
    reaches must end by that signal, and its log must hold exactly the
    finds shown, in order, after whatever the log held before."""
    workers = 4
    rounds = int(os.environ.get("DIREVIVE_HOSTILE_SIGNALS", "400"))
    rng = t.random
    roots = []
    for w in range(workers):
        root = t.sub(f"root{w}")
        many_finds(root, 20_000)
        roots.append(root)
    before = [digest_tree(root) for root in roots]
    base = t.run(roots[0], b"n", timeout=TIMEOUT.large_run)
    scan_seconds = max(0.05, base.elapsed - 3.135)
    t.note(f"uninterrupted: {len(shown_finds(base.stdout))} finds in {scan_seconds:.2f} s of scan")
    unlink_log(roots[0])

    totals = Counter()
    lock = threading.Lock()

    def worker(root, runs, seed):
        own = random.Random(seed)
        for run in range(runs):
            sig = own.choice(SIGNALS)
            # Mostly during the scan, some during start-up and the pause.
            delay = own.uniform(0, scan_seconds * 1.1) if own.random() < 0.9 else own.uniform(0, 4)
            keep_log = run % 2 == 1  # every other run appends to the log of the one before
            if not keep_log:
                unlink_log(root)
            result, problem = one_signal_run(t, root, sig, delay, base.elapsed)
            with lock:
                totals["signals"] += 1
                for key, value in result.items():
                    totals[key] += value
                t.expect(not problem, f"{signal_name(sig)} after {delay:.3f} s: {problem}")

    per_worker = (rounds + workers - 1) // workers
    threads = [threading.Thread(target=worker, args=(root, per_worker, rng.randrange(1 << 30))) for root in roots]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    changed = sum(len(digest_changes(b, digest_tree(root))) for b, root in zip(before, roots))
    t.expect(not changed, f"{changed} files other than the log changed")
    by_signal = ", ".join(f"{totals[signal_name(s)]} {signal_name(s)}" for s in SIGNALS)
    t.figures(f"{totals['signals']} signals ({by_signal}): {totals['landed']} reached a run, "
              f"{totals['after']} came after its end, {totals['not ended']} runs not ended by the signal that "
              f"reached them; {totals['shown']} finds shown, {totals['missing']} of them missing from the log, "
              f"{totals['torn']} records torn, {totals['extra']} extra, {totals['earlier']} earlier logs changed, "
              f"{totals['hangs']} hangs, {totals['crashes']} crashes, {changed} files changed")


def one_signal_run(t, root, sig, delay, whole_run):
    earlier = read_log(root)
    with t.start(root, preexec_fn=no_core_dumps) as process:
        process.answer(b"n")
        time.sleep(delay)  # paces the signal to a random moment while the run goes on
        landed = process.signal_where_it_is(sig)
        result = process.finish(TIMEOUT.after_signal, strict=False)
    log = read_log(root)
    found = shown_finds(result.stdout)
    missing, torn, extra = compare_log(found, log[len(earlier):])
    counts = {signal_name(sig): 1, "landed": int(landed), "after": int(not landed), "shown": len(found),
              "missing": missing, "torn": torn, "extra": extra, "earlier": int(not log.startswith(earlier)),
              "hangs": int(result.hung), "crashes": 0}
    problem = ""
    if result.hung:
        problem = "hang"
    elif b"Sanitizer" in result.stderr or result.status not in (0, -sig):
        counts["crashes"] = 1
        problem = f"ended with {result.verdict()}: {result.stderr[-400:]!r}"
    elif landed and result.status == 0 and delay > whole_run - 0.3 and result.stdout.endswith(b"DLLs)\r\n"):
        # Stopped as it was leaving: the pause was over and the process on
        # its way out, where ending with 0 or by the signal are both right.
        counts["landed"], counts["after"] = 0, 1
    elif landed and result.status != -sig:
        counts["not ended"] = 1
        problem = f"the signal reached the run, which then ended with {result.verdict()}"
    elif missing or torn or extra or counts["earlier"]:
        problem = (f"{len(found)} shown: {missing} missing from the log, {torn} torn, {extra} extra"
                   + (", the earlier log changed" if counts["earlier"] else ""))
    return counts, problem


# --- terminal ------------------------------------------------------------------------

SGR = re.compile(rb"\x1b\[([0-9;]*)m")


@case
def terminal(t):
    """Signals at random moments of runs on a terminal, at the prompt and
    during the scan: the terminal's mode is restored, no colour is left set,
    and the log holds what the terminal showed. Then the terminal itself
    goes away under scans (the window closed): each run ends by the hang-up
    with every find the terminal had shown in its log."""
    rng = t.random
    runs = int(os.environ.get("DIREVIVE_HOSTILE_TERMINAL", "40"))
    counts = Counter()
    root = t.sub("root")
    many_finds(root, 5_000)
    before = digest_tree(root)
    for i in range(runs):
        sig = SIGNALS[i % len(SIGNALS)]
        at_prompt = i % 4 == 0
        delay = rng.uniform(0.05, 0.3) if at_prompt else rng.uniform(0, 0.25)
        problems = one_terminal_run(t, root, sig, delay, at_prompt)
        counts["runs"] += 1
        where = "at the prompt" if at_prompt else "during the scan"
        for key, what in problems.items():
            counts[key] += 1
            t.expect(False, f"{signal_name(sig)} {where}: {what}")
    expected = {(k, p) for k, p in shown(finds(walk(root)))}
    hangups = int(os.environ.get("DIREVIVE_HOSTILE_HANGUPS", "12"))
    for _ in range(hangups):
        problem = one_hangup_run(t, root, rng.uniform(0, 0.06), expected)
        counts["runs"] += 1
        counts["log"] += int(problem not in ("", "hang"))
        counts["hangs"] += int(problem == "hang")
        t.expect(not problem, f"terminal hung up: {problem}")
    changed = len(digest_changes(before, digest_tree(root)))
    t.expect(not changed, f"{changed} files other than the log changed")
    t.figures(f"{runs} signals and {hangups} hang-ups on a terminal: {counts['mode']} modes left changed, "
              f"{counts['colour']} colours left set, {counts['log']} logs unlike the screen, {counts['hangs']} hangs, "
              f"{changed} files changed")


def one_terminal_run(t, root, sig, delay, at_prompt):
    unlink_log(root)
    problems = {}
    with t.terminal(root) as term:
        if not at_prompt:
            term.read_until(b"(y/n): ", TIMEOUT.prompt, "prompt")
            term.send(b"n")
        term.read_for(delay)  # paces the signal to a random moment, reading meanwhile
        os.kill(term.process.pid, sig)
        if not term.drain_until_end(TIMEOUT.after_signal):
            problems["hangs"] = "hang"
        if term.mode() != term.mode_before:
            problems["mode"] = "terminal mode left changed"
    output = term.text()
    codes = SGR.findall(output)
    if codes and codes[-1] not in (b"0", b""):
        problems["colour"] = f"colour left set: {codes[-3:]}"
    if not at_prompt and "hangs" not in problems:
        missing, torn, extra = compare_log(shown_finds(output), read_log(root))
        if missing or torn or extra:
            problems["log"] = f"log differs from the screen: {missing} missing, {torn} torn, {extra} extra"
    return problems


def one_hangup_run(t, root, delay, expected):
    """The log holds every find the terminal had shown, then perhaps a few
    the terminal took but nobody read, all whole."""
    unlink_log(root)
    with t.terminal(root, controlling=True, keep_slave=False) as term:
        term.read_until(b"(y/n): ", TIMEOUT.prompt, "prompt")
        term.send(b"n")
        term.read_for(delay)  # paces the hang-up to a random moment, reading meanwhile
        seen = shown_finds(term.text())
        term.close()
        result = term.process.finish(TIMEOUT.after_signal, strict=False)
    records, tail = parse_log(read_log(root))
    if result.hung:
        return "hang"
    if not result.ended_by(signal.SIGHUP):
        return f"ended with {result.verdict()}, not by the hang-up"
    if tail or records[:len(seen)] != seen or not set(records) <= expected:
        return f"{len(seen)} finds seen, log of {len(records)} records does not begin with them"
    t.note(f"hang-up after {len(seen)} finds seen: {len(records)} logged")
    return ""


# --- full disk -------------------------------------------------------------------------

NOT_WRITTEN = re.compile(rb"direvive: Direvive\.log: (\d+) records? not written \(([^)]*)\)\n")


@case
def fulldisk(t):
    """The log's disk fills up during the run (a small tmpfs, as root), or a
    file size limit stops its writes the same way: every record is written
    whole or not at all, those written are finds shown, in order, and the
    run says on standard error how many it could not write."""
    figures = Counter()
    root = t.sub("root")
    mounted = os.geteuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", root], stderr=subprocess.DEVNULL).returncode == 0
    try:
        if mounted:
            # Long names make records large next to what is left free.
            many_finds(root, 150, name_length=200)
            for free in (12_000, 5_000, 0):
                leave_free(root, free)
                full_disk_run(t, root, f"tmpfs with {free} bytes free", figures)
        else:
            t.note("cannot mount a tmpfs here: only the file size limit stands in for a full disk")
    finally:
        if mounted:
            subprocess.run(["umount", root], check=False)
    # A file size limit fails the log's writes the same way (EFBIG after a
    # short write) and needs no privilege; unless ignored, its signal would
    # end the run at the first write past the limit.
    root = t.sub("limited")
    many_finds(root, 300, name_length=200)
    for limit in (10_000, 4096 * 3 + 100):
        for disposition, said in ((signal.SIG_DFL, "default"), (signal.SIG_IGN, "ignored")):
            unlink_log(root)
            full_disk_run(t, root, f"file size limit {limit}, SIGXFSZ {said}", figures, limit=(limit, disposition))
    t.figures(f"{figures['runs']} runs whose log filled up: {figures['shown']} finds shown, {figures['logged']} "
              f"logged and {figures['unwritten']} not written for want of space, as each run said; "
              f"{figures['torn']} records torn, {figures['wrong']} logs not the finds shown in order, "
              f"{figures['bad exits']} bad exits")


def leave_free(root, free):
    unlink_log(root)
    filler = os.path.join(root, b"filler")
    with open(filler, "ab") as f:
        try:
            while True:
                f.write(bytes(65536))
                f.flush()
        except OSError:
            pass
    try:
        os.truncate(filler, max(0, os.path.getsize(filler) - free))
    except OSError:
        pass


def full_disk_run(t, root, label, figures, limit=None):
    def limit_file_size():
        import resource
        size, disposition = limit
        signal.signal(signal.SIGXFSZ, disposition)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    before = digest_tree(root)
    result = t.run(root, b"n", strict=False, preexec_fn=limit_file_size if limit else None)
    found = shown_finds(result.stdout)
    records, tail = parse_log(read_log(root))
    said = NOT_WRITTEN.fullmatch(result.stderr)
    unwritten = int(said.group(1)) if said else 0
    it = iter(found)
    in_order = all(any(r == f for f in it) for r in records)  # each a find shown, in the screen's order
    figures["runs"] += 1
    figures["shown"] += len(found)
    figures["logged"] += len(records)
    figures["unwritten"] += unwritten
    figures["torn"] += int(bool(tail))
    figures["wrong"] += int(not in_order)
    figures["bad exits"] += int(result.verdict() != "ok")
    t.expect(result.verdict() == "ok", f"{label}: {result.verdict()}")
    t.expect(not tail, f"{label}: torn record {tail[:60]!r}")
    t.expect(in_order, f"{label}: log records are not the shown finds in order")
    t.expect(len(records) + unwritten == len(found),
             f"{label}: {len(found)} shown, {len(records)} logged, standard error says {unwritten} not written: "
             f"{result.stderr!r}")
    t.expect(not digest_changes(before, digest_tree(root)), f"{label}: files other than the log changed")
    t.note(f"{label}: {len(found)} shown, {len(records)} logged, {unwritten} not written "
           f"({said.group(2).decode() if said else 'nothing said'}), {result.verdict()}")


# --- three copies ------------------------------------------------------------------------


@case
def copies(t):
    """Three copies started together in one tree, round after round: each
    shows every find; the log is never mixed: it holds whole screens of the
    copies that had it, one after the other, after the records of earlier
    rounds; every other copy says on standard error that the log was held."""
    rounds = int(os.environ.get("DIREVIVE_HOSTILE_COPY_ROUNDS", "6"))
    figures = Counter()
    root = t.sub("root")
    many_finds(root, 3_000)
    expected = sorted(shown(finds(walk(root))))
    before = digest_tree(root)
    held = not_kept(b"held by another run")
    for i in range(rounds):
        earlier = read_log(root) if i % 2 else b""  # later rounds append to the log of the one before
        if not i % 2:
            unlink_log(root)
        with contextlib.ExitStack() as stack:
            processes = [stack.enter_context(t.start(root)) for _ in range(3)]
            for process in processes:
                process.answer(b"n")
            results = [process.finish(TIMEOUT.large_run, strict=False) for process in processes]
        data = read_log(root)
        records, tail = parse_log(data[len(earlier):])
        screens = [shown_finds(r.stdout) for r in results]
        owners = [s for s, r in zip(screens, results) if r.stderr == b""]
        whole = any(records == sum(order, []) for order in permutations(owners))
        figures["rounds"] += 1
        figures["owners"] += len(owners)
        figures["mixed"] += int(not whole or bool(tail))
        figures["lost"] += len(set(expected) - set(records))
        bad = [r.verdict() for r in results if r.verdict() != "ok"]
        figures["bad exits"] += len(bad)
        t.expect(not bad, f"round {i}: copies ended with {bad}")
        t.expect(data.startswith(earlier), f"round {i}: earlier records changed")
        t.expect(all(sorted(s) == expected for s in screens), f"round {i}: a copy missed finds on screen")
        t.expect(all(r.stderr in (b"", held) for r in results),
                 f"round {i}: standard error {[r.stderr for r in results]}")
        t.expect(owners and whole and not tail,
                 f"round {i}: log of {len(records)} records is not the whole screens of the "
                 f"{len(owners)} copies that had it")
    changed = len(digest_changes(before, digest_tree(root)))
    t.expect(not changed, f"{changed} files other than the log changed")
    t.figures(f"{figures['rounds']} rounds of 3 copies: {figures['owners']} copies had the log (the others said "
              f"it was held), {figures['mixed']} logs mixed, {figures['lost']} records lost, "
              f"{figures['bad exits']} bad exits, {changed} files changed")


if __name__ == "__main__":
    main()
