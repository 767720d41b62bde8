"""The fork gate: a fork waits for the calls in flight on other threads, calls that start
meanwhile wait for the fork, and nothing waits for itself or for good."""

import logging
import pickle
import random
import signal
import sys
import threading
import time
import types
import weakref
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent.parent))
from forking import Interpreter, in_forked_child  # noqa: E402


def in_flight(testing, steps, events):
    """Runs `steps` (a list of callables) on a thread inside the gate, recording "in" and "out";
    returns the thread once it is inside."""
    inside = threading.Event()

    def call():
        events.append("in")
        inside.set()
        for step in steps:
            step()
        events.append("out")

    thread = threading.Thread(target=lambda: testing.no_fork_during(call))
    thread.start()
    assert inside.wait(10)
    return thread


def test_fork_gate_fork_waits_for_calls_in_flight_and_holds_new_ones(testing):
    # The call in flight ends before the child is made; a call that starts while the fork waits
    # goes in only after it.
    events = []
    late = threading.Thread(target=lambda: testing.no_fork_during(lambda: events.append("late")))
    first = in_flight(
        testing, [lambda: time.sleep(0.3), late.start, lambda: time.sleep(0.3)], events
    )
    seen_by_child = in_forked_child(lambda: list(events), timeout=20)
    first.join()
    late.join()
    assert seen_by_child == ["in", "out"]
    assert events == ["in", "out", "late"]


def test_fork_gate_forking_thread_does_not_wait_for_itself(testing, fork_wait_limit):
    fork_wait_limit(30)

    def fork_inside():
        started = time.monotonic()
        # The child goes on inside the same call, and its own forks and calls pass the gate.
        answer = in_forked_child(
            lambda: testing.no_fork_during(lambda: in_forked_child(lambda: "grandchild", 10)),
            timeout=20,
        )
        return answer, time.monotonic() - started

    answer, took = testing.no_fork_during(lambda: testing.no_fork_during(fork_inside))
    assert answer == "grandchild"
    assert took < 10


def test_fork_gate_wait_is_bounded_and_logged(testing, fork_wait_limit, caplog):
    # A call in flight that waits for the forking thread (here: for an event set after the
    # fork) keeps the fork waiting up to the limit only; then the fork goes on, said once in
    # the package's log.
    import mivo_privacy.pii_detector.recognizer  # noqa: F401 - its logger hears of it

    fork_wait_limit(0.5)
    events = []
    release = threading.Event()
    thread = in_flight(testing, [lambda: release.wait(30)], events)
    started = time.monotonic()
    try:
        with caplog.at_level(logging.WARNING):
            seen_by_child = in_forked_child(
                lambda: (list(events), testing.no_fork_during(lambda: "in")), timeout=20
            )
    finally:
        release.set()
        thread.join()
    assert 0.5 <= time.monotonic() - started < 10
    assert seen_by_child == (["in"], "in")
    warnings = [r for r in caplog.records if "fork went on after waiting" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING
    assert "for calls that other threads had in flight;" in warnings[0].getMessage()


def test_fork_gate_forking_thread_passes_in_its_own_hooks(testing, fork_wait_limit):
    # A log handler that calls into the gate (one that anonymizes records, say) hears the
    # fork's warning on the forking thread: it must not wait for its own fork.
    import mivo_privacy.pii_detector.recognizer as recognizer

    class GatedHandler(logging.Handler):
        def __init__(self):
            super().__init__()
            self.heard = []

        def emit(self, record):
            self.heard.append(testing.no_fork_during(record.getMessage))

    fork_wait_limit(0.2)
    handler = GatedHandler()
    recognizer.logger.addHandler(handler)
    release = threading.Event()
    thread = in_flight(testing, [lambda: release.wait(30)], [])
    try:
        assert in_forked_child(lambda: "forked", timeout=20) == "forked"
    finally:
        release.set()
        thread.join()
        recognizer.logger.removeHandler(handler)
    assert len(handler.heard) == 1


def test_fork_gate_fork_may_go_on_while_a_call_waits_outside(testing, fork_wait_limit):
    # A call that waits for a remote answer lets a fork go on, and goes back in afterwards.
    fork_wait_limit(30)
    events = []
    release = threading.Event()
    thread = in_flight(
        testing,
        [lambda: testing.fork_may_go_on(lambda: release.wait(30)), lambda: events.append("back")],
        events,
    )
    started = time.monotonic()
    try:
        seen_by_child = in_forked_child(lambda: list(events), timeout=20)
    finally:
        release.set()
        thread.join()
    assert time.monotonic() - started < 10
    assert seen_by_child == ["in"]
    assert events == ["in", "back", "out"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError])
