"""Children forked while the parent's threads analyse. The libraries that an analysis drives load
their data lazily under locks of their own (phonenumbers its region metadata, `regex` its
pattern cache), and a child forked while another thread held one must not wait for it for good.
Each case runs in a fresh interpreter, where nothing is loaded yet, and every child has a
deadline, so that a hang fails the test."""

import os
import random
import signal
import sys
import time
from pathlib import Path

import pytest

TESTS = str(Path(__file__).parents[1])
sys.path.insert(0, TESTS)
from forking import ChildHung, Interpreter  # noqa: E402

PRELUDE = """
import os, sys, threading, time
sys.path.insert(0, @TESTS@)
from forking import exit_status, in_forked_child
from mivo_privacy.pii_detector.text_analyzer import TextAnalyzer

analyzer = TextAnalyzer(nlp_configuration=@CONFIGURATION@)
"""

# A thread stops inside the library's lock until `go_on` is set; `find` is what the child runs,
# and what it finds.
HOLDERS = {
    "phone metadata": (
        """
import phonenumbers

TEXT = "My phone number is +49 30 901820, the office phone number is +33 1 42 68 53 00."


def find():
    found = analyzer.analyze(TEXT, language="en", entities=["PHONE_NUMBER"])
    found = sorted(TEXT[r.start : r.end] for r in found)
    return found, phonenumbers.is_valid_short_number(phonenumbers.parse("112", "DE"))


class StopInShortDataImport:
    # What phonenumbers still loads lazily once an analyzer is built (a region's short-number
    # metadata, for the caller's own use of the library) it imports with its lock held: the
    # first such import waits here, inside that lock (and inside the module's import).
    def find_spec(self, name, path=None, target=None):
        if name.startswith("phonenumbers.shortdata.region_") and not inside.is_set():
            inside.set()
            go_on.wait(30)
        return None


sys.meta_path.insert(0, StopInShortDataImport())
holder = threading.Thread(
    target=lambda: phonenumbers.is_valid_short_number(phonenumbers.parse("112", "DE"))
)
""",
        (["+33 1 42 68 53 00", "+49 30 901820"], True),
    ),
    "regex cache": (
        """
import regex

TEXT = "My phone number is +49 30 901820, the office phone number is +33 1 42 68 53 00."


def find():
    # An allow list matched as a pattern: a pattern the process has not compiled yet.
    found = analyzer.analyze(
        TEXT, language="en", allow_list=[r"\\+33[0-9 ]+"], allow_list_match="regex"
    )
    return sorted((str(r.entity_type), TEXT[r.start : r.end]) for r in found)


def hold_cache_lock():
    # What `regex` does while it stores a compiled pattern or trims its cache.
    with regex._main._cache_lock:
        inside.set()
        go_on.wait(30)


holder = threading.Thread(target=hold_cache_lock)
""",
        [("PHONE_NUMBER", "+49 30 901820")],
    ),
}

FORK_WHILE_HELD = """
holder.start()
assert inside.wait(30)
threading.Timer(0.5, go_on.set).start()
started = time.monotonic()
in_child = in_forked_child(find, timeout=20)
waited = time.monotonic() - started
holder.join()
print(in_child, in_child == find(), waited >= 0.4)
"""


@pytest.fixture
def script(nlp_configuration):
    def make(body):
        prelude = PRELUDE.replace("@TESTS@", repr(TESTS))
        return prelude.replace("@CONFIGURATION@", repr(nlp_configuration)) + body

    return make


@pytest.mark.parametrize("holder", HOLDERS)
def test_text_analyzer_forks_child_of_a_fork_while_a_thread_holds_a_library_lock(
    run_python, script, holder
):
    # The fork waits for the holder's load (half a second), and the child finds what the parent
    # finds, having loaded what it lacks itself.
    code, found = HOLDERS[holder]
    prefix = "inside, go_on = threading.Event(), threading.Event()\n"
    result = run_python(script(prefix + code + FORK_WHILE_HELD), timeout=120)
    assert result.stdout.splitlines() == [f"{found} True True"], result.stderr[-3000:]


