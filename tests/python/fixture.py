"""The programs the Python tests run against: ev3-sim and ev3-module, found
through EV3_SIM and EV3_MODULE (CTest passes the built ones), each started
as a child process that dies with the test.

These tests bind the module's fixed ports (8080 for the host, 3015 and 5555
for the brick), so CTest runs them in a private network namespace.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("EV3_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SIM = os.environ.get("EV3_SIM", "")
MODULE = os.environ.get("EV3_MODULE", "")
HOST_PORT = 8080

sys.path.insert(0, str(SOURCE_DIR / "python"))


def _die_with_parent() -> None:
    # The child gets SIGKILL when the test process ends, however it ends.
    try:
        import ctypes

        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def _prepare_child(preexec) -> None:
    _die_with_parent()
    if preexec is not None:
        preexec()


class _Lines:
    """Collects the lines of a child's output on a thread; the test waits on
    them with a predicate."""

    def __init__(self, stream, echo_prefix: str = "") -> None:
        self.lines: list = []
        self._new = threading.Condition()
        self._cursor = 0
        self._echo = echo_prefix
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream) -> None:
        for line in stream:
            with self._new:
                self.lines.append(line.rstrip("\n"))
                self._new.notify_all()
        with self._new:
            self.lines.append(None)  # end of output
            self._new.notify_all()

    def wait_for(self, predicate, timeout: float = 10.0):
        """The first line after the last one matched for which predicate is
        true; None when none came in time or the output ended."""
        deadline = time.monotonic() + timeout
        with self._new:
            while True:
                while self._cursor < len(self.lines):
                    line = self.lines[self._cursor]
                    if line is None:
                        return None
                    self._cursor += 1
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._new.wait(left)

    def text(self) -> str:
        return "\n".join(line for line in self.lines if line is not None)


class SimProcess:
    """ev3-sim with its JSON event lines and control lines on its stdin."""

    def __init__(self, *extra: str) -> None:
        if not SIM:
            raise RuntimeError("EV3_SIM is not set")
        self.process = subprocess.Popen(
            [SIM, "--beacon-to", "127.0.0.1", "--beacon-interval", "200", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            bufsize=1, preexec_fn=_die_with_parent)
        self.events = _Lines(self.process.stdout)
        if self.wait_event("start") is None:
            raise RuntimeError("ev3-sim did not start:\n" + self.events.text())

    def wait_event(self, event: str, timeout: float = 10.0, **fields):
        def matches(line: str) -> bool:
            try:
                item = json.loads(line)
            except ValueError:
                return False
            return item.get("event") == event and all(item.get(k) == v for k, v in fields.items())

        line = self.events.wait_for(matches, timeout)
        return json.loads(line) if line is not None else None

    def control(self, line: str) -> dict:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.wait_event("control", line=line)
        if answer is None or not answer.get("ok"):
            raise RuntimeError(f"ev3-sim did not take {line!r}: {answer}")
        return answer

    def state(self) -> dict:
        self.process.stdin.write("state\n")
        self.process.stdin.flush()
        return self.wait_event("state")

    def output(self, port: str) -> dict:
        return next(o for o in self.state()["outputs"] if o["port"] == port)

    def stop(self) -> None:
        _stop(self.process)


class ModuleProcess:
    """ev3-module, offscreen, its log kept in a file for a failing test."""

    def __init__(self) -> None:
        if not MODULE:
            raise RuntimeError("EV3_MODULE is not set")
        self.log = tempfile.NamedTemporaryFile("w+", prefix="ev3-module.", suffix=".log")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.process = subprocess.Popen([MODULE], stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, env=env,
                                        preexec_fn=_die_with_parent)

    def text(self) -> str:
        self.log.flush()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self) -> None:
        _stop(self.process)
        # A sanitizer's report belongs in the test's output, where CTest looks.
        findings = [line for line in self.text().splitlines()
                    if "Sanitizer" in line or "runtime error:" in line]
        if findings:
            print("\n".join(["ev3-module:"] + findings), file=sys.stderr)
        self.log.close()


class ScriptProcess:
    """A Python program (an example, a block of the docs) with its output
    collected line by line: run by this Python with the library of the
    source tree, or by another Python (a venv's) with its own."""

    def __init__(self, args, cwd=None, preexec=None, python=None) -> None:
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        if python is None:
            env["PYTHONPATH"] = os.pathsep.join(
                p for p in (str(SOURCE_DIR / "python"), env.get("PYTHONPATH", "")) if p)
        else:
            env.pop("PYTHONPATH", None)
        self.process = subprocess.Popen([python or sys.executable, *args],
                                        stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, bufsize=1, env=env, cwd=cwd,
                                        preexec_fn=lambda: _prepare_child(preexec))
        self.output = _Lines(self.process.stdout)

    def wait_line(self, text: str, timeout: float = 20.0):
        return self.output.wait_for(lambda line: text in line, timeout)

    def wait(self, timeout: float = 60.0):
        """The exit code, or None when it did not end in time (it is killed)."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def text(self) -> str:
        if self.process.poll() is not None:
            self.output._thread.join(5)  # the rest of its output
        return self.output.text()

    def stop(self) -> None:
        _stop(self.process)


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdin, process.stdout):
        if stream is not None:
            try:
                stream.close()
            except OSError:
                pass