def test_fork_gate_errors_pass_through_and_leave_the_gate(testing, fork_wait_limit, error):
    fork_wait_limit(30)

    def fail():
        raise error("from inside")

    with pytest.raises(error, match="from inside"):
        testing.no_fork_during(fail)
    with pytest.raises(error, match="from inside"):
        testing.no_fork_during(lambda: testing.fork_may_go_on(fail))
    started = time.monotonic()
    assert in_forked_child(lambda: testing.no_fork_during(lambda: 1), timeout=20) == 1
    assert time.monotonic() - started < 10


@pytest.fixture
def library(testing):
    """A stand-in for a library that loads lazily under a lock of its own
    (`library.Loader.lock`), registered as a lock that forks hold."""
    module = types.ModuleType("fork_gate_lazy_library")
    module.Loader = types.SimpleNamespace(lock=threading.Lock())
    sys.modules[module.__name__] = module
    testing.hold_over_fork(module.__name__, "Loader", "lock")
    yield module
    del sys.modules[module.__name__]


def lock_state_in_child():
    """Whether the stand-in library's lock is free in the child, left as it was found."""
    lock = sys.modules["fork_gate_lazy_library"].Loader.lock
    free = lock.acquire(blocking=False)
    if free:
        lock.release()
    return free


def test_fork_gate_library_lock_taken_after_the_calls_in_flight(
    testing, fork_wait_limit, library, caplog
):
    # A call in flight that needs the library's lock to finish: the fork takes the lock only
    # once that call is out, or the two would wait for each other up to the limit.
    fork_wait_limit(5)
    events = []

    def load():
        with library.Loader.lock:
            events.append("loaded")

    thread = in_flight(testing, [lambda: time.sleep(0.3), load], events)
    started = time.monotonic()
    with caplog.at_level(logging.WARNING):
        seen_by_child = in_forked_child(lambda: (list(events), lock_state_in_child()), 20)
    thread.join()
    assert time.monotonic() - started < 3
    assert seen_by_child == (["in", "loaded", "out"], True)
    assert not library.Loader.lock.locked()
    assert not [r for r in caplog.records if "fork went on" in r.getMessage()]


@pytest.mark.parametrize("kind", [threading.Lock, threading.RLock])
def test_fork_gate_library_lock_waited_for_outside_the_gate(
    testing, fork_wait_limit, library, kind
):
    # The library's load runs on a thread outside any call of ours; the lock is looked up at
    # the fork, so a lock the library put in place since is the one waited for.
    fork_wait_limit(30)
    library.Loader.lock = kind()
    events = []
    held = threading.Event()

    def load():
        with library.Loader.lock:
            held.set()
            time.sleep(0.5)
            events.append("loaded")

    thread = threading.Thread(target=load)
    thread.start()
    assert held.wait(10)
    started = time.monotonic()
    seen_by_child = in_forked_child(lambda: (list(events), lock_state_in_child()), 20)
    thread.join()
    assert 0.3 <= time.monotonic() - started < 10
    assert seen_by_child == (["loaded"], True)
    assert library.Loader.lock.acquire(blocking=False)
    library.Loader.lock.release()


def test_fork_gate_library_lock_wait_is_bounded(testing, fork_wait_limit, library, caplog):
    # A lock held past the limit: the fork goes on, said once; the child, where the holder is
    # gone, finds it free, and the holder in the parent still has it and releases it.
    import mivo_privacy.pii_detector.recognizer  # noqa: F401 - its logger hears of it

    fork_wait_limit(0.5)
    lock = library.Loader.lock
    held, release = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            release.wait(30)

    thread = threading.Thread(target=hold)
    thread.start()
    assert held.wait(10)
    started = time.monotonic()
    try:
        with caplog.at_level(logging.WARNING):
            free_in_child = in_forked_child(lock_state_in_child, timeout=20)
        still_held = lock.locked()
    finally:
        release.set()
        thread.join()
    assert 0.5 <= time.monotonic() - started < 10
    assert free_in_child and still_held and not lock.locked()
    warnings = [r for r in caplog.records if "fork went on after waiting" in r.getMessage()]
    assert len(warnings) == 1
    # What the fork waited for is named: here no call was in flight.
    assert "the lock fork_gate_lazy_library.Loader.lock, which another thread held" in (
        warnings[0].getMessage()
    )
    assert "calls that other threads had in flight" not in warnings[0].getMessage()


