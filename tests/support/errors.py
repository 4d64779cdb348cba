"""How a case ends when it does not pass: each kind is reported as such, so a
crash or a hang never reads like a wrong result."""


class WrongResult(Exception):
    """The run finished but produced something else than required."""


class Crash(Exception):
    """The process was ended by a signal nobody sent, or its sanitizer spoke."""


class Hang(Exception):
    """The process did not finish, or did not get somewhere, in time."""


class Skip(Exception):
    """The case cannot run here (the reason in the message)."""


def check(condition, message):
    if not condition:
        raise WrongResult(message)