def test_text_analyzer_forks_children_of_a_parent_analysing_phone_numbers_on_threads(
    run_python, script
):
    # As a user meets it: four threads analyse phone numbers of every calling code, loading the
    # regions' metadata one after the other, while the main thread forks a child every 10 ms;
    # each child analyses numbers of regions that come last, which it may have to load itself, and
    # an Indonesian one that it must find.
    body = """
import phonenumbers

texts = [
    f"My phone number is +{code} 21 5550 199, call me."
    for code in sorted(phonenumbers.COUNTRY_CODE_TO_REGION_CODE)
]
late = " ".join(texts[-6:]) + " Nomor telepon saya +62 812 3456 7890."
pending = iter(texts)
taking = threading.Lock()


def analyse_each():
    while True:
        with taking:
            text = next(pending, None)
        if text is None:
            return
        analyzer.analyze(text, language="en")


threads = [threading.Thread(target=analyse_each) for _ in range(4)]
for thread in threads:
    thread.start()
children = []
while any(thread.is_alive() for thread in threads):
    pid = os.fork()
    if pid == 0:
        found = analyzer.analyze(late, language="en", entities=["PHONE_NUMBER"])
        os._exit(3 if "+62 812 3456 7890" in [late[r.start : r.end] for r in found] else 4)
    children.append(pid)
    time.sleep(0.01)
for thread in threads:
    thread.join()
deadline = time.monotonic() + 60
statuses = [exit_status(pid, timeout=max(deadline - time.monotonic(), 0.1)) for pid in children]
print(len(children) >= 20, sorted(set(statuses), key=str), statuses.count(None), len(children))
"""
    result = run_python(script(body), timeout=300)
    # 3: the child found the numbers; None: it hung.
    assert result.stdout.split()[:3] == ["True", "[3]", "0"], result.stdout + result.stderr[-3000:]


# A program that goes on after a Ctrl-C (a REPL, a notebook, a server loop): each trial is a
# process that the analyzer's builder forks, as it was right after the build, whose first
# analyses of phone numbers of every calling code a Ctrl-C interrupts. Then it forks, and
# analyses again.
CTRL_C_IN_FIRST_ANALYSES = """
import faulthandler, phonenumbers, signal
import mivo_privacy._testing as testing

testing.set_fork_wait_limit(5)
TEXT = " ".join(
    f"My phone number is +{code} 21 5550 199, call me."
    for code in sorted(phonenumbers.COUNTRY_CODE_TO_REGION_CODE)
)


def interrupted_then_on():
    print("analysing", os.getpid(), flush=True)
    try:
        while True:
            analyzer.analyze(TEXT, language="en")
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a Ctrl-C pressed again changes nothing
        print("caught", flush=True)
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    forked = time.monotonic() - started
    os.waitpid(pid, 0)
    faulthandler.dump_traceback_later(10, exit=True)  # an analysis that hangs
    found = analyzer.analyze(TEXT, language="en", entities=["PHONE_NUMBER"])
    faulthandler.cancel_dump_traceback_later()
    print("forked", round(forked, 2), "found", len(found), flush=True)


for _ in range(@TRIALS@):
    pid = os.fork()
    if pid == 0:
        interrupted_then_on()
        os._exit(0)
    os.waitpid(pid, 0)
"""


