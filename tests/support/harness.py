"""The one harness of the Python suites. A suite file registers its cases
with @case and ends with main(); ctest runs each case as its own test:

    SUITE.py --list                                      the cases, one a line
    SUITE.py --binary PATH [--emulator CMD] [--keep] CASE  run one

Exit status 0 pass, 1 fail, 77 skip. A case is a function of one Context
(the tool, a scratch directory, runs, soft checks, a figure line). It fails
by raising WrongResult (or check()), Crash or Hang, each reported as such,
or by soft checks (t.expect) that let a campaign go on and count. A case
that sets figures prints them last, as "SUITE/CASE: figures", even when it
fails, so a reader sees what was tried.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import sys
import time
import traceback

from . import process
from .errors import Crash, Hang, Skip, WrongResult
from .model import raise_fd_limit
from .scratch import Scratch

_CASES = {}


def case(function):
    """Registers a case under its function's name."""
    _CASES[function.__name__] = function
    return function


class Context:
    def __init__(self, suite, name, binary, emulator, scratch):
        self.suite = suite
        self.name = name
        self.binary = binary
        self.command = list(emulator) + [binary]
        self.scratch = scratch
        self.failures = []
        self.figure_line = None
        self._random = None

    # --- the tool ---

    def run(self, cwd, answer=b"n", args=(), **kwargs):
        """One whole run (see process.run), with `args` after the tool: a
        hang or a crash raises."""
        return process.run(self.command + list(args), cwd, answer, **kwargs)

    def start(self, cwd, **kwargs):
        """A started run, for the with-statement (see process.Process)."""
        return process.Process(self.command, cwd, **kwargs)

    def terminal(self, cwd, **kwargs):
        return process.Terminal(self.command, cwd, **kwargs)

    def unprivileged(self, uid=65534):
        """The command that runs the tool as user `uid` (65534 unless a test
        limits the user's processes: then a user of its own, whose count no
        other test's runs share), from a copy that user may run; Skip where
        privileges cannot be dropped."""
        if os.geteuid() != 0:
            raise Skip("needs root to drop privileges")
        setpriv = shutil.which("setpriv")
        if not setpriv:
            raise Skip("setpriv not installed")
        os.chmod(self.scratch.dir, 0o755)
        own = os.path.join(self.scratch.dir, b"direvive")
        shutil.copy(self.binary, own)
        os.chmod(own, 0o755)
        return [setpriv, f"--reuid={uid}", f"--regid={uid}", "--clear-groups", own]

    # --- scratch space ---

    def tree(self, name):
        return self.scratch.tree(name)

    def sub(self, name):
        return self.scratch.sub(name)

    # --- campaigns ---

    def expect(self, ok, what):
        """A soft check: a failure is printed and counted, the case goes on."""
        if not ok:
            self.failures.append(what)
            print(f"FAIL {self.suite}/{self.name}: {what}", flush=True)
        return ok

    def note(self, text):
        print(f"  {text}", flush=True)

    def figures(self, text):
        """The case's figure line, printed when it ends."""
        self.figure_line = text

    @property
    def random(self):
        """A generator seeded from DIREVIVE_HOSTILE_SEED or the clock; the
        seed is printed so a run can be repeated."""
        if self._random is None:
            seed = int(os.environ.get("DIREVIVE_HOSTILE_SEED", str(int(time.time()))))
            self.note(f"seed {seed} (set DIREVIVE_HOSTILE_SEED to repeat)")
            self._random = random.Random(seed)
        return self._random

    @staticmethod
    def parallel(*calls, at_most=None):
        """Runs independent calls side by side (each run ends with a 3 s
        pause), `at_most` at a time when given, and re-raises the first
        failure."""
        with concurrent.futures.ThreadPoolExecutor(at_most or len(calls)) as pool:
            futures = [pool.submit(c) for c in calls]
            return [f.result() for f in futures]


def main():
    sys.exit(_main())


def _main():
    # The script's name, or its directory's for a suite's only file.
    script = os.path.abspath(sys.argv[0])
    suite = os.path.splitext(os.path.basename(script))[0]
    if suite == "cases":
        suite = os.path.basename(os.path.dirname(script))
    parser = argparse.ArgumentParser(description=sys.modules["__main__"].__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--binary", help="the tool to run")
    parser.add_argument("--emulator", action="append", default=[], help="a command that runs it (Wine)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(_CASES))
        return 0
    if not args.binary or args.case not in _CASES:
        parser.error(f"need --binary and one of: {', '.join(_CASES)}")
    raise_fd_limit()
    binary = os.path.realpath(args.binary)
    label = f"{suite}/{args.case}"
    context = None
    try:
        with Scratch(args.case, keep=args.keep) as scratch:
            context = Context(suite, args.case, binary, args.emulator, scratch)
            _CASES[args.case](context)
    except Skip as e:
        print(f"SKIP {label}: {e}")
        return 77
    except (WrongResult, Crash, Hang) as e:
        kind = {WrongResult: "wrong result", Crash: "CRASH", Hang: "HANG"}[type(e)]
        print(f"FAIL {label}: {kind}\n{e}")
        return 1
    except Exception:
        print(f"FAIL {label}: error in the test itself")
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        if context and context.figure_line is not None:
            print(f"{label}: {context.figure_line}", flush=True)
    if context.failures:
        print(f"FAIL {label}: {len(context.failures)} failure(s)")
        return 1
    print(f"PASS {label}")
    return 0
