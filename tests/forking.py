"""A function run in a child that fork() starts, with a deadline: a child that hangs is killed,
so that a test fails instead of waiting for good."""

from __future__ import annotations

import os
import pickle
import queue
import select
import signal
import subprocess
import sys
import threading
import time


class ChildHung(AssertionError):
    pass


def in_forked_child(function, timeout: float = 60.0):
    """`function()` run in a forked child of this process; its result, or its error's repr
    raised as an AssertionError. Call it while other threads hold what the test is about."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave without running the parent's exit handlers
        os.close(read_end)
        try:
            payload = pickle.dumps(("ok", function()))
        except BaseException as error:  # noqa: BLE001 - everything goes back to the parent
            payload = pickle.dumps(("error", repr(error)))
        with os.fdopen(write_end, "wb") as out:
            out.write(payload)
        os._exit(0)
    os.close(write_end)
    chunks = []
    deadline = time.monotonic() + timeout
    with os.fdopen(read_end, "rb") as pipe:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([pipe], [], [], left)[0]:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise ChildHung(f"the forked child gave no answer within {timeout} s")
            chunk = os.read(pipe.fileno(), 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    os.waitpid(pid, 0)
    status, value = pickle.loads(b"".join(chunks))
    if status != "ok":
        raise AssertionError(f"the forked child failed: {value}")
    return value


def exit_status(pid: int, timeout: float = 60.0):
    """The exit code of child `pid` as `os.waitstatus_to_exitcode` gives it (minus the signal's
    number for a child that a signal ended), or None for a child still running after `timeout`
    seconds, which is then killed."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.01)


class Interpreter:
    """A child interpreter running `source`, in a session of its own, so that what it forks is
    killed with it at the end of a `with` block; its output lines are read with a deadline."""

    def __init__(self, source: str, env: dict):
        self.process = subprocess.Popen(
            [sys.executable, "-c", source],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            start_new_session=True,
        )
        self._lines = queue.Queue()
        self._err = []
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self._lines.put)),
            threading.Thread(target=self._read, args=(self.process.stderr, self._err.append)),
        ]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _read(stream, keep):
        for line in stream:
            keep(line)
        keep("")

    def line(self, timeout: float = 60.0) -> str:
        """The next line it prints, without its end; "" once it has closed its output."""
        try:
            return self._lines.get(timeout=timeout).rstrip("\n")
        except queue.Empty:
            raise ChildHung(
                f"no line within {timeout} s; stderr: {self.stderr()[-3000:]}"
            ) from None

    def stderr(self) -> str:
        return "".join(self._err)

    def wait(self, timeout: float = 60.0):
        """Its exit code, once it has ended (and closed its output)."""
        code = self.process.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        for reader in self._readers:
            reader.join()