def test_text_analyzer_forks_ctrl_c_in_a_first_analysis_leaves_no_lock_held(script, subprocess_env):
    # SIGINT from outside at a random moment of the first analyses: the process that catches
    # it neither forks after waiting the bound for a lock that the interrupted analysis left
    # held, nor hangs in its next analysis, and finds every number again. A Ctrl-C whose
    # handler ran in a finalizer (CPython reports and drops its error there) is pressed again,
    # as a user would.
    trials = 12
    source = script(CTRL_C_IN_FIRST_ANALYSES.replace("@TRIALS@", str(trials)))
    reports, presses = [], []
    with Interpreter(source, subprocess_env) as child:
        for _ in range(trials):
            line = child.line(timeout=300)
            assert line.startswith("analysing "), line + child.stderr()[-3000:]
            time.sleep(random.uniform(0.0, 1.0))
            for press in range(1, 6):
                os.kill(int(line.split()[1]), signal.SIGINT)
                try:
                    caught = child.line(timeout=5)
                except ChildHung:
                    continue
                assert caught == "caught", caught + child.stderr()[-3000:]
                presses.append(press)
                break
            report = child.line(timeout=60)
            assert report.startswith("forked "), (report, reports, child.stderr()[-3000:])
            reports.append(report.split())
        assert child.wait() == 0, child.stderr()[-3000:]
    assert max(float(r[1]) for r in reports) < 2, reports
    assert len({r[3] for r in reports}) == 1 and int(reports[0][3]) >= 20, (reports, presses)


# A signal's handler forks while its thread holds a lock (a server that forks a worker on a
# signal): the fork goes on at once, and the child, on that same thread, finishes what it was
# doing and releases the lock there.
FORK_FROM_A_SIGNAL_HANDLER = """
import signal
import mivo_privacy._testing as testing

testing.set_fork_wait_limit(5)
forked = []


def fork_now(signum, frame):
    started = time.monotonic()
    pid = os.fork()
    forked.append((pid, time.monotonic() - started))


def until_forked():
    print("holding", flush=True)
    deadline = time.monotonic() + 30
    while not forked and time.monotonic() < deadline:
        time.sleep(0.01)


signal.signal(signal.SIGUSR1, fork_now)
@HOLD@
pid, took = forked[0]
if pid == 0:
    print("child", done, lock.locked(), flush=True)
    os._exit(0)
status = exit_status(pid, timeout=30)
print("parent", done, lock.locked(), took < 1, status, flush=True)
"""

HELD_LOCKS = {
    # phonenumbers' plain lock, which it holds while it imports a region's short-number
    # metadata (left lazy for the caller's own use of the library).
    "phonenumbers' metadata lock": """
import phonenumbers
from phonenumbers.phonemetadata import PhoneMetadata


class WaitInShortDataImport:
    def find_spec(self, name, path=None, target=None):
        if name == "phonenumbers.shortdata.region_DE" and not forked:
            until_forked()
        return None


sys.meta_path.insert(0, WaitInShortDataImport())
done = phonenumbers.is_valid_short_number(phonenumbers.parse("112", "DE"))
lock = PhoneMetadata._metadata_lock
""",
    # The package's own plain lock, held while the background runner is made.
    "the runner's lock": """
from mivo_privacy.pii_detector import text_analyzer

make_runner = text_analyzer._AsyncAwaitableRunner


def runner_made_slowly():
    until_forked()
    return make_runner()


async def answer():
    return True


text_analyzer._AsyncAwaitableRunner = runner_made_slowly
done = TextAnalyzer._resolve_awaitable(answer())
lock = TextAnalyzer._async_awaitable_runner_lock
""",
}


@pytest.mark.parametrize("held", HELD_LOCKS)
def test_text_analyzer_forks_fork_from_a_signal_handler_of_the_thread_holding_a_lock(
    script, subprocess_env, held
):
    source = script(FORK_FROM_A_SIGNAL_HANDLER.replace("@HOLD@", HELD_LOCKS[held]))
    with Interpreter(source, subprocess_env) as child:
        assert child.line(timeout=300) == "holding", child.stderr()[-3000:]
        child.process.send_signal(signal.SIGUSR1)
        said = sorted([child.line(), child.line()])
        assert child.wait() == 0, child.stderr()[-3000:]
    assert said == ["child True False", "parent True False True 0"], child.stderr()[-3000:]
