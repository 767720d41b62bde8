"""A function run in a child that fork() starts, with a deadline: a child that hangs is killed,
so that a test fails instead of waiting for good."""

from __future__ import annotations

import os
import pickle
import select
import signal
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