def test_fork_gate_library_lock_held_by_the_forking_thread(testing, fork_wait_limit, library):
    # A fork from inside the library's load, on the thread that holds its lock (a signal handler
    # that forks): the lock is this thread's, so the fork goes on at once, and in the child it
    # stays held by the same thread, which finishes its load there and releases it.
    fork_wait_limit(5)

    def finish_the_load():
        held = library.Loader.lock.locked()
        library.Loader.lock.release()
        return held, library.Loader.lock.locked()

    started = time.monotonic()
    library.Loader.lock.acquire()
    try:
        in_child = in_forked_child(finish_the_load, timeout=20)
    finally:
        library.Loader.lock.release()
    assert time.monotonic() - started < 2
    assert in_child == (True, False)
    assert not library.Loader.lock.locked()


def lock_operations(lock):
    """What a series of uses of `lock` gives: values, or errors as (type, message)."""

    def outcome(use):
        try:
            return use()
        except Exception as error:  # noqa: BLE001 - the error is the outcome
            return type(error), str(error)

    other_thread = []
    return [
        outcome(lambda: lock.acquire(blocking=False, timeout=1)),
        outcome(lambda: lock.acquire(timeout=-2)),
        outcome(lambda: lock.release()),
        outcome(lambda: lock.acquire()),
        outcome(lambda: lock.locked()),
        outcome(lambda: repr(lock).split()[0]),
        # Not re-entrant: the holder cannot take it again.
        outcome(lambda: lock.acquire(False)),
        outcome(lambda: lock.acquire(True, 0.05)),
        # Any thread may release it.
        outcome(lambda: run_thread(lambda: other_thread.append(lock.release()))),
        outcome(lambda: (other_thread, lock.locked())),
        outcome(lambda: lock.__enter__()),
        outcome(lambda: lock.__exit__(None, None, None)),
        outcome(lambda: lock.acquire_lock() and lock.locked_lock() and lock.release_lock()),
        outcome(lambda: weakref.ref(lock)() is lock),
        outcome(lambda: pickle.dumps(lock))[0],  # TypeError, naming the type
        outcome(lambda: (lock._at_fork_reinit(), lock.locked())),
    ]


def run_thread(target):
    thread = threading.Thread(target=target)
    thread.start()
    thread.join()


def test_fork_gate_library_lock_keeps_a_plain_locks_semantics(testing, library):
    # Registering the library's plain lock put it behind one that notes its holder: the library
    # finds every behaviour of its own lock there, errors included.
    plain = threading.Lock()
    noting = library.Loader.lock
    assert type(noting) is not type(plain)
    assert lock_operations(noting) == lock_operations(plain)
    assert repr(noting).startswith("<unlocked ")
    with noting:
        assert repr(noting).startswith("<locked ")


# A program whose main thread forks while the fork waits, for a call in flight on another thread
# (a model's load) or for a library's lock that another thread holds, and whose user presses
# Ctrl-C meanwhile. Two other fork hooks enclose the package's: one registered before it (its
# `before` runs after the package's, where the signal's handler used to run and its error to be
# dropped) and one after; filelock's own hooks are there too. Each trial reports whether the
# parent got KeyboardInterrupt, when, and what the child said.
CTRL_C_IN_THE_FORKS_WAIT = """
import os, select, sys, threading, time, types

try:
    import filelock  # its fork hooks, where it is installed (transformers brings it)
except ImportError:
    filelock = None

ran = {"before": 0, "after": 0}


def before():
    ran["before"] += 1


def after():
    ran["after"] += 1


os.register_at_fork(before=before, after_in_parent=after)
import mivo_privacy._testing as testing
import mivo_privacy.pii_detector.recognizer  # noqa: F401 - the gate's warning goes to its log

os.register_at_fork(before=before, after_in_parent=after)
testing.set_fork_wait_limit(30)
library = types.ModuleType("ctrl_c_library")
library.lock = threading.Lock()
sys.modules[library.__name__] = library
testing.hold_over_fork(library.__name__, "lock")
parent = os.getpid()


def load(release, inside):
    inside.set()
    release.wait(@LOAD@)


def in_flight(kind, release, inside):
    if kind == "call":
        testing.no_fork_during(lambda: load(release, inside))
    else:
        with library.lock:
            load(release, inside)


def child_report(read_end):
    seen = b""
    while select.select([read_end], [], [], 20)[0]:
        chunk = os.read(read_end, 100)
        if not chunk:
            break
        seen += chunk
    return seen.decode()


for trial in range(@TRIALS@):
    kind = ("call", "lock")[trial % 2]
    release, inside = threading.Event(), threading.Event()
    holder = threading.Thread(target=in_flight, args=(kind, release, inside))
    holder.start()
    inside.wait(10)
    read_end, write_end = os.pipe()
    print("forking", flush=True)
    try:
        pid = os.fork()
    except KeyboardInterrupt:
        if os.getpid() != parent:
            os.write(write_end, b"interrupted")
            os._exit(1)
        got = "KeyboardInterrupt"
    else:
        if pid == 0:
            # The child runs as any child does: it passes the gate, and its own forks too.
            os.close(read_end)
            testing.no_fork_during(lambda: None)
            grandchild = os.fork()
            if grandchild == 0:
                os._exit(0)
            os.waitpid(grandchild, 0)
            os.write(write_end, f"ok {os.getpid()}".encode())
            os._exit(0)
        got = "nothing"
    at = time.monotonic()
    release.set()
    holder.join()
    os.close(write_end)
    said = child_report(read_end)
    os.close(read_end)
    if said.startswith("ok "):  # the parent may not know its pid: it was interrupted
        os.waitpid(int(said.split()[1]), 0)
    print(kind, got, at, said.split()[0] if said else "silent", ran["before"], ran["after"],
          flush=True)
if filelock is None:
    print("no filelock", flush=True)
else:
    with filelock.FileLock(os.path.join(@TMP@, "after.lock")).acquire(timeout=10):
        print("filelock works", flush=True)
"""


