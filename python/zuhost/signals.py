"""SIGTERM and SIGINT around a host's life, so that a program ended by either
still destroys what it created.

Python's default for SIGTERM kills the process without unwinding, so no
`with` block or close() would run. While a Host is open, a SIGTERM that the
program has left at its default raises SystemExit(143) instead (143 is what a
shell reports for a death by SIGTERM), and the program unwinds as it does for
an exception. A handler of the program's own is never replaced, and the
default comes back when the last open Host closes.

While a Host closes, SIGINT (Ctrl-C) and that SIGTERM are held back: a second
Ctrl-C does not cut the bounded clean-up short; it is raised once the close is
done.
"""

from __future__ import annotations

import signal
import threading
from typing import Any, Dict, List

_users = 0


def _terminate(signum, frame) -> None:
    raise SystemExit(128 + signum)


def _in_main_thread() -> bool:
    # Python takes signal handlers only there.
    return threading.current_thread() is threading.main_thread()


def hold_sigterm() -> bool:
    """Takes SIGTERM for an opening Host, when that is safe: in the main
    thread, and only while the program has set no handler of its own. True
    when the Host is to release it when it closes."""
    global _users
    if not _in_main_thread():
        return False
    current = signal.getsignal(signal.SIGTERM)
    if _users == 0:
        if current is not signal.SIG_DFL:
            return False
        signal.signal(signal.SIGTERM, _terminate)
    elif current is not _terminate:
        return False  # the program has set its own meanwhile
    _users += 1
    return True


def release_sigterm() -> None:
    """Gives SIGTERM back its default when the last Host that held it closes,
    unless the program has set a handler of its own since."""
    global _users
    _users = max(0, _users - 1)
    if _users == 0 and _in_main_thread() and signal.getsignal(signal.SIGTERM) is _terminate:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


class HeldBack:
    """For the length of a `with`: SIGINT at Python's default and SIGTERM as
    hold_sigterm() set it are noted instead of raising. raise_noted() then
    raises what came: SystemExit for a SIGTERM, else KeyboardInterrupt."""

    def __init__(self) -> None:
        self.noted: List[int] = []
        self._saved: Dict[int, Any] = {}

    def __enter__(self) -> "HeldBack":
        if _in_main_thread():
            for signum, ours in ((signal.SIGINT, signal.default_int_handler),
                                 (signal.SIGTERM, _terminate)):
                if signal.getsignal(signum) is ours:
                    self._saved[signum] = ours
                    signal.signal(signum, self._note)
        return self

    def __exit__(self, *exc) -> None:
        for signum, handler in self._saved.items():
            if signal.getsignal(signum) == self._note:
                signal.signal(signum, handler)
        self._saved.clear()

    def raise_noted(self) -> None:
        if signal.SIGTERM in self.noted:
            raise SystemExit(128 + signal.SIGTERM)
        if signal.SIGINT in self.noted:
            raise KeyboardInterrupt

    def _note(self, signum, frame) -> None:
        self.noted.append(signum)
