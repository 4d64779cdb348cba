"""What the Python suites (tests/e2e, tests/hostile, tests/windows, tests/release) share.

    harness   registers a suite's cases and runs one of them, as ctest asks
    process   runs the tool: one result type, every timeout, kill and reap
    scratch   scratch directories and trees of any depth, their digests
    pe        the PE images the suites plant, and the verdict they must get
    model     the walk, the screen and the log a run must give; log parsing

A suite file holds only cases; CMake puts this directory on PYTHONPATH.
"""