def test_fork_gate_ctrl_c_while_a_fork_waits_reaches_the_parent(tmp_path, subprocess_env):
    # As a terminal sends it: SIGINT from outside at a random moment of the wait. The fork goes
    # on, the parent raises KeyboardInterrupt as os.fork() returns, within moments, every other
    # fork hook runs in full on both sides, and the child, which the signal never reached, goes
    # on as usual.
    trials, load = 16, 2.0
    source = (
        CTRL_C_IN_THE_FORKS_WAIT.replace("@TRIALS@", str(trials))
        .replace("@LOAD@", str(load))
        .replace("@TMP@", repr(str(tmp_path)))
    )
    outcomes = []
    with Interpreter(source, subprocess_env) as child:
        for _ in range(trials):
            line = child.line()
            assert line == "forking", line + child.stderr()[-3000:]
            time.sleep(random.uniform(0.02, 0.5))
            child.process.send_signal(signal.SIGINT)
            sent = time.monotonic()  # the system's clock: the child reads the same
            kind, got, at, child_said, before, after = child.line().split()
            outcomes.append((kind, got, float(at) - sent, child_said, int(before), int(after)))
        last = child.line()
        assert child.wait() == 0, child.stderr()[-3000:]
        err = child.stderr()
    interrupted = [o for o in outcomes if o[1] == "KeyboardInterrupt"]
    assert len(interrupted) == trials, (outcomes, err[-3000:])
    assert max(o[2] for o in outcomes) < 1.0, outcomes
    assert [o[3] for o in outcomes] == ["ok"] * trials, outcomes
    assert [o[4:] for o in outcomes] == [(2 * n, 2 * n) for n in range(1, trials + 1)], outcomes
    assert last in ("filelock works", "no filelock"), err[-3000:]
    assert "Exception ignored" not in err, err[-3000:]
    assert err.count("cut short by Ctrl-C") == trials, err[-3000:]


# Ctrl-C while a fork waits, with a wakeup fd set as trio sets its own: no warning when the fd is
# full. The fork's Ctrl-C reaches it once, and the fd is then as its owner set it.
CTRL_C_WITH_A_WAKEUP_FD = """
import os, signal, threading, time
import mivo_privacy._testing as testing

testing.set_fork_wait_limit(30)
read_end, write_end = os.pipe()
os.set_blocking(read_end, False)
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
release, inside = threading.Event(), threading.Event()


def load():
    inside.set()
    release.wait(30)


holder = threading.Thread(target=lambda: testing.no_fork_during(load))
holder.start()
inside.wait(10)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    if os.fork() == 0:
        os._exit(0)
    print("not interrupted")
except KeyboardInterrupt:
    pass
release.set()
holder.join()
print("woken by", list(os.read(read_end, 100)), flush=True)
signal.signal(signal.SIGUSR1, lambda *_: None)
try:
    while True:
        os.write(write_end, bytes(4096))
except BlockingIOError:
    pass
signal.raise_signal(signal.SIGUSR1)  # finds the fd full
time.sleep(0.1)
print("wakeup fd kept", signal.set_wakeup_fd(-1) == write_end, flush=True)
"""


def test_fork_gate_ctrl_c_leaves_the_wakeup_fd_as_its_owner_set_it(run_python):
    done = run_python(CTRL_C_WITH_A_WAKEUP_FD)
    expected = [f"woken by {[signal.SIGINT.value]}", "wakeup fd kept True"]
    assert done.stdout.splitlines() == expected, done.stderr[-2000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-2000:]
