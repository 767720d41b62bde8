"""Children forked while the parent's threads analyse. The libraries that an analysis drives load
their data lazily under locks of their own (phonenumbers its region metadata, `regex` its
pattern cache), and a child forked while another thread held one must not wait for it for good.
Each case runs in a fresh interpreter, where nothing is loaded yet, and every child has a
deadline, so that a hang fails the test."""

from pathlib import Path

import pytest

TESTS = str(Path(__file__).parents[1])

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
TEXT = "My phone number is +49 30 901820, the office phone number is +33 1 42 68 53 00."


def find():
    found = analyzer.analyze(TEXT, language="en", entities=["PHONE_NUMBER"])
    return sorted(TEXT[r.start : r.end] for r in found)


class StopInRegionImport:
    # phonenumbers imports a region's metadata module with its lock held: the first such import
    # waits here, inside that lock (and inside the module's import).
    def find_spec(self, name, path=None, target=None):
        if name.startswith("phonenumbers.data.region_") and not inside.is_set():
            inside.set()
            go_on.wait(30)
        return None


sys.meta_path.insert(0, StopInRegionImport())
holder = threading.Thread(target=find)
""",
        ["+33 1 42 68 53 00", "+49 30 901820"],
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
